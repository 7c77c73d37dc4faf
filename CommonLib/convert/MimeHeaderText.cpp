#include "convert/MimeHeaderText.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "convert/AddressParsing.h"
#include "convert/HeaderText.h"
#include "convert/MimeHeaderBounds.h"
#include "core/text/AsciiCase.h"
#include "core/text/DateTimeUtils.h"
#include "core/io/GObjectPtr.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool IsHeaderNamed(GMimeHeader* header, const char* name) {
  const char* own = header ? g_mime_header_get_name(header) : nullptr;
  return EqualsIgnoreCase(own, name);
}

std::string Unfolded(const char* raw) { return raw ? TakeGString(g_mime_utils_header_unfold(raw)) : std::string(); }

// GMime parsed the address fields of a message into lists when it parsed the message. The
// list of a field that is the only one of its name, on one line and without encoded words, is
// what parsing its value gives, so that list is taken rather than parsed again; else null.
InternetAddressList* ListParsedWithMessage(GMimeObject* object, const char* name, const char* raw) {
  if (!raw || !GMIME_IS_MESSAGE(object)) return nullptr;
  const std::pair<const char*, GMimeAddressType> types[] = {
      {"To", GMIME_ADDRESS_TYPE_TO},         {"Cc", GMIME_ADDRESS_TYPE_CC},         {"Bcc", GMIME_ADDRESS_TYPE_BCC},
      {"From", GMIME_ADDRESS_TYPE_FROM},     {"Sender", GMIME_ADDRESS_TYPE_SENDER}, {"Reply-To", GMIME_ADDRESS_TYPE_REPLY_TO}};
  const auto type = std::find_if(std::begin(types), std::end(types),
                                 [name](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
  if (type == std::end(types)) return nullptr;
  const std::string_view value(raw);
  const size_t lineEnd = value.find_first_of("\r\n");
  if (value.find("=?") != std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd + 1 != value.size()))
    return nullptr;
  return g_mime_message_get_addresses(GMIME_MESSAGE(object), type->second);
}

// Bytes GMime writes as they are in a display name: letters, digits, spaces, the atom
// characters that are no specials, and every byte of a non-ASCII character.
bool IsPlainNameByte(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// The text GMime's list writer gives for a list of one plain mailbox, without the writer's
// per-address work (its domain conversion alone costs more than the rest of the summary);
// false when the list is not one plain mailbox, which is then left to the writer.
bool PlainMailboxText(InternetAddressList* list, std::string& text) {
  if (internet_address_list_length(list) != 1) return false;
  InternetAddress* address = internet_address_list_get_address(list, 0);
  if (!address || !INTERNET_ADDRESS_IS_MAILBOX(address)) return false;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  if (!addr || !IsPlainAddress(addr)) return false;
  const char* name = internet_address_get_name(address);
  const std::string_view nameText = name ? name : "";
  if (nameText.empty()) {
    text = addr;
    return true;
  }
  if (nameText.front() == ' ' || nameText.back() == ' ') return false;
  for (unsigned char c : nameText)
    if (!IsPlainNameByte(c)) return false;
  text.assign(nameText);
  text += " <";
  text += addr;
  text += '>';
  return true;
}

}  // namespace

namespace {

// The first header of that name, or null.
GMimeHeader* FirstHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (IsHeaderNamed(header, name)) return header;
  }
  return nullptr;
}

}  // namespace

bool FirstHeaderRaw(GMimeObject* object, const char* name, std::string& value) {
  GMimeHeader* header = FirstHeader(object, name);
  if (!header) return false;
  const char* raw = g_mime_header_get_raw_value(header);
  value = raw ? raw : "";
  return true;
}

bool FirstHeaderValue(GMimeObject* object, const char* name, std::string& value) {
  GMimeHeader* header = FirstHeader(object, name);
  if (!header) return false;
  const char* raw = g_mime_header_get_raw_value(header);
  value = Unfolded(raw ? raw : "");
  return true;
}

std::wstring DecodedHeaderText(GMimeObject* object, const char* name) {
  std::string value;
  if (!FirstHeaderValue(object, name, value)) return {};
  return DecodeHeaderTextWide(value);
}

std::wstring PartFileName(GMimeObject* part) {
  std::string value, found;
  if (FirstHeaderValue(part, "Content-Disposition", value) && FindHeaderParameter(value, "filename", found) &&
      !found.empty())
    return CorvaneStringUtilities::UTF8ToWString(found);
  if (FirstHeaderValue(part, "Content-Type", value) && FindHeaderParameter(value, "name", found))
    return CorvaneStringUtilities::UTF8ToWString(found);
  return {};
}

InternetAddressList* ParseAddressListValue(const std::string& value) {
  if (value.empty()) return internet_address_list_new();  // no text, no addresses
  InternetAddressList* list = internet_address_list_parse(nullptr, JoinEncodedWordRuns(value).c_str());
  return list ? list : internet_address_list_new();
}

InternetAddressList* AddressListOfHeaders(GMimeObject* object, const char* name) {
  std::vector<const char*> raws;
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (IsHeaderNamed(header, name)) raws.push_back(g_mime_header_get_raw_value(header));
  }
  if (raws.size() == 1)
    if (InternetAddressList* parsed = ListParsedWithMessage(object, name, raws.front()))
      return static_cast<InternetAddressList*>(g_object_ref(parsed));
  std::string joined;
  for (const char* raw : raws) {
    if (!joined.empty()) joined += ", ";
    joined += Unfolded(raw);
  }
  return ParseAddressListValue(joined);
}

InternetAddressList* AddressListOfFirstHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  GMimeHeader* first = nullptr;
  bool only = true;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (!IsHeaderNamed(header, name)) continue;
    if (first) {
      only = false;
      break;
    }
    first = header;
  }
  if (!first) return nullptr;
  const char* raw = g_mime_header_get_raw_value(first);
  if (only)
    if (InternetAddressList* parsed = ListParsedWithMessage(object, name, raw))
      return static_cast<InternetAddressList*>(g_object_ref(parsed));
  return ParseAddressListValue(Unfolded(raw));
}

std::string HeaderBlockText(GMimeHeaderList* list) {
  if (!list) return {};
  std::string text;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = header ? g_mime_header_get_name(header) : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    const size_t rawLength = raw ? std::strlen(raw) : 0;
    // A line as the parser read it is written back as it was. Anything else (a value set
    // through GMime, a last line without its line end, CR LF line ends) is GMime's to write.
    if (!name || !*name || rawLength == 0 || raw[rawLength - 1] != '\n' || std::memchr(raw, '\r', rawLength))
      return TakeGString(g_mime_header_list_to_string(list, nullptr));
    text += name;
    text += ':';
    text.append(raw, rawLength);
  }
  return text;
}

namespace {

// The fields of a block as HeaderBlockText writes it: each begins a line that does not begin
// with white space.
std::vector<std::string_view> FieldsOfBlock(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
    if (text[at + 1] == ' ' || text[at + 1] == '\t') continue;
    fields.push_back(text.substr(start, at + 1 - start));
    start = at + 1;
  }
  if (start < text.size()) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace

std::string MessageHeaderBlockText(GMimeMessage* message) {
  if (!message) return {};
  GMimeHeaderList* own = g_mime_object_get_header_list(GMIME_OBJECT(message));
  std::string text = HeaderBlockText(own);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  GMimeHeaderList* part = top ? g_mime_object_get_header_list(top) : nullptr;
  const std::string content = HeaderBlockText(part);
  if (content.empty()) return text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  const std::vector<std::string_view> ownFields = FieldsOfBlock(text), contentFields = FieldsOfBlock(content);
  // Fields that do not split as the lists count them (a value GMime wrote over several lines)
  // keep the content fields after the others: every field is kept, only the order differs.
  if (static_cast<int>(ownFields.size()) != g_mime_header_list_get_count(own) ||
      static_cast<int>(contentFields.size()) != g_mime_header_list_get_count(part))
    return text + content;
  std::string merged;
  merged.reserve(text.size() + content.size() + 1);
  size_t i = 0, j = 0;
  while (i < ownFields.size() || j < contentFields.size()) {
    const bool takeOwn =
        j == contentFields.size() ||
        (i < ownFields.size() && g_mime_header_get_offset(g_mime_header_list_get_header_at(own, static_cast<int>(i))) <
                                     g_mime_header_get_offset(g_mime_header_list_get_header_at(part, static_cast<int>(j))));
    std::string_view field = takeOwn ? ownFields[i++] : contentFields[j++];
    merged += field;
    if (merged.back() != '\n' && (i < ownFields.size() || j < contentFields.size())) merged += '\n';
  }
  return merged;
}

namespace {

// The summary's text of a sender's address list.
std::string SenderTextOfList(InternetAddressList* list) {
  std::string text;
  if (internet_address_list_length(list) > 0 && !PlainMailboxText(list, text))
    text = TakeGString(internet_address_list_to_string(list, nullptr, FALSE));
  return text;
}

}  // namespace

std::string MessageSenderText(GMimeObject* message) {
  for (const char* name : {"From", "Sender"}) {
    GObjectPtr<InternetAddressList> list(AddressListOfFirstHeader(message, name));
    if (!list) continue;
    std::string text = SenderTextOfList(list.get());
    if (!text.empty()) return text;
  }
  return {};
}

namespace {

// The time of day a date text holds ("hh:mm" or "hh.mm", seconds after), as seconds of the
// day; false without one.
bool TimeOfDayInText(std::string_view text, int& seconds) {
  auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!digit(i) || (i > 0 && digit(i - 1))) continue;
    std::size_t j = i;
    int hour = 0;
    while (digit(j) && j - i < 2) hour = hour * 10 + (text[j++] - '0');
    if (digit(j) || j >= text.size() || (text[j] != ':' && text[j] != '.') || !digit(j + 1) || !digit(j + 2)) continue;
    const int minute = (text[j + 1] - '0') * 10 + (text[j + 2] - '0');
    int second = 0;
    if (j + 3 < text.size() && text[j + 3] == text[j] && digit(j + 4) && digit(j + 5))
      second = (text[j + 4] - '0') * 10 + (text[j + 5] - '0');
    seconds = hour * 3600 + minute * 60 + second;
    return true;
  }
  return false;
}

}  // namespace

bool DecodeDateValue(const std::string& value, std::int64_t& unixTime) {
  if (ParseRFC5322Date(value, unixTime)) return true;
  GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
  if (!date) return false;
  // GMime reads what it can and drops the rest: a date whose time it lost is not taken.
  const int read = g_date_time_get_hour(date) * 3600 + g_date_time_get_minute(date) * 60 + g_date_time_get_second(date);
  int written = 0;
  const bool whole = !TimeOfDayInText(value, written) || written == read;
  if (whole) unixTime = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return whole;
}

namespace {

// The date of an unfolded Date value, as MessageDate reads it.
bool DateOfValue(std::string value, std::int64_t& unixTime, bool* unreadable) {
  value = DecodeHeaderText(value);
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return false;  // an empty field: no date
  if (DecodeDateValue(value, unixTime)) return true;
  if (unreadable) *unreadable = true;
  return false;
}

}  // namespace

bool MessageDate(GMimeObject* message, std::int64_t& unixTime, bool* unreadable) {
  std::string value;
  if (!FirstHeaderValue(message, "Date", value)) return false;
  return DateOfValue(std::move(value), unixTime, unreadable);
}

namespace {

bool IsPlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const HeaderFieldText* FirstField(const std::vector<HeaderFieldText>& fields, const char* name) {
  for (const HeaderFieldText& field : fields)
    if (EqualsIgnoreCase(field.name, name)) return &field;
  return nullptr;
}

std::string UnfoldedField(const HeaderFieldText& field) { return Unfolded(std::string(field.raw).c_str()); }

}  // namespace

bool SplitPlainHeaderBlock(std::string_view block, std::vector<HeaderFieldText>& fields) {
  fields.clear();
  // Ends in its empty line; small enough that no line of it is bounded.
  if (block.size() < 2 || block.size() > kMaxHeaderLineBytes || block.substr(block.size() - 2) != "\n\n") return false;
  for (const char c : block)
    if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n') return false;
  size_t at = 0;
  const size_t last = block.size() - 1;  // the empty line
  while (at < last) {
    const size_t lineEnd = block.find('\n', at);
    const std::string_view line = block.substr(at, lineEnd - at);
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the field before it and holds text.
      if (fields.empty() || line.find_first_not_of(" \t") == std::string_view::npos) return false;
      HeaderFieldText& field = fields.back();
      field.raw = std::string_view(field.raw.data(), static_cast<size_t>(block.data() + lineEnd + 1 - field.raw.data()));
    } else {
      size_t colon = 0;
      while (colon < line.size() && IsPlainNameByte(line[colon])) ++colon;
      if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
      fields.push_back({line.substr(0, colon), block.substr(at + colon + 1, lineEnd - at - colon)});
    }
    at = lineEnd + 1;
  }
  return !fields.empty();
}

std::wstring DecodedHeaderText(const std::vector<HeaderFieldText>& fields, const char* name) {
  const HeaderFieldText* field = FirstField(fields, name);
  return field ? DecodeHeaderTextWide(UnfoldedField(*field)) : std::wstring();
}

bool MessageDate(const std::vector<HeaderFieldText>& fields, std::int64_t& unixTime) {
  const HeaderFieldText* field = FirstField(fields, "Date");
  return field && DateOfValue(UnfoldedField(*field), unixTime, nullptr);
}

namespace {

// The summary's text of a sender value that is a plain mailbox (PlainMailbox; blanks around
// the whole), which is what GMime's parse of it gives and PlainMailboxText then writes; false
// for any other value, which is parsed.
bool PlainSenderValueText(std::string_view value, std::string& text) {
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  std::string_view name, address;
  if (!PlainMailbox(value, name, address)) return false;
  if (name.empty()) {
    text.assign(address);
    return true;
  }
  text.assign(name);
  text += " <";
  text += address;
  text += '>';
  return true;
}

}  // namespace

std::string MessageSenderText(const std::vector<HeaderFieldText>& fields) {
  for (const char* name : {"From", "Sender"}) {
    const HeaderFieldText* field = FirstField(fields, name);
    if (!field) continue;
    const std::string value = UnfoldedField(*field);
    std::string text;
    if (PlainSenderValueText(value, text)) return text;
    // A sender's messages repeat its value (a correspondent, a list), and GMime's parse of
    // one (encoded words, comments) costs more than the rest of the summary: each thread
    // keeps the texts of the last few hundred values parsed. A plain memo: the text depends
    // on the value alone.
    thread_local std::unordered_map<std::string, std::string> parsed;
    if (const auto known = parsed.find(value); known != parsed.end()) {
      if (!known->second.empty()) return known->second;
      continue;
    }
    // What GMime's message holds for a lone one-line field without encoded words is this very
    // parse (AddressListOfFirstHeader).
    GObjectPtr<InternetAddressList> list(ParseAddressListValue(value));
    text = SenderTextOfList(list.get());
    if (parsed.size() >= 256) parsed.clear();
    if (value.size() <= 1024) parsed.emplace(value, text);
    if (!text.empty()) return text;
  }
  return {};
}

namespace {

// The id of an unfolded Message-Id value, as GMime's message reads one.
bool MessageIdOfValue(const std::string& unfolded, std::string& id) {
  const std::string value = TakeGString(g_mime_utils_header_decode_text(nullptr, unfolded.c_str()));
  char* decoded = g_mime_utils_decode_message_id(value.c_str());
  if (!decoded) return false;
  id = TakeGString(decoded);
  return true;
}

}  // namespace

bool MessageIdText(const std::vector<HeaderFieldText>& fields, std::string& id) {
  const HeaderFieldText* first = FirstField(fields, "Message-Id");
  return first && MessageIdOfValue(UnfoldedField(*first), id);
}

bool MessageIdText(GMimeObject* message, std::string& id) {
  std::string value;
  return FirstHeaderValue(message, "Message-Id", value) && MessageIdOfValue(value, id);
}

}  // namespace CorvaneMIMEEngineCommon
