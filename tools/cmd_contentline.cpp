// corvane-dev vcard / ics: what the vCard and iCalendar parsers read from a file, as JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "DevJSON.h"
#include "convert/MailTextCodecs.h"
#include "formats/ContentLineParsers.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

struct Property {
  std::string name;
  ContentLineParameters parameters;
  std::string value;  // decoded, backslash escapes as written
};

struct Component {
  std::string name;
  std::vector<Property> properties;
  std::vector<std::unique_ptr<Component>> components;
};

// Builds the component tree from every BEGIN and END line, known to the parser or not.
template <class Parser>
class TreeDump : public Parser {
 public:
  void OnProperty(const ContentLineRecord& record, const std::string& value) override {
    open_.back()->properties.push_back({record.name, record.parameters, value});
  }
  void OnComponentBegin(int) override {}
  void OnComponentEnd(int) override {}
  void OnBeginLine(const std::string& name) override {
    auto child = std::make_unique<Component>();
    child->name = name;
    Component* raw = child.get();
    open_.back()->components.push_back(std::move(child));
    open_.push_back(raw);
  }
  void OnEndLine(const std::string& name) override {
    // Closes the innermost open component of that name (and any left open inside it); an END
    // that matches none is ignored.
    for (size_t i = open_.size(); i-- > 1;) {
      if (content_line_equals_no_case(open_[i]->name, name)) {
        open_.resize(i);
        return;
      }
    }
  }
  void Reset() override {
    Parser::Reset();
    root_ = Component();
    open_.assign(1, &root_);
  }
  const Component& Root() const { return root_; }

 private:
  Component root_;
  std::vector<Component*> open_{&root_};
};

bool IsUTF8(const std::string& text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

void PrintValue(const char* key, const std::string& value) {
  if (IsUTF8(value)) {
    std::printf(", \"%s\": %s", key, corvane_dev::JSONString(value).c_str());
  } else {
    std::printf(", \"%s_base64\": \"%s\"", key, EncodeBase64(value.data(), value.size()).c_str());
  }
}

void PrintComponent(const Component& component, const std::string& indent) {
  std::printf("%s{\"name\": %s, \"properties\": [", indent.c_str(), corvane_dev::JSONString(component.name).c_str());
  for (size_t i = 0; i < component.properties.size(); ++i) {
    const Property& p = component.properties[i];
    std::printf("%s\n%s  {\"name\": %s, \"params\": {", i ? "," : "", indent.c_str(),
                corvane_dev::JSONString(p.name).c_str());
    // One key per parameter name as written, its values in order of appearance.
    std::vector<bool> printed(p.parameters.size(), false);
    bool first = true;
    for (size_t a = 0; a < p.parameters.size(); ++a) {
      if (printed[a]) continue;
      std::printf("%s%s: [", first ? "" : ", ", corvane_dev::JSONString(p.parameters[a].first).c_str());
      first = false;
      bool firstValue = true;
      for (size_t b = a; b < p.parameters.size(); ++b) {
        if (printed[b] || p.parameters[b].first != p.parameters[a].first) continue;
        printed[b] = true;
        std::printf("%s%s", firstValue ? "" : ", ", corvane_dev::JSONString(p.parameters[b].second).c_str());
        firstValue = false;
      }
      std::printf("]");
    }
    std::printf("}");
    // Base64 values are binary data: backslashes in them are bytes, not escapes.
    bool binary = false;
    for (const auto& [name, value] : p.parameters) {
      binary = binary || (content_line_equals_no_case(name, "ENCODING") &&
                          (content_line_equals_no_case(value, "B") || content_line_equals_no_case(value, "BASE64"))) ||
               (value.empty() && content_line_equals_no_case(name, "BASE64"));
    }
    std::string unescaped = binary ? p.value : UnescapeContentLineValue(p.value);
    PrintValue("value", unescaped);
    if (unescaped != p.value) PrintValue("raw", p.value);
    std::printf("}");
  }
  std::printf("], \"components\": [");
  for (size_t i = 0; i < component.components.size(); ++i) {
    std::printf("%s\n", i ? "," : "");
    PrintComponent(*component.components[i], indent + "  ");
  }
  std::printf("]}");
}

template <class Parser>
int Run(const char* command, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: corvane-dev %s FILE\n\n"
        "Prints what the %s parser reads from FILE as one JSON object:\n"
        "  {\"components\": [{\"name\": ..., \"properties\": [{\"name\": ..., \"params\": {NAME: [VALUE, ...]},\n"
        "   \"value\": ...}], \"components\": [...]}]}\n"
        "in file order. \"value\" is decoded (quoted-printable, base64, CHARSET, and backslash escapes\n"
        "outside base64 data);\n"
        "\"raw\" is added when the escapes changed it; a value that is not UTF-8 text is given as\n"
        "\"value_base64\". Parser messages go to standard error. Exits 1 with one line on standard\n"
        "error when FILE cannot be read or a line of it is malformed.\n",
        command, command[0] == 'v' ? "vCard" : "iCalendar");
    return 0;
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: corvane-dev %s FILE\n", command);
    return 64;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "corvane-dev %s: cannot read %s: %s\n", command, args[0].c_str(), std::strerror(errno));
    return 1;
  }
  auto bytes = std::make_shared<std::vector<unsigned char>>((std::istreambuf_iterator<char>(in)),
                                                            std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "corvane-dev %s: cannot read %s\n", command, args[0].c_str());
    return 1;
  }
  TreeDump<Parser> dump;
  if (dump.Parse(std::make_shared<CVMemoryData>(bytes)) != 0) {
    std::fprintf(stderr, "corvane-dev %s: %s: a malformed line stops the parse\n", command, args[0].c_str());
    return 1;
  }
  std::printf("{\"components\": [");
  const Component& root = dump.Root();
  for (size_t i = 0; i < root.components.size(); ++i) {
    std::printf("%s\n", i ? "," : "");
    PrintComponent(*root.components[i], "  ");
  }
  std::printf("]}\n");
  return 0;
}

corvane_dev::DevCommandRegistrar vcardCommand(
    {"vcard", "print what the vCard parser reads from a file, as JSON",
     [](const std::vector<std::string>& args) { return Run<VCFParser>("vcard", args); }});
corvane_dev::DevCommandRegistrar icsCommand(
    {"ics", "print what the iCalendar parser reads from a file, as JSON",
     [](const std::vector<std::string>& args) { return Run<ICSParser>("ics", args); }});

}  // namespace
