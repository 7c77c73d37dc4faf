#include "convert/GMimeToPSTMessageConverter.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <regex>
#include <stdexcept>

#include "convert/BodyConverters.h"
#include "convert/HeaderText.h"
#include "convert/MimeHeaderText.h"
#include "core/ErrorStream.h"
#include "core/TextEncoding.h"
#include "pst/ltp/messaging.h"
#include "pst/ltp/nameid.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using MessagePtr = std::shared_ptr<cvpst::message>;

namespace {

// {00062008-0000-0000-C000-000000000046}
constexpr unsigned char kPsetidCommon[16] = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {00020386-0000-0000-C000-000000000046}
constexpr unsigned char kPsInternetHeaders[16] = {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr unsigned char kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};

constexpr prop_tag kTagSubject = 0x0037001F;
constexpr prop_tag kTagReturnPath = 0x1046001F;
constexpr prop_tag kTagMessageId = 0x1035001F;
constexpr prop_tag kTagInReplyTo = 0x1042001F;
constexpr prop_tag kTagReferences = 0x1039001F;
constexpr prop_tag kTagClientSubmitTime = 0x00390040;
constexpr prop_tag kTagDeliveryTime = 0x0E060040;
constexpr prop_tag kTagPriority = 0x00260003;
constexpr prop_tag kTagImportance = 0x00170003;
constexpr prop_tag kTagTransportHeaders = 0x007D001F;
constexpr prop_tag kTagBody = 0x1000001F;
constexpr prop_tag kTagHtml = 0x10130102;
constexpr prop_tag kTagInternetCodepage = 0x3FDE0003;
constexpr prop_tag kTagRtfInSync = 0x0E1F000B;
constexpr prop_tag kTagDisplayTo = 0x0E04001F;
constexpr prop_tag kTagDisplayCc = 0x0E03001F;
constexpr prop_tag kTagDisplayBcc = 0x0E02001F;
constexpr prop_tag kTagRecipientType = 0x0C150003;
constexpr prop_tag kTagSmtpAddress = 0x39FE001F;
constexpr prop_tag kTagEmailAddress = 0x3003001F;
constexpr prop_tag kTagAddressType = 0x3002001F;
constexpr prop_tag kTagEntryId = 0x0FFF0102;
constexpr prop_tag kTagReplyNames = 0x0050001F;
constexpr prop_tag kTagReplyAddresses = 0x3FFC001F;
constexpr prop_tag kTagReplyEntries = 0x004F0102;
constexpr prop_tag kTagAttachFilename = 0x3704001F;
constexpr prop_tag kTagAttachContentId = 0x3712001F;
constexpr prop_tag kTagAttachContentLocation = 0x3713001F;
constexpr prop_tag kTagAttachLongFilename = 0x3707001F;
constexpr prop_tag kTagAttachMimeTag = 0x370E001F;
constexpr prop_tag kTagAttachExtension = 0x3703001F;

// The four properties of one address group (sent-representing, sender, received-by).
struct AddressTags {
  prop_tag entryId, name, addressType, address;
};
constexpr AddressTags kSentRepresenting = {0x00410102, 0x0042001F, 0x0064001F, 0x0065001F};
constexpr AddressTags kSender = {0x0C190102, 0x0C1A001F, 0x0C1E001F, 0x0C1F001F};
constexpr AddressTags kReceivedBy = {0x003F0102, 0x0040001F, 0x0075001F, 0x0076001F};

const std::wstring kSMTP = L"SMTP";
// Groups inside groups are not mail syntax; a parser that builds them still stops here.
constexpr int kMaxGroupDepth = 4;

std::wstring Wide(const char* utf8) { return utf8 ? LenientUTF8ToWString(utf8) : std::wstring(); }

std::string TakeGString(char* text) {
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b) { return a && b && g_ascii_strcasecmp(a, b) == 0; }

std::vector<unsigned char> StreamBytes(GMimeStream* mem) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (!array || array->len == 0) return {};
  return std::vector<unsigned char>(array->data, array->data + array->len);
}

void AppendUTF16Z(std::vector<unsigned char>& out, const std::wstring& text) {
  const std::vector<unsigned char> units = CorvaneStringUtilities::WStringToUTF16LEBytes(text);
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
}

void AppendLE32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::vector<unsigned char> UTF16Cell(const std::wstring& text) { return CorvaneStringUtilities::WStringToUTF16LEBytes(text); }

void EnsureColumn(cvpst::table_impl& table, prop_tag tag) {
  if (!table.has_column(tag)) table.add_column(tag);
}

void WriteAddressGroup(const MessagePtr& target, const AddressTags& tags, const AddressPair& pair) {
  target->write_prop(tags.entryId, BuildOneOffEntryID(pair.first, kSMTP, pair.second));
  target->write_prop(tags.name, pair.first);
  target->write_prop(tags.addressType, kSMTP);
  target->write_prop(tags.address, pair.second);
}

// The first address of that header, normalised; false when the header is absent or gives none.
bool FirstAddressOfHeader(GMimeObject* object, const char* name, AddressPair& pair) {
  std::string raw;
  if (!FirstHeaderValue(object, name, raw)) return false;
  std::vector<AddressPair> pairs = ParseAddressList(raw);
  if (pairs.empty()) return false;
  pair = pairs.front();
  NormalizeNameAndAddress(pair.first, pair.second, false);
  return true;
}

void ConvertSenders(GMimeObject* object, const MessagePtr& target) {
  AddressPair from;
  const bool haveFrom = FirstAddressOfHeader(object, "From", from);
  if (haveFrom) WriteAddressGroup(target, kSentRepresenting, from);
  AddressPair sender;
  if (FirstAddressOfHeader(object, "Sender", sender)) WriteAddressGroup(target, kSender, sender);
  else if (haveFrom) WriteAddressGroup(target, kSender, from);
}

void ConvertDeliveredTo(GMimeObject* object, const MessagePtr& target) {
  AddressPair to;
  if (FirstAddressOfHeader(object, "Delivered-To", to)) WriteAddressGroup(target, kReceivedBy, to);
}

void ConvertReplyTo(GMimeObject* object, const MessagePtr& target) {
  std::string raw;
  if (!FirstHeaderValue(object, "Reply-To", raw)) return;
  std::wstring names, addresses;
  std::vector<std::vector<unsigned char>> ids;
  for (AddressPair pair : ParseAddressList(raw)) {
    NormalizeNameAndAddress(pair.first, pair.second, false);
    if (!names.empty()) names += L";";
    names += pair.first;
    if (!addresses.empty()) addresses += L";";
    addresses += pair.second;
    ids.push_back(BuildOneOffEntryID(pair.first, kSMTP, pair.second));
  }
  if (!names.empty()) target->write_prop(kTagReplyNames, names);
  if (!addresses.empty()) target->write_prop(kTagReplyAddresses, addresses);
  target->write_prop(kTagReplyEntries, BuildFlatEntryList(ids));
}

void ConvertRecipients(GMimeObject* object, const MessagePtr& target) {
  if (!GMIME_IS_MESSAGE(object)) return;
  // The raw fields, not GMime's decoded lists: those lose text of consecutive encoded words.
  const std::pair<const char*, prop_tag> lists[] = {{"To", kTagDisplayTo}, {"Cc", kTagDisplayCc}, {"Bcc", kTagDisplayBcc}};
  int type = 1;
  for (const auto& [name, tag] : lists) {
    InternetAddressList* list = AddressListOfHeaders(object, name);
    const std::wstring display = AddRecipientList(target, list, type++);
    g_object_unref(list);
    if (!display.empty()) target->write_prop(tag, display);
  }
}

int PriorityValue(const std::string& value) {
  if (EqualsIgnoringAsciiCase(value.c_str(), "urgent")) return 1;
  if (EqualsIgnoringAsciiCase(value.c_str(), "non-urgent")) return -1;
  return 0;
}

int ImportanceValue(const std::string& value) {
  if (EqualsIgnoringAsciiCase(value.c_str(), "high")) return 2;
  if (EqualsIgnoringAsciiCase(value.c_str(), "low")) return 0;
  return 1;
}

bool DecodeDate(const std::string& value, long long& unixTime) {
  GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
  if (!date) return false;
  unixTime = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return true;
}

void AddPairsOfList(InternetAddressList* list, std::vector<AddressPair>& out, int depth) {
  if (!list || !IS_INTERNET_ADDRESS_LIST(list)) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (!address) continue;
    std::wstring name = Wide(internet_address_get_name(address));
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.emplace_back(name, Wide(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
      continue;
    }
    // A group stands for its members; only an empty group keeps its own text as the address.
    InternetAddressList* members = INTERNET_ADDRESS_IS_GROUP(address)
                                       ? internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))
                                       : nullptr;
    const size_t before = out.size();
    if (members && depth < kMaxGroupDepth) AddPairsOfList(members, out, depth + 1);
    if (out.size() == before)
      out.emplace_back(name, Wide(TakeGString(internet_address_to_string(address, nullptr, FALSE)).c_str()));
  }
}

bool IsInlinePart(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (!disposition) return true;
  const char* value = g_mime_content_disposition_get_disposition(disposition);
  return !value || !*value || g_ascii_strcasecmp(value, "inline") == 0;
}

bool IsFormattedBodyType(GMimeContentType* type) {
  return g_mime_content_type_is_type(type, "text", "html") || g_mime_content_type_is_type(type, "text", "enriched") ||
         g_mime_content_type_is_type(type, "text", "richtext") || g_mime_content_type_is_type(type, "text", "rtf");
}

bool IsPlainBodyType(GMimeContentType* type) {
  if (g_mime_content_type_is_type(type, "text", "plain")) return true;
  const char* subtype = g_mime_content_type_get_media_subtype(type);
  return g_mime_content_type_is_type(type, "text", "*") && (!subtype || !*subtype);
}

std::string MimeTypeOf(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type ? TakeGString(g_mime_content_type_get_mime_type(type)) : std::string();
}

// A by-value attachment whose file, long file and display names are all `name`.
AttachmentRequest NamedRequest(const std::wstring& name, const std::wstring& mimeTag, std::vector<unsigned char> data) {
  AttachmentRequest request;
  request.fileName = request.longFileName = request.displayName = name;
  request.mimeTag = mimeTag;
  request.data = std::move(data);
  return request;
}

// Adds a filter to a filter stream; the stream keeps its own reference.
void AddFilter(GMimeStream* filtered, GMimeFilter* filter) {
  if (!filter) return;
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
  g_object_unref(filter);
}

// The attachment of the message just embedded shows as Outlook writes it: named after the
// message's subject (present, if empty) and typed message/rfc822.
void LabelEmbeddedAttachment(const MessagePtr& target, const std::wstring& subject) {
  const cvpst::node_id attachmentId = target->get_embedded().back().attachment_id;
  cvpst::property_bag bag(cvpst::lookup_subnode(*target->get_node().get_impl(), attachmentId));
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachmentId);
  const std::pair<prop_tag, std::wstring> values[] = {{cvpst::tag_display_name, subject},
                                                      {kTagAttachMimeTag, L"message/rfc822"}};
  for (const auto& [tag, value] : values) {
    if (value.empty()) cvpst::write_empty_prop(bag, tag);
    else cvpst::write_string_prop(bag, tag, value);
    if (!value.empty() && table.has_column(tag)) table.write_cell(row, tag, UTF16Cell(value));
  }
  cvpst::save_node(*bag.get_node().get_impl());
}

void AddMimePartAttachment(const MessagePtr& target, GMimeObject* part, const std::wstring& contentLocation) {
  AttachmentRequest request;
  request.fileName = PartFileName(part);
  request.contentLocation = contentLocation;
  request.contentId = Wide(g_mime_object_get_content_id(part));
  request.longFileName = request.fileName;
  request.displayName = request.fileName;
  request.mimeTag = LenientUTF8ToWString(MimeTypeOf(part));
  request.data = GetDecodedContent(part);
  AddAttachment(target, request);
}

}  // namespace

GMimeObjectRef RefGMimeObject(GMimeObject* object) {
  if (!object) return {};
  g_object_ref(object);
  return GMimeObjectRef(object, [](GMimeObject* o) { g_object_unref(o); });
}

// ---- text helpers -------------------------------------------------------------------------

std::wstring LenientUTF8ToWString(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int length = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07, min = 0x10000;
    bool valid = length > 0 && i + length <= n;
    for (int k = 1; valid && k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.push_back(static_cast<wchar_t>(cp));
      i += length;
    } else {
      out.push_back(static_cast<wchar_t>(c));  // the byte as a Latin-1 character
      ++i;
    }
  }
  return out;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// ---- addresses ------------------------------------------------------------------------------

std::vector<unsigned char> BuildOneOffEntryID(const std::wstring& displayName, const std::wstring& addressType,
                                              const std::wstring& address) {
  std::vector<unsigned char> out(4, 0);
  out.insert(out.end(), std::begin(kOneOffProvider), std::end(kOneOffProvider));
  out.push_back(0x00);  // version
  out.push_back(0x00);
  out.push_back(0x00);  // flags 0x8000: Unicode strings
  out.push_back(0x80);
  AppendUTF16Z(out, displayName);
  AppendUTF16Z(out, addressType);
  AppendUTF16Z(out, address);
  return out;
}

std::vector<unsigned char> BuildFlatEntryList(const std::vector<std::vector<unsigned char>>& entryIds) {
  std::vector<unsigned char> entries;
  for (const auto& id : entryIds) {
    AppendLE32(entries, static_cast<uint32_t>(id.size()));
    entries.insert(entries.end(), id.begin(), id.end());
    while (entries.size() % 4 != 0) entries.push_back(0);
  }
  std::vector<unsigned char> out;
  AppendLE32(out, static_cast<uint32_t>(entryIds.size()));
  AppendLE32(out, static_cast<uint32_t>(entries.size()));
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<AddressPair> AddressPairsOfList(InternetAddressList* list) {
  std::vector<AddressPair> out;
  AddPairsOfList(list, out, 0);
  return out;
}

std::vector<AddressPair> ParseAddressList(const std::string& utf8Value) {
  InternetAddressList* list = ParseAddressListValue(utf8Value);
  std::vector<AddressPair> out = AddressPairsOfList(list);
  g_object_unref(list);
  return out;
}

void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extractFromName) {
  auto trim = [](std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::iswspace(static_cast<wint_t>(s[b]))) ++b;
    while (e > b && std::iswspace(static_cast<wint_t>(s[e - 1]))) --e;
    s = s.substr(b, e - b);
  };
  trim(name);
  trim(address);
  if (name.empty() && !address.empty()) name = address;
  if (!address.empty()) return;
  if (!name.empty()) {
    if (extractFromName) {
      std::vector<std::wstring> found = ExtractEmailAddresses(name);
      if (!found.empty()) address = found.front();
    }
    if (address.empty()) address = name;
    return;
  }
  name = L"-";
  address = L"-";
}

std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text) {
  static const std::wregex pattern(
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?");
  std::vector<std::wstring> out;
  for (std::wsregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back(it->str());
  return out;
}

unsigned long long AddSMTPRecipient(const MessagePtr& target, const std::wstring& displayName, int recipientType,
                                    const std::wstring& address, const std::wstring& addressType) {
  cvpst::table_impl& table = *target->get_recipient_table();
  const unsigned long long row = table.add_row(static_cast<unsigned int>(table.size() + 1));
  EnsureColumn(table, cvpst::tag_display_name);
  table.write_cell(row, cvpst::tag_display_name, UTF16Cell(displayName));
  EnsureColumn(table, kTagRecipientType);
  table.set_cell_value(row, kTagRecipientType, static_cast<uint32_t>(recipientType));
  for (prop_tag tag : {kTagSmtpAddress, kTagEmailAddress}) {
    EnsureColumn(table, tag);
    table.write_cell(row, tag, UTF16Cell(address));
  }
  EnsureColumn(table, kTagAddressType);
  table.write_cell(row, kTagAddressType, UTF16Cell(addressType));
  EnsureColumn(table, kTagEntryId);
  table.write_cell(row, kTagEntryId, BuildOneOffEntryID(displayName, addressType, address));
  return row;
}

std::wstring AddRecipientList(const MessagePtr& target, InternetAddressList* list, int recipientType) {
  std::wstring display;
  for (AddressPair pair : AddressPairsOfList(list)) {
    NormalizeNameAndAddress(pair.first, pair.second, false);
    AddSMTPRecipient(target, pair.first, recipientType, pair.second, kSMTP);
    display += pair.first + L";";
  }
  return display;
}

// ---- parts ------------------------------------------------------------------------------

// A multipart whose boundary is missing, cut short or never used has no children, and GMime
// leaves the whole text in its preamble. That text is the message, so it becomes a text part
// rather than vanishing.
GMimeObjectRef TextPartOfChildlessMultipart(GMimeObject* part) {
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  const char* preamble = g_mime_multipart_get_prologue(multipart);
  if (g_mime_multipart_get_count(multipart) != 0 || !preamble || !*preamble) return {};
  GMimePart* text = g_mime_part_new_with_type("text", "plain");
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(preamble, std::strlen(preamble));
  GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(text, content);
  g_object_unref(content);
  g_object_unref(stream);
  return GMimeObjectRef(GMIME_OBJECT(text), [](GMimeObject* o) { g_object_unref(o); });
}

void ClassifyMimePart(GMimeObject* /*parent*/, GMimeObject* part, void* data) {
  auto* lists = static_cast<MimePartLists*>(data);
  if (!part) return;
  if (GMIME_IS_MULTIPART(part)) {
    if (GMimeObjectRef text = TextPartOfChildlessMultipart(part)) {
      if (!lists->plainPart)
        lists->plainPart = std::move(text);
      else
        lists->inlineParts.push_back(std::move(text));
    }
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool isInline = IsInlinePart(part);
  if (isInline && type && GMIME_IS_PART(part)) {
    if (!lists->plainPart && IsPlainBodyType(type)) {
      lists->plainPart = RefGMimeObject(part);
      return;
    }
    if (!lists->formattedPart && IsFormattedBodyType(type)) {
      lists->formattedPart = RefGMimeObject(part);
      return;
    }
  }
  // Every kind of message part (rfc822, global, news) is an embedded message.
  if (GMIME_IS_MESSAGE_PART(part)) {
    lists->embeddedParts.push_back(RefGMimeObject(part));
    return;
  }
  // The PGP/MIME control part stands in for the body only where there is no text body.
  if (type && g_mime_content_type_is_type(type, "application", "pgp-encrypted") && !lists->plainPart) {
    lists->plainPart = RefGMimeObject(part);
    return;
  }
  if (GMIME_IS_PART(part)) (isInline ? lists->inlineParts : lists->attachmentParts).push_back(RefGMimeObject(part));
}

std::vector<unsigned char> GetDecodedContent(GMimeObject* part) {
  if (!part || !GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  std::vector<unsigned char> out = StreamBytes(mem);
  g_object_unref(mem);
  return out;
}

std::string GetTextPartAsUTF8(GMimeObject* part, bool crlf) {
  if (!part || !GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  // US-ASCII is a subset of UTF-8; 8-bit bytes under that label are kept by the lenient
  // decoding of the caller instead of being dropped by the converter.
  if (charset && *charset && !EqualsIgnoringAsciiCase(charset, "utf-8") && !EqualsIgnoringAsciiCase(charset, "us-ascii"))
    AddFilter(filtered, g_mime_filter_charset_new(charset, "UTF-8"));  // null: GMime cannot convert; bytes kept
  if (crlf) AddFilter(filtered, g_mime_filter_unix2dos_new(FALSE));
  g_mime_data_wrapper_write_to_stream(content, filtered);
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
  const std::vector<unsigned char> bytes = StreamBytes(mem);
  g_object_unref(mem);
  return std::string(bytes.begin(), bytes.end());
}

void AddAttachment(const MessagePtr& target, const AttachmentRequest& request) {
  std::shared_ptr<cvpst::attachment> attachment = cvpst::create_attachment(target);
  cvpst::property_bag& bag = attachment->get_property_bag();
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachment->get_id());
  auto writeString = [&](prop_tag tag, const std::wstring& value, bool always) {
    if (value.empty() && !always) return;
    cvpst::write_string_prop(bag, tag, value);
    if (table.has_column(tag)) table.write_cell(row, tag, UTF16Cell(value));
  };
  writeString(kTagAttachFilename, request.fileName, true);
  writeString(kTagAttachContentId, request.contentId, false);
  writeString(kTagAttachContentLocation, request.contentLocation, false);
  writeString(kTagAttachLongFilename, request.longFileName, false);
  writeString(cvpst::tag_display_name, request.displayName, false);
  writeString(kTagAttachMimeTag, request.mimeTag, false);
  writeString(kTagAttachExtension, request.extension, false);
  size_t size = 12 + request.data.size() + 2 * request.fileName.size();
  for (const std::wstring* s : {&request.contentId, &request.contentLocation, &request.longFileName,
                                &request.displayName, &request.mimeTag, &request.extension})
    size += 2 * s->size();
  const uint32_t attachSize = static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu));
  cvpst::write_inline_prop(bag, cvpst::tag_attach_size, attachSize);
  if (table.has_column(cvpst::tag_attach_size)) table.set_cell_value(row, cvpst::tag_attach_size, attachSize);
  // A part without data (not downloaded) still has its data property, empty, as readers expect.
  if (!request.data.empty()) cvpst::write_prop_bytes(bag, cvpst::tag_attach_data_obj, request.data);
  else cvpst::write_empty_prop(bag, cvpst::tag_attach_data_obj);
  cvpst::save_node(*bag.get_node().get_impl());
}

// ---- the converter ----------------------------------------------------------------------

unsigned short GMimeToPSTMessageConverter::ResolveNamedId(bool byName, unsigned int lid, const std::wstring& name,
                                                          const unsigned char* guidBytes) {
  cvpst::guid g;
  std::memcpy(g.data(), guidBytes, g.size());
  cvpst::name_id_map& map = file_->get_name_id_map();
  const cvpst::named_prop prop = byName ? cvpst::named_prop(g, name) : cvpst::named_prop(g, lid);
  try {
    return map.lookup_named_prop(prop);
  } catch (const cvpst::key_not_found<cvpst::named_prop>&) {
  }
  mapChanged_ = true;
  return map.add_named_prop(prop);
}

prop_tag GMimeToPSTMessageConverter::ContentTypeTag() {
  return static_cast<prop_tag>(ResolveNamedId(true, 0, L"content-type", kPsInternetHeaders)) << 16 | 0x001F;
}

void GMimeToPSTMessageConverter::WriteNamedLongProperty(const MessagePtr& target, unsigned int lid,
                                                        const unsigned char* guid, unsigned int value) {
  if (!file_) return;
  const prop_tag tag = static_cast<prop_tag>(ResolveNamedId(false, lid, {}, guid)) << 16 | 0x0003;
  target->write_prop(tag, static_cast<long long>(value));
}

int GMimeToPSTMessageConverter::Convert(GMimeMessage* message, const MessagePtr& target, bool /*fromFile*/) {
  if (!message || !target) return kConvertNoMessage;
  int result;
  switch (GetSecurityKind(message)) {
    case kSecurityPKCS7: result = ConvertPKCS7Mime(message, target); break;
    case kSecuritySigned: result = ConvertMultipartSigned(message, target); break;
    default: {
      MimePartLists lists;
      g_mime_message_foreach(message, ClassifyMimePart, &lists);
      result = ConvertParts(message, lists, target);
    }
  }
  // Names this converter added reach the file with the map's node.
  if (depth_ == 0 && mapChanged_ && file_) {
    file_->get_name_id_map().save();
    mapChanged_ = false;
  }
  return result;
}

int GMimeToPSTMessageConverter::GetSecurityKind(GMimeMessage* message) {
  GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
  GMimeContentType* type = top ? g_mime_object_get_content_type(top) : nullptr;
  if (!type) return kSecurityPlain;
  if (g_mime_content_type_is_type(type, "multipart", "signed")) return kSecuritySigned;
  if (g_mime_content_type_is_type(type, "application", "pkcs7-mime") ||
      g_mime_content_type_is_type(type, "application", "x-pkcs7-mime"))
    return kSecurityPKCS7;
  return kSecurityPlain;
}

int GMimeToPSTMessageConverter::ConvertParts(GMimeMessage* message, MimePartLists& parts, const MessagePtr& target) {
  if (!message) return kConvertNoMessage;
  ConvertHeaders(GMIME_OBJECT(message), target);
  bool ok = ConvertBodies(parts, target);
  ok = ConvertAttachments(parts, target) && ok;
  return ok ? kConvertOK : kConvertWithProblems;
}

int GMimeToPSTMessageConverter::ConvertMultipartSigned(GMimeMessage* message, const MessagePtr& target) {
  target->write_prop(cvpst::tag_message_class, std::wstring(L"IPM.Note.SMIME.MultipartSigned"));
  ConvertHeaders(GMIME_OBJECT(message), target);
  // The signed entity with its Content-Type line as its only header, in CRLF lines. GMime keeps
  // the preamble's own LF line ends whatever the newline format, so everything passes a CRLF
  // filter (the signed parts are CRLF text for the signature anyway); the header is the raw
  // Content-Type field, written here, and the content follows it.
  GMimeObject* top = g_mime_message_get_mime_part(message);
  std::string contentType;
  FirstHeaderRaw(top, "Content-Type", contentType);
  std::string header = "Content-Type:" + contentType;
  if (header.empty() || header.back() != '\n') header += '\n';
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  AddFilter(filtered, g_mime_filter_unix2dos_new(FALSE));
  GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_stream_write_string(filtered, header.c_str());
  g_mime_object_write_content_to_stream(top, options, filtered);
  g_mime_stream_flush(filtered);
  g_mime_format_options_free(options);
  g_object_unref(filtered);
  std::vector<unsigned char> entity = StreamBytes(mem);
  g_object_unref(mem);
  AddAttachment(target, NamedRequest(L"SMIME.p7m", L"multipart/signed", std::move(entity)));
  return kConvertOK;
}

int GMimeToPSTMessageConverter::ConvertPKCS7Mime(GMimeMessage* message, const MessagePtr& target) {
  target->write_prop(cvpst::tag_message_class, std::wstring(L"IPM.Note.SMIME"));
  ConvertHeaders(GMIME_OBJECT(message), target);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  std::string contentType;
  FirstHeaderValue(top, "Content-Type", contentType);
  if (file_) target->write_prop(ContentTypeTag(), LenientUTF8ToWString(contentType));
  std::wstring name = L"smime.p7m";
  if (GMIME_IS_PART(top))
    if (std::wstring own = PartFileName(top); !own.empty()) name = std::move(own);
  AddAttachment(target, NamedRequest(name, LenientUTF8ToWString(contentType.substr(0, contentType.find(';'))),
                                     GetDecodedContent(top)));
  return kConvertOK;
}

bool GMimeToPSTMessageConverter::ConvertHeaders(GMimeObject* object, const MessagePtr& target) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const prop_tag contentTypeTag = file_ ? ContentTypeTag() : 0;
  const std::pair<const char*, prop_tag> mapped[] = {{"return-path", kTagReturnPath}, {"subject", kTagSubject},
                                                     {"message-id", kTagMessageId},   {"in-reply-to", kTagInReplyTo},
                                                     {"references", kTagReferences},  {"content-type", contentTypeTag}};
  bool haveDeliveryDate = false;
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* rawName = header ? g_mime_header_get_name(header) : nullptr;
    if (!rawName) continue;
    const std::string name = AsciiLower(rawName);
    const char* raw = g_mime_header_get_raw_value(header);
    const std::string unfolded = raw ? TakeGString(g_mime_utils_header_unfold(raw)) : std::string();
    const std::string value = DecodeHeaderText(unfolded);
    bool done = false;
    for (const auto& [key, tag] : mapped) {
      if (name != key) continue;
      if (tag) target->write_prop(tag, CorvaneStringUtilities::UTF8ToWString(value));
      done = true;
    }
    if (done) continue;
    if (name == "date" || name == "delivery-date") {
      long long when = 0;
      if (!DecodeDate(value, when)) {
        ErrorPrintf("ERROR: MIME : Invalid date format : %s\n", value.c_str());
      } else if (name == "date") {
        target->write_prop(kTagClientSubmitTime, when);
        target->write_prop(cvpst::tag_modification_time, when);
        if (!haveDeliveryDate) target->write_prop(kTagDeliveryTime, when);
      } else {
        target->write_prop(kTagDeliveryTime, when);
        haveDeliveryDate = true;
      }
    } else if (name == "priority") {
      target->write_prop(kTagPriority, static_cast<long long>(PriorityValue(value)));
    } else if (name == "importance") {
      target->write_prop(kTagImportance, static_cast<long long>(ImportanceValue(value)));
    } else if (name == "x-mozilla-status") {
      const long status = std::strtol(value.c_str(), nullptr, 16);
      target->write_prop(cvpst::tag_message_flags, static_cast<long long>(status & cvpst::msgflag_read));
    }
  }
  if (list) {
    const std::string text = TakeGString(g_mime_header_list_to_string(list, nullptr));
    if (!text.empty()) target->write_prop(kTagTransportHeaders, LenientUTF8ToWString(text));
  }
  ConvertSenders(object, target);
  ConvertDeliveredTo(object, target);
  ConvertReplyTo(object, target);
  ConvertRecipients(object, target);
  WriteNamedLongProperty(target, 0x8510, kPsetidCommon, 0x4000);
  WriteNamedLongProperty(target, 0x8552, kPsetidCommon, 0x23AD3);
  return true;
}

bool GMimeToPSTMessageConverter::ConvertBodies(MimePartLists& parts, const MessagePtr& target) {
  GMimeObject* plain = parts.plainPart.get();
  GMimeObject* formatted = parts.formattedPart.get();
  if (plain) target->write_prop(kTagBody, LenientUTF8ToWString(GetTextPartAsUTF8(plain, true)));
  std::string html;
  bool rtfLost = false;
  if (formatted) {
    const std::string raw = GetTextPartAsUTF8(formatted, false);
    GMimeContentType* type = g_mime_object_get_content_type(formatted);
    if (g_mime_content_type_is_type(type, "text", "html")) {
      html = raw;
    } else if (g_mime_content_type_is_type(type, "text", "rtf")) {
      if (!ConvertRTFToHTML(raw, html)) {
        html.clear();
        rtfLost = true;
      }
    } else {
      ConvertEnrichedToHTML(raw, html);
    }
    if (!plain) {
      std::string text;
      if (!html.empty() && ConvertHTMLToText(html, text)) target->write_prop(kTagBody, LenientUTF8ToWString(text));
    }
  }
  target->write_prop(kTagInternetCodepage, 65001LL);
  if (!html.empty()) target->write_prop(kTagHtml, std::vector<unsigned char>(html.begin(), html.end()));
  target->write_prop(kTagRtfInSync, 0LL);
  // An RTF body that cannot be shown as HTML, with no plain text beside it, is kept as a file.
  if (rtfLost && !plain) {
    ErrorPrintf("ERROR: MIME : the RTF body could not be converted; it is kept as the attachment body.rtf\n");
    AddAttachment(target, NamedRequest(L"body.rtf", L"text/rtf", GetDecodedContent(formatted)));
  }
  return true;
}

bool GMimeToPSTMessageConverter::ConvertAttachments(MimePartLists& parts, const MessagePtr& target) {
  for (const GMimeObjectRef& part : parts.inlineParts)
    AddMimePartAttachment(target, part.get(), Wide(g_mime_part_get_content_location(GMIME_PART(part.get()))));
  for (const GMimeObjectRef& part : parts.attachmentParts) AddMimePartAttachment(target, part.get(), {});
  bool ok = true;
  for (const GMimeObjectRef& part : parts.embeddedParts) ok = AddEmbeddedMessage(target, part.get()) && ok;
  return ok;
}

bool GMimeToPSTMessageConverter::AddEmbeddedMessage(const MessagePtr& target, GMimeObject* messagePart) {
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(messagePart));
  if (!inner) {
    ErrorPrintf("ERROR: MIME : an attached message part holds no message; it is not converted\n");
    return false;
  }
  MessagePtr embedded;
  try {
    embedded = cvpst::create_embedded_message(target, L"IPM.Note");
  } catch (const std::length_error& e) {
    ErrorPrintf("ERROR: MIME : an attached message is not converted: %s\n", e.what());
    return false;
  }
  ++depth_;
  int result;
  try {
    result = Convert(inner, embedded, false);
  } catch (...) {
    --depth_;
    throw;
  }
  --depth_;
  cvpst::save_message(*embedded);
  // After the message's own save, which writes the attachment node as the message last saw it.
  LabelEmbeddedAttachment(target, DecodedHeaderText(GMIME_OBJECT(inner), "Subject"));
  if (result != kConvertOK) ErrorPrintf("ERROR: MIME : an attached message was converted with problems\n");
  return result == kConvertOK;
}

int ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const MessagePtr& target) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, g_mime_parser_options_get_default());
  g_object_unref(parser);
  g_object_unref(stream);
  GMimeToPSTMessageConverter converter(file);
  const int result = converter.Convert(message, target, true);
  if (message) g_object_unref(message);
  return result;
}

}  // namespace CorvaneMIMEEngineCommon
