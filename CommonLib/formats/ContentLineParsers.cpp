// The iCalendar and vCard parsers over the content-line tokenizer.
#include "formats/ContentLineParsers.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// The value in UTF-8 when a CHARSET parameter names another charset (vCard 2.1 writers use
// ISO-8859-x, Windows code pages, Shift_JIS and the like). A charset the converter does not
// know leaves the bytes as they are.
std::string ToUTF8(const ContentLineParameters& parameters, std::string value) {
  // The first CHARSET parameter with a non-empty value decides alone: every path after these
  // checks returns or breaks, so a second CHARSET is not tried.
  for (const auto& [name, charset] : parameters) {
    if (!content_line_equals_no_case(name, "CHARSET") || charset.empty()) continue;
    if (content_line_equals_no_case(charset, "UTF-8") || content_line_equals_no_case(charset, "UTF8") || content_line_equals_no_case(charset, "US-ASCII")) break;
    bool ascii = true;
    for (unsigned char c : value) ascii = ascii && c < 0x80;
    if (ascii) break;
    try {
      auto encoding = std::make_shared<CorvaneStringUtilities::TextEncodingInfo>(true, 0, charset, charset);
      std::string converted = CorvaneStringUtilities::MultiBytesToUTF8(value.data(), value.size(), encoding);
      // An empty result counts as a failed conversion; the break below then returns the original
      // bytes.
      if (!converted.empty()) return converted;
    } catch (const std::exception&) {
      // nothing lost: a charset the converter cannot open leaves the value's bytes as they are.
    }
    break;
  }
  return value;
}

}  // namespace

int ContentLineComponentParser::Parse(const std::shared_ptr<CVContainerData<std::vector<unsigned char>>>& text) {
  const std::vector<unsigned char>& bytes = *text->GetContainer();
  return ParseBytes(bytes.data(), bytes.size());
}

int ContentLineComponentParser::ParseBytes(const unsigned char* bytes, size_t length) {
  // Clears what an earlier parse left behind, such as components still open after a rejected line.
  Reset();
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes += 3;
    length -= 3;
  }
  // Tested after the byte-order mark is dropped; the cast to int in the parse call relies on this
  // bound.
  if (length > static_cast<size_t>(INT_MAX)) return 2;
  ContentLineParser* tokenizer = content_line_parser_new(nullptr);
  if (!tokenizer) throw std::bad_alloc();
  content_line_parser_set_user_data(tokenizer, this);
  content_line_parser_set_property_callback(tokenizer, &PropertyHandler);
  content_line_parser_set_value_callback(tokenizer, &ValueHandler);
  // Set only while the tokenizer runs, so that EndOfValue can change the folding mode from inside
  // a callback.
  tokenizer_ = tokenizer;
  int accepted = 0;
  // The callbacks run subclass code, which may throw. The tokenizer is a plain heap record without
  // a destructor, so it is freed here before the exception goes on.
  try {
    accepted = content_line_parser_parse(tokenizer, bytes, static_cast<int>(length), 1);
  } catch (...) {
    tokenizer_ = nullptr;
    content_line_parser_free(tokenizer);
    throw;
  }
  tokenizer_ = nullptr;
  content_line_parser_free(tokenizer);
  return accepted == 1 ? 0 : 2;
}

void ContentLineComponentParser::Reset() {
  seenBegin_ = false;
  record_.reset();
  value_.clear();
  stack_.clear();
}

void ContentLineComponentParser::PropertyHandler(void* user, const char* name, char** params) {
  auto* self = static_cast<ContentLineComponentParser*>(user);
  self->value_.clear();
  ContentLineRecord record;
  if (content_line_equals_no_case(name, "BEGIN")) {
    record.kind = 0;
    self->seenBegin_ = true;
  } else if (!self->seenBegin_) {
    WriteErrorText("ERROR:Property encountered with no BEGIN:\n");
    // With no record, ValueHandler drops this line's value. The tokenizer is not stopped, so
    // parsing goes on with the next line.
    self->record_.reset();
    return;
  } else if (content_line_equals_no_case(name, "END")) {
    record.kind = 1;
  } else {
    record.kind = 2;
    // Name and parameters are copied because the tokenizer reuses the same buffer for the value.
    record.name = name;
    for (char** p = params; p[0]; p += 2) record.parameters.emplace_back(p[0], p[1] ? p[1] : "");
  }
  self->record_ = std::move(record);
}

void ContentLineComponentParser::ValueHandler(void* user, const char* bytes, int length) {
  auto* self = static_cast<ContentLineComponentParser*>(user);
  if (!self->record_) return;
  // An empty value brings no bytes, only the closing null call, so EndOfValue still runs once for
  // that line.
  if (bytes) {
    self->value_.insert(self->value_.end(), bytes, bytes + length);
    return;
  }
  self->EndOfValue();
}

int ContentLineComponentParser::ComponentCode(const std::string& name) const {
  // The index in the table is the code: for ICSParser "vevent" gives 2.
  for (size_t i = 0; i < componentNames_.size(); ++i) {
    if (content_line_equals_no_case(name, componentNames_[i])) return static_cast<int>(i);
  }
  return -1;
}

void ContentLineComponentParser::EndOfValue() {
  ContentLineRecord record = std::move(*record_);
  record_.reset();
  std::string value(value_.begin(), value_.end());
  value_.clear();
  if (record.kind == 2) {
    // vCard 2.1 and vCalendar 1.0 fold the RFC 822 way; the rest of this object is read so.
    if (tokenizer_ && content_line_equals_no_case(record.name, "VERSION") && (value == "2.1" || value == "1.0")) {
      content_line_parser_set_fold_keeps_space(tokenizer_, 1);
    }
    value = ToUTF8(record.parameters, std::move(value));
    OnProperty(record, value);
    return;
  }
  const int code = ComponentCode(value);
  if (record.kind == 0) {
    // Code 0 is the outermost object. Resetting here keeps a 2.1 card's folding from reaching a
    // 3.0 card that follows it in the same text.
    if (code == 0 && tokenizer_) content_line_parser_set_fold_keeps_space(tokenizer_, 0);
    if (code >= 0) {
      // Pushed before the callback and, at the end, popped after it, so CurrentComponent returns
      // this component's code in both.
      stack_.push_back(code);
      OnComponentBegin(code);
    }
    OnBeginLine(value);
  } else {
    // Only the innermost open component can be closed. With VCALENDAR and VEVENT open (0, 2),
    // END:VALARM (3) leaves the stack as it is and reaches only OnEndLine.
    if (code >= 0 && !stack_.empty() && stack_.back() == code) {
      OnComponentEnd(code);
      stack_.pop_back();
    }
    OnEndLine(value);
  }
}

// The order of the names fixes the codes passed to the component callbacks.
ICSParser::ICSParser() : ContentLineComponentParser({"VCALENDAR", "VTIMEZONE", "VEVENT", "VALARM"}) {}

VCFParser::VCFParser() : ContentLineComponentParser({"VCARD"}) {}

int VCFParser::GetTypeParameter(const ContentLineParameters& parameters) {
  auto classify = [](std::string_view type) {
    if (content_line_equals_no_case(type, "HOME")) return 0;
    if (content_line_equals_no_case(type, "WORK")) return 1;
    return 2;
  };
  for (const auto& [name, value] : parameters) {
    if (!content_line_equals_no_case(name, "TYPE")) continue;
    std::string_view rest = value;
    // Leading commas are skipped: ",WORK,VOICE" starts at 1, is cut to "WORK" and gives 1. A value
    // that is empty or all commas moves on to the next TYPE parameter.
    size_t start = rest.find_first_not_of(',');
    if (start == std::string_view::npos) continue;
    rest.remove_prefix(start);
    return classify(rest.substr(0, rest.find(',')));
  }
  // vCard 2.1 writes types as bare parameters; those that name a kind of number or address
  // count, the rest (VOICE, PREF, INTERNET, encodings) say nothing about home or work.
  static const char* const kKinds[] = {"HOME", "WORK", "CELL", "PAGER", "FAX", "CAR", "ISDN",
                                       "VIDEO", "MODEM", "BBS", "MSG"};
  for (const auto& [name, value] : parameters) {
    // Bare parameters are stored with an empty value. The first listed kind wins, so
    // 'TEL;CELL;WORK:' gives 2.
    if (!value.empty()) continue;
    for (const char* kind : kKinds) {
      if (content_line_equals_no_case(name, kind)) return classify(name);
    }
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
