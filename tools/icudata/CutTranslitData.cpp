// Build-time tool: writes, as genrb source, ICU's transliteration bundle translit/root with only
// the rule-based transliterators that corvane-export can reach. ICU registers every entry of
// the bundle the first time any transliterator is made, one by one against all registered so
// far; the product only ever transliterates to Latin (and Latin to ASCII).
//
//   cv-icu-translit-cut ICUDATA.dat OUT.txt   the cut bundle, from the given ICU data package
//
// What is kept: every transliterator to Latin (any source, any variant), every one from Any,
// Latin-ASCII; then, until nothing more is added, whatever those name (alias targets, and the
// ::ID lines of their rules, read both ways). A name matches generously (case-blind, by script
// name or code, by locale fallback, and its inverse too): an entry kept in doubt costs
// little, one missing changes file names (or sends ICU's alias lookups round in a circle).
#include <unicode/udata.h>
#include <unicode/unistr.h>
#include <unicode/ures.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Closer {
  void operator()(UResourceBundle* bundle) const { ures_close(bundle); }
};
using Bundle = std::unique_ptr<UResourceBundle, Closer>;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "cv-icu-translit-cut: " << what << "\n";
  std::exit(1);
}

void Check(UErrorCode status, const std::string& what) {
  if (U_FAILURE(status)) Fail(what + ": " + u_errorName(status));
}

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string String(UResourceBundle* r) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const UChar* s = ures_getString(r, &length, &status);
  Check(status, std::string("reading the string ") + (ures_getKey(r) ? ures_getKey(r) : "?"));
  return Utf8(icu::UnicodeString(s, length));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One resource of the bundle: a string, or a table/array of them.
struct Resource {
  std::string key;
  UResType type = URES_NONE;
  std::string text;                 // a string's value (UTF-8)
  std::vector<Resource> children;   // a table's or array's members, in the bundle's order
};

Resource Read(UResourceBundle* r) {
  Resource out;
  if (const char* key = ures_getKey(r)) out.key = key;
  out.type = ures_getType(r);
  switch (out.type) {
    case URES_STRING:
      out.text = String(r);
      break;
    case URES_TABLE:
    case URES_ARRAY:
      for (int32_t i = 0; i < ures_getSize(r); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        Bundle child(ures_getByIndex(r, i, nullptr, &status));
        Check(status, "reading a member of " + out.key);
        out.children.push_back(Read(child.get()));
      }
      break;
    default:
      // genrb source is written here for strings, tables and arrays only: anything else in a
      // later ICU must be taught here, not dropped.
      Fail("resource " + out.key + " has a type this tool does not write (" + std::to_string(out.type) + ")");
  }
  return out;
}

const Resource* Member(const Resource& table, const std::string& key) {
  for (const Resource& c : table.children)
    if (c.key == key) return &c;
  return nullptr;
}

// genrb source for one string: backslash and quote escaped, everything outside printable ASCII
// as \uXXXX or \UXXXXXXXX, so that the file's encoding cannot matter.
std::string Quoted(const std::string& utf8) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
  std::string out = "\"";
  char buf[16];
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

void Write(std::ostream& out, const Resource& r, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 4, ' ');
  out << indent;
  if (depth == 0) out << r.key;  // the bundle's name, bare
  else if (!r.key.empty()) out << Quoted(r.key);
  switch (r.type) {
    case URES_STRING:
      out << "{" << Quoted(r.text) << "}\n";
      break;
    case URES_TABLE:
      out << (depth == 0 ? "" : ":table") << "{\n";
      for (const Resource& c : r.children) Write(out, c, depth + 1);
      out << indent << "}\n";
      break;
    case URES_ARRAY:
      out << ":array{\n";
      for (const Resource& c : r.children) {
        if (c.type != URES_STRING) Fail("an array of " + r.key + " holds more than strings");
        out << indent << "    " << Quoted(c.text) << ",\n";
      }
      out << indent << "}\n";
      break;
    default:
      Fail("unexpected type in " + r.key);
  }
}

struct ID {
  std::string source, target;  // lower case
};

// "Source-Target/Variant", "Target" (from Any), "a_B-c_D/V".
ID ParseID(const std::string& text) {
  std::string s = text;
  if (size_t slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  ID id;
  if (size_t dash = s.find('-'); dash != std::string::npos) {
    id.source = Lower(s.substr(0, dash));
    id.target = Lower(s.substr(dash + 1));
  } else {
    id.source = "any";
    id.target = Lower(s);
  }
  return id;
}

// Every name ICU may look a source or target up by: itself, its locale fallbacks, the names
// and codes of its scripts.
std::set<std::string> Names(const std::string& spec) {
  std::set<std::string> names;
  std::string s = spec;
  for (;;) {
    names.insert(s);
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode codes[16];
    const int32_t n = uscript_getCode(s.c_str(), codes, 16, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < n && i < 16; ++i) {
      if (codes[i] == USCRIPT_INVALID_CODE) continue;
      if (const char* name = uscript_getName(codes[i])) names.insert(Lower(name));
      if (const char* code = uscript_getShortName(codes[i])) names.insert(Lower(code));
    }
    const size_t cut = s.find_last_of("_-");
    if (cut == std::string::npos) break;
    s.resize(cut);
  }
  return names;
}

// The transliterator names in a compound ID list or in the text after "::" up to ';': sets
// ([...], nested) and parentheses are taken away, and every word made of ID characters is a
// name.
void NamesInSegment(const std::string& segment, std::vector<std::string>& found) {
  std::string plain;
  int depth = 0;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\\' && depth > 0) {
      ++i;  // an escaped character of a set
      continue;
    }
    if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    else if (depth == 0) plain += (c == '(' || c == ')' || c == ',') ? ' ' : c;
    if (depth > 0 || c == ']') plain += ' ';
  }
  std::istringstream words(plain);
  for (std::string word; words >> word;) {
    bool name = false, idChars = true;
    for (char c : word) {
      if (std::isalpha(static_cast<unsigned char>(c))) name = true;
      else if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != '_') idChars = false;
    }
    if (name && idChars) found.push_back(word);
  }
}

void NamesInList(const std::string& list, std::vector<std::string>& found) {
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ';');) NamesInSegment(part, found);
}

void NamesInRules(const std::string& rules, std::vector<std::string>& found) {
  for (size_t at = rules.find("::"); at != std::string::npos; at = rules.find("::", at + 2)) {
    const size_t end = rules.find(';', at);
    NamesInSegment(rules.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2), found);
  }
  // A replacement may call another transliterator on what it matched: "&Pinyin-NumericPinyin($1)".
  // (An "&" between sets is an intersection, never followed by a name and "(".)
  for (size_t at = rules.find('&'); at != std::string::npos; at = rules.find('&', at + 1)) {
    size_t end = at + 1;
    while (end < rules.size() && (std::isalnum(static_cast<unsigned char>(rules[end])) || rules[end] == '-' ||
                                  rules[end] == '/' || rules[end] == '_'))
      ++end;
    if (end > at + 1 && end < rules.size() && rules[end] == '(') NamesInSegment(rules.substr(at + 1, end - at - 1), found);
  }
}

bool IsRoot(const ID& id, const std::string& key) {
  const std::string k = Lower(key);
  return id.target.find("latn") != std::string::npos || id.target.find("latin") != std::string::npos ||
         id.source == "any" || k == "latin-ascii" || k == "hani-latn";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: cv-icu-translit-cut ICUDATA.dat OUT.txt");
  // The package given, not the one this program is linked with: what is cut is what is linked.
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) Fail(std::string("cannot read ") + argv[1]);
  static std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 64) Fail(std::string(argv[1]) + " is no ICU data package");
  UErrorCode status = U_ZERO_ERROR;
  udata_setCommonData(data.data(), &status);
  Check(status, std::string("taking ") + argv[1] + " as ICU's data");

  status = U_ZERO_ERROR;
  Bundle root(ures_openDirect(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "translit", "root", &status));
  Check(status, "opening translit/root");
  Resource whole = Read(root.get());

  Resource* ids = nullptr;
  for (Resource& c : whole.children)
    if (c.key == "RuleBasedTransliteratorIDs") ids = &c;
  if (!ids || ids->type != URES_TABLE || ids->children.size() < 100)
    Fail("translit/root has no RuleBasedTransliteratorIDs table as expected");

  // Which entries a name may reach.
  std::vector<ID> parsed;
  for (const Resource& e : ids->children) parsed.push_back(ParseID(e.key));
  std::vector<bool> kept(ids->children.size(), false);
  std::vector<size_t> todo;
  auto keep = [&](size_t i) {
    if (!kept[i]) {
      kept[i] = true;
      todo.push_back(i);
    }
  };
  for (size_t i = 0; i < ids->children.size(); ++i)
    if (IsRoot(parsed[i], ids->children[i].key)) keep(i);
  // Names the bundle itself gives (TransliterateLATIN and the like), and the product's chain.
  std::vector<std::string> named = {"Latin-ASCII", "NFD", "NFC", "Remove", "Hani-Latn"};
  for (const Resource& c : whole.children)
    if (c.key != "RuleBasedTransliteratorIDs")
      for (const Resource& s : c.children) NamesInList(s.text, named);

  auto reach = [&](const std::string& name) {
    const ID id = ParseID(name);
    const std::set<std::string> sources = Names(id.source), targets = Names(id.target);
    for (size_t i = 0; i < parsed.size(); ++i) {
      const bool forward = (id.source == "any" || sources.count(parsed[i].source)) && targets.count(parsed[i].target);
      const bool inverse = (id.source == "any" || sources.count(parsed[i].target)) && targets.count(parsed[i].source);
      if (forward || inverse || Lower(ids->children[i].key) == Lower(name)) keep(i);
    }
  };
  for (const std::string& name : named) reach(name);
  while (!todo.empty()) {
    const size_t i = todo.back();
    todo.pop_back();
    const Resource& entry = ids->children[i];
    if (entry.children.size() != 1) Fail("entry " + entry.key + " is not one alias, file or internal");
    const Resource& how = entry.children[0];
    std::vector<std::string> names;
    if (how.key == "alias" && how.type == URES_STRING) {
      NamesInList(how.text, names);
    } else if ((how.key == "file" || how.key == "internal") && how.type == URES_TABLE) {
      const Resource* rules = Member(how, "resource");
      const Resource* direction = Member(how, "direction");
      if (!rules || !direction || rules->type != URES_STRING || how.children.size() != 2)
        Fail("entry " + entry.key + " is not resource and direction");
      NamesInRules(rules->text, names);
    } else {
      Fail("entry " + entry.key + " is of an unknown kind " + how.key);
    }
    for (const std::string& name : names) reach(name);
  }

  std::vector<Resource> left;
  for (size_t i = 0; i < ids->children.size(); ++i)
    if (kept[i]) left.push_back(ids->children[i]);
  std::cerr << "cv-icu-translit-cut: " << left.size() << " of " << ids->children.size()
            << " rule-based transliterators kept\n";
  ids->children = std::move(left);

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by cv-icu-translit-cut from ICU's translit/root; do not edit.\n";
  whole.key = "root";
  Write(out, whole, 0);
  out.close();
  if (!out) Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
