// corvane-dev vcard / ics: what the vCard and iCalendar parsers read from a file, as JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "DevJSON.h"
#include "convert/MailTextCodecs.h"
#include "core/text/TextEncoding.h"
#include "formats/ContentLineFile.h"
#include "formats/ContentLineParsers.h"

using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::WStringToUTF8;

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

  Component() = default;
  Component(const Component&) = delete;
  Component& operator=(Component&& other) noexcept {
    Release();
    name = std::move(other.name);
    properties = std::move(other.properties);
    components = std::move(other.components);
    return *this;
  }
  // Deep nesting must not recurse: the children are taken apart one level at a time.
  ~Component() { Release(); }
  void Release() {
    std::vector<std::unique_ptr<Component>> pending = std::move(components);
    components.clear();
    while (!pending.empty()) {
      std::unique_ptr<Component> last = std::move(pending.back());
      pending.pop_back();
      for (auto& child : last->components) pending.push_back(std::move(child));
      last->components.clear();
    }
  }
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
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const size_t length = UTF8SequenceLength(text, i);
    if (length == 1) return false;
    i += length - 1;
  }
  return true;
}

// JSON text of bytes that may not be UTF-8: a byte that is not part of valid UTF-8 is written
// as the character of the same number (\u00NN), so the output is always UTF-8.
std::string JSONText(const std::string& bytes) {
  if (IsUTF8(bytes)) return corvane_dev::JSONString(bytes);
  std::string valid;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      valid += static_cast<char>(c);
    } else {
      // A valid sequence is kept as it stands; any other byte is its Latin-1 character.
      const size_t length = UTF8SequenceLength(bytes, i);
      if (length > 1) {
        valid.append(bytes, i, length);
        i += length - 1;
      } else {
        valid += WStringToUTF8(std::wstring(1, static_cast<wchar_t>(c)));
      }
    }
  }
  return corvane_dev::JSONString(valid);
}

void PrintValue(const char* key, const std::string& value) {
  if (IsUTF8(value)) {
    std::printf(", \"%s\": %s", key, corvane_dev::JSONString(value).c_str());
  } else {
    std::printf(", \"%s_base64\": \"%s\"", key, EncodeBase64(value.data(), value.size()).c_str());
  }
}

void PrintProperty(const Property& p, const std::string& indent, bool first) {
  std::printf("%s\n%s  {\"name\": %s, \"params\": {", first ? "" : ",", indent.c_str(), JSONText(p.name).c_str());
  // One key per parameter name as written, its values in order of appearance; grouped in
  // one pass, however many parameters a line has.
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t a = 0; a < p.parameters.size(); ++a) {
    auto& group = groups[p.parameters[a].first];
    if (group.empty()) order.push_back(p.parameters[a].first);
    group.push_back(a);
  }
  for (size_t g = 0; g < order.size(); ++g) {
    std::printf("%s%s: [", g ? ", " : "", JSONText(order[g]).c_str());
    const auto& group = groups[order[g]];
    for (size_t k = 0; k < group.size(); ++k)
      std::printf("%s%s", k ? ", " : "", JSONText(p.parameters[group[k]].second).c_str());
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

// Prints the components in file order with a stack of its own, not by recursion, so that any
// depth of nesting prints.
void PrintComponents(const std::vector<std::unique_ptr<Component>>& top) {
  struct Frame {
    const std::vector<std::unique_ptr<Component>>* list;
    size_t next;
    std::string indent;
  };
  std::vector<Frame> stack{{&top, 0, "  "}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.list->size()) {
      stack.pop_back();
      std::printf("]}");
      continue;
    }
    const Component& component = *(*frame.list)[frame.next];
    std::printf("%s\n", frame.next ? "," : "");
    ++frame.next;
    const std::string indent = frame.indent;
    std::printf("%s{\"name\": %s, \"properties\": [", indent.c_str(), JSONText(component.name).c_str());
    for (size_t i = 0; i < component.properties.size(); ++i) PrintProperty(component.properties[i], indent, i == 0);
    std::printf("], \"components\": [");
    // The indent stops growing deep down, so that the output stays linear in the input.
    stack.push_back({&component.components, 0, indent.size() < 64 ? indent + "  " : indent});
  }
}

template <class Parser>
int Run(const char* command, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: corvane-dev %s FILE\n\n"
        "Prints what the %s parser reads from FILE as one JSON object:\n"
        "  {\"components\": [{\"name\": ..., \"properties\": [{\"name\": ..., \"params\": {NAME: [VALUE, ...]},\n"
        "   \"value\": ...}], \"components\": [...]}]}\n"
        "in file order; a UTF-8 or UTF-16 byte-order mark is decoded first, as the stores do.\n"
        "\"value\" is decoded (quoted-printable, base64, CHARSET, and backslash escapes outside\n"
        "base64 data);\n"
        "\"raw\" is added when the escapes changed it; a value that is not UTF-8 text is given as\n"
        "\"value_base64\"; bytes of names and parameters that are not UTF-8 are written as \\u00NN.\n"
        "Parser messages go to standard error. Exits 1 with one line on standard\n"
        "error when FILE cannot be read or a line of it is malformed.\n",
        command, command[0] == 'v' ? "vCard" : "iCalendar");
    return 0;
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: corvane-dev %s FILE\n", command);
    return 64;
  }
  // Read as the stores read such files: a UTF-8 or UTF-16 byte-order mark decoded.
  std::string text;
  uint64_t size = 0;
  std::string why;
  if (!ReadContentLineFile(args[0], text, size, &why)) {
    std::fprintf(stderr, "corvane-dev %s: cannot read %s: %s\n", command, args[0].c_str(), why.c_str());
    return 1;
  }
  auto bytes = std::make_shared<std::vector<unsigned char>>(text.begin(), text.end());
  text.clear();
  text.shrink_to_fit();
  TreeDump<Parser> dump;
  if (dump.Parse(std::make_shared<CVMemoryData>(bytes)) != 0) {
    std::fprintf(stderr, "corvane-dev %s: %s: a malformed line stops the parse\n", command, args[0].c_str());
    return 1;
  }
  std::printf("{\"components\": [");
  PrintComponents(dump.Root().components);
  std::printf("\n");
  return 0;
}

corvane_dev::DevCommandRegistrar vcardCommand(
    {"vcard", "print what the vCard parser reads from a file, as JSON",
     [](const std::vector<std::string>& args) { return Run<VCFParser>("vcard", args); }});
corvane_dev::DevCommandRegistrar icsCommand(
    {"ics", "print what the iCalendar parser reads from a file, as JSON",
     [](const std::vector<std::string>& args) { return Run<ICSParser>("ics", args); }});

}  // namespace
