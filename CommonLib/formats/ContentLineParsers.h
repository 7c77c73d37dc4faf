#pragma once
// iCalendar and vCard parsers: drive the content-line tokenizer over a whole text and turn its
// lines into typed events for a subclass (one call per property, one per known component begin
// and end).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/DataStream.h"
#include "formats/ContentLineParser.h"

namespace CorvaneMIMEEngineCommon {

using ContentLineParameters = std::vector<std::pair<std::string, std::string>>;

struct ContentLineRecord {
  int kind = 2;                     // 0 a BEGIN line, 1 an END line, 2 any other property
  std::string name;                 // as written (case kept); empty for BEGIN and END
  ContentLineParameters parameters; // in order; a parameter without "=" has an empty value
};

// The design both parsers share; they differ in their table of known components.
class ContentLineComponentParser {
 public:
  virtual ~ContentLineComponentParser() = default;

  // 0 when the whole text was accepted, 2 when a line was rejected (what came before stays
  // delivered) or the text is longer than the tokenizer can take (2 GiB).
  virtual int Parse(const std::shared_ptr<CVContainerData<std::vector<unsigned char>>>& text);
  // A property with its decoded value: transfer encodings undone and, where a CHARSET
  // parameter names another charset, converted to UTF-8; backslash escapes are left as written.
  virtual void OnProperty(const ContentLineRecord& record, const std::string& value) = 0;
  virtual void OnComponentBegin(int code) = 0;
  virtual void OnComponentEnd(int code) = 0;
  virtual void Reset();
  // Every BEGIN and END line with its value as written, known component or not.
  virtual void OnBeginLine(const std::string& /*component*/) {}
  virtual void OnEndLine(const std::string& /*component*/) {}

  // One parse over raw bytes (a leading UTF-8 byte-order mark is skipped).
  int ParseBytes(const unsigned char* bytes, size_t length);

 protected:
  explicit ContentLineComponentParser(std::vector<std::string> componentNames)
      : componentNames_(std::move(componentNames)) {}
  // Code of the innermost open known component, -1 when none is open.
  int CurrentComponent() const { return stack_.empty() ? -1 : stack_.back(); }

 private:
  static void PropertyHandler(void* self, const char* name, char** params);
  static void ValueHandler(void* self, const char* bytes, int length);
  void EndOfValue();
  int ComponentCode(const std::string& name) const;

  std::vector<std::string> componentNames_;
  bool seenBegin_ = false;                  // lines before the first BEGIN are refused
  std::optional<ContentLineRecord> record_; // the line whose value is being read
  std::vector<unsigned char> value_;
  std::vector<int> stack_;
  ContentLineParser* tokenizer_ = nullptr;  // during Parse only
};

// Knows VCALENDAR (0), VTIMEZONE (1), VEVENT (2) and VALARM (3).
class ICSParser : public ContentLineComponentParser {
 public:
  ICSParser();
};

// Knows VCARD (0).
class VCFParser : public ContentLineComponentParser {
 public:
  VCFParser();
  // 0 home or no type, 1 work, 2 any other type: the first piece of the first TYPE parameter,
  // or else the first vCard 2.1 bare type ('TEL;WORK;VOICE:').
  static int GetTypeParameter(const ContentLineParameters& parameters);
};

}  // namespace CorvaneMIMEEngineCommon
