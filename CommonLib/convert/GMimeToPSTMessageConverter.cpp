#include "convert/GMimeToPSTMessageConverter.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "convert/AddressParsing.h"
#include "convert/BodyConverters.h"
#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MimeHeaderText.h"
#include "convert/MimeParts.h"
#include "convert/OneOffEntryID.h"
#include "convert/PSTMessageDraft.h"
#include "convert/RecipientsAndAttachments.h"
#include "core/model/ItemCancel.h"
#include "core/text/AsciiCase.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/GObjectPtr.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/OutputNaming.h"
#include "convert/MimeHeaderBounds.h"
#include "core/model/AssetInterfaces.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using MessagePtr = std::shared_ptr<cvpst::message>;

namespace {

// The four properties of one address group (sent-representing, sender, received-by).
struct AddressTags {
  prop_tag entryId, name, addressType, address;
};
constexpr AddressTags kSentRepresenting = {cvpst::pr_sent_representing_entryid, cvpst::pr_sent_representing_name,
                                           cvpst::pr_sent_representing_addrtype,
                                           cvpst::pr_sent_representing_email_address};
constexpr AddressTags kSender = {cvpst::pr_sender_entryid, cvpst::pr_sender_name, cvpst::pr_sender_addrtype,
                                 cvpst::pr_sender_email_address};
constexpr AddressTags kReceivedBy = {cvpst::pr_received_by_entryid, cvpst::pr_received_by_name,
                                     cvpst::pr_received_by_addrtype, cvpst::pr_received_by_email_address};

const std::wstring kSMTP = L"SMTP";

// A value of the draft as the file stores it: text of a PT_UNICODE property as UTF-16LE.
cvpst::prop_value Encoded(prop_tag tag, cvpst::prop_value value) {
  if (auto* text = std::get_if<std::wstring>(&value); text && cvpst::tag_type(tag) == cvpst::prop_type_unicode)
    return cvpst::utf16le_text{cvpst::paged_bytes::from(CorvaneStringUtilities::WStringToUTF16LEBytes(*text))};
  return value;
}

void Set(PSTMessageDraft& target, prop_tag tag, cvpst::prop_value value) {
  target.steps.emplace_back(draft::Property{tag, Encoded(tag, std::move(value))});
}

void SetNamed(PSTMessageDraft& target, cvpst::named_prop name, unsigned short type, cvpst::prop_value value) {
  target.steps.emplace_back(draft::NamedProperty{std::move(name), type, Encoded(type, std::move(value))});
}

const cvpst::named_prop& ContentTypeName() {
  static const cvpst::named_prop name(cvpst::ps_internet_headers, std::wstring(L"content-type"));
  return name;
}

// The four values of an address group as the file stores them, made once: a message without
// a Sender field has the From address as its sender too.
struct AddressGroupValues {
  cvpst::prop_value entryId, name, addressType, address;
};

AddressGroupValues GroupValuesOf(const AddressPair& pair) {
  using CorvaneStringUtilities::WStringToUTF16LEBytes;
  std::vector<unsigned char> name = WStringToUTF16LEBytes(pair.first), type = WStringToUTF16LEBytes(kSMTP),
                             address = WStringToUTF16LEBytes(pair.second);
  std::vector<unsigned char> entryId = BuildOneOffEntryIDFromUTF16(name, type, address);
  auto text = [](std::vector<unsigned char>&& units) {
    return cvpst::prop_value(cvpst::utf16le_text{cvpst::paged_bytes::from(std::move(units))});
  };
  return {std::move(entryId), text(std::move(name)), text(std::move(type)), text(std::move(address))};
}

void WriteAddressGroup(PSTMessageDraft& target, const AddressTags& tags, AddressGroupValues values) {
  Set(target, tags.entryId, std::move(values.entryId));
  Set(target, tags.name, std::move(values.name));
  Set(target, tags.addressType, std::move(values.addressType));
  Set(target, tags.address, std::move(values.address));
}

// The first address of that header, normalised; false when the header is absent or empty. A
// value the address parser cannot split (an address without angle brackets after a name, "Big
// Bug bb@bug.com") is kept: its decoded text is the name and the first address found in it
// the address. A name with no address is kept as the name, and warned: nothing of it is lost.
bool FirstAddressOfHeader(GMimeObject* object, const char* name, AddressPair& pair) {
  GObjectPtr<InternetAddressList> list(AddressListOfFirstHeader(object, name));
  std::vector<AddressPair> pairs = list ? AddressPairsOfList(list.get()) : std::vector<AddressPair>();
  if (!pairs.empty()) {
    pair = pairs.front();
    NormalizeNameAndAddress(pair.first, pair.second, false);
    return true;
  }
  std::string raw;
  if (!FirstHeaderRaw(object, name, raw) || IsOnlyCommentsAndBlanks(raw)) return false;
  pair.first = DecodeHeaderTextWide(raw);
  const std::vector<std::wstring> found = ExtractEmailAddresses(pair.first);
  // Empty groups ("undisclosed-recipients:;") name nobody: no address to keep, nothing lost. A
  // group whose members the parser could not split still holds its address, kept below.
  if (list && internet_address_list_length(list.get()) > 0 && found.empty()) return false;
  pair.second = found.empty() ? std::wstring() : found.front();
  // "MAILER DAEMON <>": the name is what stands before the empty brackets, and the address
  // stays empty rather than taking the name's text.
  const size_t open = pair.first.rfind(L'<');
  if (found.empty() && open != std::wstring::npos && pair.first.find_first_not_of(L" \t\r\n", open + 1) != std::wstring::npos &&
      pair.first[pair.first.find_first_not_of(L" \t\r\n", open + 1)] == L'>') {
    std::wstring shown = pair.first.substr(0, open);
    std::wstring none;
    NormalizeNameAndAddress(shown, none, false);
    if (shown != L"-") {
      pair = {shown, std::wstring()};
      ErrorPrintf("WARNING: MIME : the %s field holds a name without an address: %s\n", name,
                  CorvaneStringUtilities::WStringToUTF8(shown).c_str());
      return true;
    }
  }
  NormalizeNameAndAddress(pair.first, pair.second, false);
  if (pair.first == L"-") return false;  // an empty field: nothing to keep
  if (found.empty()) {
    ErrorPrintf("WARNING: MIME : the %s field holds a name without an address: %s\n", name,
                CorvaneStringUtilities::WStringToUTF8(pair.first).c_str());
  }
  return true;
}

void ConvertSenders(GMimeObject* object, PSTMessageDraft& target) {
  AddressPair from;
  const bool haveFrom = FirstAddressOfHeader(object, "From", from);
  AddressGroupValues fromValues;
  if (haveFrom) {
    fromValues = GroupValuesOf(from);
    WriteAddressGroup(target, kSentRepresenting, fromValues);
  }
  AddressPair sender;
  if (FirstAddressOfHeader(object, "Sender", sender))
    WriteAddressGroup(target, kSender, GroupValuesOf(sender));
  else if (haveFrom) WriteAddressGroup(target, kSender, std::move(fromValues));
}

void ConvertDeliveredTo(GMimeObject* object, PSTMessageDraft& target) {
  AddressPair to;
  if (FirstAddressOfHeader(object, "Delivered-To", to)) WriteAddressGroup(target, kReceivedBy, GroupValuesOf(to));
}

void ConvertReplyTo(GMimeObject* object, PSTMessageDraft& target) {
  GObjectPtr<InternetAddressList> list(AddressListOfFirstHeader(object, "Reply-To"));
  if (!list) return;
  std::wstring names, addresses;
  std::vector<std::vector<unsigned char>> ids;
  for (AddressPair pair : AddressPairsOfList(list.get())) {
    NormalizeNameAndAddress(pair.first, pair.second, false);
    if (!names.empty()) names += L";";
    names += pair.first;
    if (!addresses.empty()) addresses += L";";
    addresses += pair.second;
    ids.push_back(BuildOneOffEntryID(pair.first, kSMTP, pair.second));
  }
  if (!names.empty()) Set(target, cvpst::pr_reply_recipient_names, names);
  if (!addresses.empty()) Set(target, cvpst::pr_reply_recipient_addresses, addresses);
  Set(target, cvpst::pr_reply_recipient_entries, BuildFlatEntryList(ids));
}

// False when text of a To, Cc or Bcc field could not be read as addresses: that text is kept
// as a recipient's display name, and the error stream names it.
bool ConvertRecipients(GMimeObject* object, PSTMessageDraft& target) {
  if (!GMIME_IS_MESSAGE(object)) return true;
  // The raw fields, not GMime's decoded lists: those lose text of consecutive encoded words,
  // and GMime splits at ',' only.
  const std::pair<const char*, prop_tag> lists[] = {{"To", cvpst::pr_display_to}, {"Cc", cvpst::pr_display_cc}, {"Bcc", cvpst::pr_display_bcc}};
  int type = 1;
  bool read = true;
  for (const auto& [name, tag] : lists) {
    std::vector<std::wstring> unread;
    std::wstring display;
    for (AddressPair pair : RecipientPairsOfHeaders(object, name, unread)) {
      NormalizeNameAndAddress(pair.first, pair.second, false);
      // A phrase of several words with no address ("Mary Smith") is a name: it is kept as the
      // display name with no address, and warned. Nothing of it is lost, so the message counts
      // as read whole. One word stays an address without a domain ("postmaster"), as lenient
      // reading allows.
      if (pair.second == pair.first && pair.second.find(L'@') == std::wstring::npos &&
          pair.second.find_first_of(L" \t") != std::wstring::npos) {
        pair.second.clear();
        ErrorPrintf("WARNING: MIME : the %s field holds a name without an address: %s\n", name,
                    CorvaneStringUtilities::WStringToUTF8(pair.first).c_str());
      }
      if (!display.empty()) display += L"; ";
      display += pair.first;
      target.steps.emplace_back(MakeRecipientRow(pair.first, type, pair.second, L"SMTP"));
    }
    ++type;
    if (!display.empty()) Set(target, tag, display);
    for (const std::wstring& text : unread) {
      ErrorPrintf("ERROR: MIME : the %s field holds text that is no address: %s\n", name,
                  CorvaneStringUtilities::WStringToUTF8(text).c_str());
      read = false;
    }
  }
  return read;
}

// The header block with every 8-bit byte inside a "Q" encoded word written as "=XX", which
// means the same byte (RFC 2047 section 4.2). Stored as UTF-16, such a raw byte (an old mail
// program's habit: "=?iso-8859-1?Q?Fr\xF6sche?=") would be widened to a character and come
// back out as UTF-8 bytes the word's charset reads otherwise.
std::string WithQWordBytesEscaped(std::string text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 2)) {
    const size_t charsetEnd = text.find('?', at + 2);
    if (charsetEnd == std::string::npos || charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?' ||
        (text[charsetEnd + 1] != 'Q' && text[charsetEnd + 1] != 'q') ||
        text.find_first_of(" \t\r\n", at) < charsetEnd)
      continue;
    const size_t wordEnd = text.find("?=", charsetEnd + 3);
    if (wordEnd == std::string::npos || text.find_first_of("\r\n", charsetEnd) < wordEnd) continue;
    bool raw = false;
    for (size_t i = charsetEnd + 3; i < wordEnd && !raw; ++i) raw = static_cast<unsigned char>(text[i]) >= 0x80;
    if (!raw) continue;
    out.append(text, done, charsetEnd + 3 - done);
    for (size_t i = charsetEnd + 3; i < wordEnd; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    done = wordEnd;
    at = wordEnd;
  }
  if (done == 0) return text;
  out.append(text, done, std::string::npos);
  return out;
}

int PriorityValue(const std::string& value) {
  if (EqualsIgnoreCase(value.c_str(), "urgent")) return 1;
  if (EqualsIgnoreCase(value.c_str(), "non-urgent")) return -1;
  return 0;
}

int ImportanceValue(const std::string& value) {
  if (EqualsIgnoreCase(value.c_str(), "high")) return 2;
  if (EqualsIgnoreCase(value.c_str(), "low")) return 0;
  return 1;
}

std::string MimeTypeOf(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type ? TakeGString(g_mime_content_type_get_mime_type(type)) : std::string();
}

// The MIME tag of a part: its type alone, as attachments of real PSTs hold it. A reference to a
// body kept elsewhere (message/external-body) is nothing without its parameters (access-type,
// site, name, URL, expiration, ...) and has no property of its own for them: its tag holds the
// first Content-Type field's value whole, unfolded, which every reader writes back as it stands.
std::string MimeTagOf(GMimeObject* part) {
  std::string type = MimeTypeOf(part);
  std::string raw;
  if (!EqualsIgnoreCase(type, "message/external-body") || !FirstHeaderRaw(part, "Content-Type", raw)) return type;
  const size_t semicolon = raw.find(';');
  if (semicolon == std::string::npos) return type;
  std::string parameters;
  for (size_t i = semicolon; i < raw.size(); ++i)
    if (raw[i] != '\r' && raw[i] != '\n') parameters += raw[i];
  while (!parameters.empty() && (parameters.back() == ' ' || parameters.back() == '\t')) parameters.pop_back();
  return type + parameters;
}

// A part as the log names it: its type and its file name, escaped, since the name comes from
// the message and may hold line breaks.
std::string PartLabel(GMimeObject* part, const std::wstring& fileName) {
  std::string label = MimeTypeOf(part);
  if (!fileName.empty()) label += " \"" + CorvaneStringUtilities::WStringToUTF8(fileName) + "\"";
  return EscapeControlCharactersUTF8(label);
}

void AddAttachmentStep(PSTMessageDraft& target, AttachmentRequest request) {
  draft::Attachment step{std::move(request)};
  // Data that goes to a subnode of its own is cut into its blocks' pages here, on the job's
  // thread, not copied into blocks by the writer.
  if (step.request.data.size() >= cvpst::heap_max_alloc_size) {
    step.pages = cvpst::paged_bytes::from(std::move(step.request.data));
    std::vector<unsigned char>().swap(step.request.data);
    // A value of one page is the decoded vector itself: its spare room would stay in the block
    // until the commit.
    if (step.pages.pages.size() == 1) step.pages.pages.front().shrink_to_fit();
  }
  target.steps.emplace_back(std::move(step));
}

// False when the part's base64 was cut short (its bytes are kept) or is plainly no base64 (kept as it
// is): the error stream says which.
bool AddMimePartAttachment(PSTMessageDraft& target, GMimeObject* part, const std::wstring& contentLocation) {
  AttachmentRequest request;
  request.fileName = PartFileName(part);
  request.contentLocation = contentLocation;
  request.contentId = LenientUTF8ToWString(g_mime_object_get_content_id(part));
  request.longFileName = request.fileName;
  request.displayName = request.fileName;
  request.mimeTag = LenientUTF8ToWString(MimeTagOf(part));
  // A name in a charset nothing knows stays as written (its encoded words), named as a
  // subject's is.
  bool unknownName = false;
  if (request.fileName.find(L"=?") != std::wstring::npos)
    DecodeHeaderText(CorvaneStringUtilities::WStringToUTF8(request.fileName), &unknownName);
  if (unknownName)
    ErrorPrintf("ERROR: MIME : the name of the part %s has an encoded word in a charset nothing knows; it was kept "
                "as written\n",
                PartLabel(part, request.fileName).c_str());
  // The MIME tag is the bare type, as Outlook's own PSTs hold it; a text part's charset goes into
  // its own property, which our reader writes back. readpst writes the tag as it stands and reads
  // no charset property (nor does pffexport, which writes the bytes alone): a charset in the tag
  // would reach it, but would depart from the bare type Outlook keeps there.
  if (GMimeContentType* type = g_mime_object_get_content_type(part);
      type && g_mime_content_type_is_type(type, "text", "*"))
    if (const char* charset = g_mime_content_type_get_parameter(type, "charset"))
      request.charset = LenientUTF8ToWString(charset);
  bool cut = false, notBase64 = false, footer = false;
  // One answer whatever the source kept: text lines end in CR LF, as they were mailed.
  request.data = GetDecodedContent(part, &cut, true, &notBase64, &footer);
  if (footer)
    ErrorPrintf("ERROR: MIME : the base64 of the part %s is followed by lines that are not base64 (a footer); "
                "they were left out\n",
                PartLabel(part, request.fileName).c_str());
  if (notBase64) {
    ErrorPrintf("ERROR: MIME : the part %s is said to be base64 and is not; it was kept as it is\n",
                PartLabel(part, request.fileName).c_str());
    AddAttachmentStep(target, std::move(request));
    return false;
  }
  if (cut) {
    ErrorPrintf("ERROR: MIME : the base64 text of the part %s is cut short; the bytes it holds were kept\n",
                PartLabel(part, request.fileName).c_str());
  }
  AddAttachmentStep(target, std::move(request));
  return !cut && !footer && !unknownName;
}

// Thrown up from an embedded message whose draft stopped on an exception, which that draft
// keeps: the drafts around it end where they are.
struct DraftStopped {};

}  // namespace

// ---- the draft --------------------------------------------------------------------------

struct GMimeToPSTMessageConverter::Drafting {
  // Nesting depth of the draft being filled, and whether named properties are drafted.
  int depth;
  bool named;
  // The run's, when the draft is made on a read-ahead worker: looked at before each attached
  // message, as the opens of a PST source's embedded messages do.
  const std::shared_ptr<ICancelable>* cancel = nullptr;
  // A header value the message is written without (an unreadable date, a sender without an
  // address): the conversion answers ConvertResult::kWithProblems.
  bool headerLost = false;

  ConvertResult Convert(GMimeMessage* message, PSTMessageDraft& target) {
    const ConvertResult result = ConvertKind(message, target);
    return result == ConvertResult::kOK && headerLost ? ConvertResult::kWithProblems : result;
  }

  ConvertResult ConvertKind(GMimeMessage* message, PSTMessageDraft& target) {
    switch (GetSecurityKind(message)) {
      case kSecurityPKCS7: return ConvertPKCS7Mime(message, target);
      case kSecuritySigned: return ConvertMultipartSigned(message, target);
      default: {
        MimePartLists lists;
        g_mime_message_foreach(message, ClassifyMimePart, &lists);
        ConvertHeaders(GMIME_OBJECT(message), target);
        bool ok = ConvertBodies(lists, target);
        ok = ConvertAttachments(lists, target) && ok;
        // Only a signed top level is kept whole (above); one nested in the message is written
        // as its parts, and whoever checks the signature must hear why it fails.
        if (lists.nestedSignedPart) {
          ErrorPrintf("ERROR: MIME : a signed part inside the message is written as its parts; "
                      "its signature no longer covers them\n");
          ok = false;
        }
        return ok ? ConvertResult::kOK : ConvertResult::kWithProblems;
      }
    }
  }

  static int GetSecurityKind(GMimeMessage* message) {
    GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
    GMimeContentType* type = top ? g_mime_object_get_content_type(top) : nullptr;
    if (!type) return kSecurityPlain;
    if (g_mime_content_type_is_type(type, "multipart", "signed")) return kSecuritySigned;
    if (g_mime_content_type_is_type(type, "application", "pkcs7-mime") ||
        g_mime_content_type_is_type(type, "application", "x-pkcs7-mime"))
      return kSecurityPKCS7;
    return kSecurityPlain;
  }

  ConvertResult ConvertMultipartSigned(GMimeMessage* message, PSTMessageDraft& target) {
    Set(target, cvpst::pr_message_class, std::wstring(L"IPM.Note.SMIME.MultipartSigned"));
    ConvertHeaders(GMIME_OBJECT(message), target);
    // The signed entity with its Content-Type line as its only header, in CRLF lines.
    std::vector<unsigned char> entity = GetEntityWithContentTypeCRLF(g_mime_message_get_mime_part(message));
    AddAttachmentStep(target, NamedAttachmentRequest(L"SMIME.p7m", L"multipart/signed", std::move(entity)));
    return ConvertResult::kOK;
  }

  ConvertResult ConvertPKCS7Mime(GMimeMessage* message, PSTMessageDraft& target) {
    Set(target, cvpst::pr_message_class, std::wstring(L"IPM.Note.SMIME"));
    ConvertHeaders(GMIME_OBJECT(message), target);
    GMimeObject* top = g_mime_message_get_mime_part(message);
    std::string contentType;
    FirstHeaderValue(top, "Content-Type", contentType);
    if (named) SetNamed(target, ContentTypeName(), cvpst::prop_type_unicode, LenientUTF8ToWString(contentType));
    std::wstring name = L"smime.p7m";
    if (GMIME_IS_PART(top))
      if (std::wstring own = PartFileName(top); !own.empty()) name = std::move(own);
    AddAttachmentStep(target, NamedAttachmentRequest(name, LenientUTF8ToWString(contentType.substr(0, contentType.find(';'))),
                                                     GetDecodedContent(top)));
    return ConvertResult::kOK;
  }

  // The header table, senders, delivered-to, reply-to, recipients and the two PSETID_Common values.
  void ConvertHeaders(GMimeObject* object, PSTMessageDraft& target) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    // The file learns the name here, whether or not the message has the header.
    if (named) target.steps.emplace_back(draft::Name{ContentTypeName()});
    // 0 stands for the named "content-type" property.
    const std::pair<const char*, prop_tag> mapped[] = {{"return-path", cvpst::pr_original_message_id}, {"subject", cvpst::pr_subject},
                                                       {"message-id", cvpst::pr_internet_message_id},   {"in-reply-to", cvpst::pr_in_reply_to_id},
                                                       {"references", cvpst::pr_internet_references},  {"content-type", 0}};
    bool haveDeliveryDate = false;
    // A field given twice is read from its first (as the log, the separator and file names read
    // it): one message has one subject, date and id everywhere.
    std::vector<std::string> seen;
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* rawName = header ? g_mime_header_get_name(header) : nullptr;
      if (!rawName) continue;
      const std::string name = AsciiLower(rawName);
      if (name == "from" || name == "sender" || name == "to" || name == "cc" || name == "bcc" || name == "reply-to") {
        // The names of senders and recipients are read elsewhere; an encoded word among them in
        // a charset nothing knows stays as written there, and is named as a subject's is.
        const char* raw = g_mime_header_get_raw_value(header);
        bool unknownCharset = false;
        if (raw && std::strstr(raw, "=?")) DecodeHeaderText(TakeGString(g_mime_utils_header_unfold(raw)), &unknownCharset);
        if (unknownCharset) {
          ErrorPrintf("ERROR: MIME : the %s field has an encoded word in a charset nothing knows; it was kept as "
                      "written\n", rawName);
          headerLost = true;
        }
      }
      // Only the fields read below are decoded; the others reach the file in the header text.
      if (std::none_of(std::begin(mapped), std::end(mapped), [&name](const auto& entry) { return name == entry.first; }) &&
          name != "date" && name != "delivery-date" && name != "priority" && name != "importance" &&
          name != "x-mozilla-status")
        continue;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      const char* raw = g_mime_header_get_raw_value(header);
      const std::string unfolded = raw ? TakeGString(g_mime_utils_header_unfold(raw)) : std::string();
      bool unknownCharset = false;
      const std::string value = DecodeHeaderText(unfolded, &unknownCharset);
      if (unknownCharset) {
        // As a body in such a charset: kept, and the item says so.
        ErrorPrintf("ERROR: MIME : the %s field has an encoded word in a charset nothing knows; it was kept as "
                    "written\n", rawName);
        headerLost = true;
      }
      bool done = false;
      for (const auto& [key, tag] : mapped) {
        if (name != key) continue;
        if (tag) Set(target, tag, CorvaneStringUtilities::UTF8ToWString(value));
        else if (named) SetNamed(target, ContentTypeName(), cvpst::prop_type_unicode, CorvaneStringUtilities::UTF8ToWString(value));
        done = true;
      }
      if (done) continue;
      if (name == "date" || name == "delivery-date") {
        std::int64_t seconds = 0;
        // An empty field is no date at all: the message is written without one, and whole.
        if (value.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        const bool read = DecodeDateValue(value, seconds);
        const long long when = seconds;
        if (!read) {
          // The message is written without that time: the item is a warning.
          ErrorPrintf("ERROR: MIME : Invalid date format : %s\n", value.c_str());
          headerLost = true;
        } else if (name == "date") {
          Set(target, cvpst::pr_client_submit_time, when);
          Set(target, cvpst::pr_last_modification_time, when);
          if (!haveDeliveryDate) Set(target, cvpst::pr_message_delivery_time, when);
        } else {
          Set(target, cvpst::pr_message_delivery_time, when);
          haveDeliveryDate = true;
        }
      } else if (name == "priority") {
        Set(target, cvpst::pr_priority, static_cast<long long>(PriorityValue(value)));
      } else if (name == "importance") {
        Set(target, cvpst::pr_importance, static_cast<long long>(ImportanceValue(value)));
      } else if (name == "x-mozilla-status") {
        const long status = std::strtol(value.c_str(), nullptr, 16);
        Set(target, cvpst::pr_message_flags, static_cast<long long>(status & cvpst::msgflag_read));
      }
    }
    if (list) {
      // With the message's own Content-Type as it was mailed, which tells a reader of the file
      // the message's type where the parts alone do not (a report).
      const std::string text = WithQWordBytesEscaped(
          GMIME_IS_MESSAGE(object) ? MessageHeaderBlockText(GMIME_MESSAGE(object)) : HeaderBlockText(list));
      if (!text.empty()) Set(target, cvpst::pr_transport_message_headers, LenientUTF8ToUTF16LE(text));
    }
    ConvertSenders(object, target);
    ConvertDeliveredTo(object, target);
    ConvertReplyTo(object, target);
    if (!ConvertRecipients(object, target)) headerLost = true;
    if (named) {
      SetNamed(target, cvpst::named_prop(cvpst::psetid_common, cvpst::lid_side_effects), cvpst::prop_type_long, 0x4000LL);
      SetNamed(target, cvpst::named_prop(cvpst::psetid_common, cvpst::lid_current_version), cvpst::prop_type_long, 0x23AD3LL);
    }
  }

  // Bodies of the message; a formatted body kept only as an attachment is named on the error
  // stream. False when a body's charset is one nothing knows (read as windows-1252), a body
  // holds a NUL (written as U+FFFD) or its base64 is cut short (its whole bytes kept): each is
  // named.
  bool ConvertBodies(MimePartLists& parts, PSTMessageDraft& target) {
    TextPartNotes notes;
    GMimeObject* plain = parts.plainPart.get();
    GMimeObject* formatted = parts.formattedPart.get();
    // Never the whole UTF-8 text beside its UTF-16 pages where the stored bytes are the text;
    // the write frees the pages as it goes.
    if (plain) {
      cvpst::utf16le_text body;
      GetTextPartAsUTF16LE(plain, true, body, &notes);
      Set(target, cvpst::pr_body, std::move(body));
    }
    std::string html;
    bool rtfLost = false;
    if (formatted) {
      GMimeContentType* type = g_mime_object_get_content_type(formatted);
      // HTML lines end in CR LF as they were mailed, whether the source kept CR LF or not (the
      // plain body is made so above); the other kinds are read by converters.
      std::string raw = GetTextPartAsUTF8(formatted, g_mime_content_type_is_type(type, "text", "html"), &notes);
      // A NUL would end the text for readers that take it as a C string. One pass: a body of
      // many NULs (UTF-16 labelled as 8-bit) must not cost a move of the rest for each.
      if (raw.find('\0') != std::string::npos) {
        std::string clean;
        clean.reserve(raw.size() + raw.size() / 8);
        for (char c : raw) {
          if (c == '\0')
            clean += "\xEF\xBF\xBD";
          else
            clean += c;
        }
        raw = std::move(clean);
        notes.nulReplaced = true;
      }
      if (g_mime_content_type_is_type(type, "text", "html")) {
        html = std::move(raw);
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
        if (!html.empty() && ConvertHTMLToText(html, text)) Set(target, cvpst::pr_body, LenientUTF8ToUTF16LE(text));
      }
    }
    Set(target, cvpst::pr_internet_cpid, 65001LL);
    if (!html.empty()) Set(target, cvpst::pr_html, std::vector<unsigned char>(html.begin(), html.end()));
    Set(target, cvpst::pr_rtf_in_sync, 0LL);
    // An RTF body that cannot be shown as HTML, with no plain text beside it, is kept as a file.
    if (rtfLost && !plain) {
      ErrorPrintf("ERROR: MIME : the RTF body could not be converted; it is kept as the attachment body.rtf\n");
      AddAttachmentStep(target, NamedAttachmentRequest(L"body.rtf", L"text/rtf", GetDecodedContent(formatted, nullptr, true)));
    }
    if (notes.unknownCharset)
      ErrorPrintf("ERROR: MIME : the text's charset is unknown; it was read as windows-1252\n");
    if (notes.nulReplaced) ErrorPrintf("ERROR: MIME : the text holds NUL bytes; each was written as U+FFFD\n");
    if (notes.base64Cut)
      ErrorPrintf("ERROR: MIME : the base64 text of the body is cut short; the bytes it holds were kept\n");
    if (notes.notBase64)
      ErrorPrintf("ERROR: MIME : the body is said to be base64 and is not; it was kept as it is\n");
    if (notes.base64Footer)
      ErrorPrintf("ERROR: MIME : the body's base64 is followed by lines that are not base64 (a footer); they "
                  "were left out\n");
    return !notes.unknownCharset && !notes.nulReplaced && !notes.base64Cut && !notes.notBase64 && !notes.base64Footer;
  }

  // Inline parts, attachment parts, then embedded messages; false when one could not be converted.
  bool ConvertAttachments(MimePartLists& parts, PSTMessageDraft& target) {
    bool ok = true;
    for (const GMimeObjectRef& part : parts.inlineParts)
      ok = AddMimePartAttachment(target, part.get(),
                                 LenientUTF8ToWString(g_mime_part_get_content_location(GMIME_PART(part.get())))) &&
           ok;
    for (const GMimeObjectRef& part : parts.attachmentParts) ok = AddMimePartAttachment(target, part.get(), {}) && ok;
    for (const GMimeObjectRef& part : parts.embeddedParts) ok = AddEmbeddedMessage(target, part.get()) && ok;
    return ok;
  }

  bool AddEmbeddedMessage(PSTMessageDraft& target, GMimeObject* messagePart) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(messagePart));
    if (!inner) {
      // Named by its type and file name: the message may hold several such parts.
      ErrorPrintf("ERROR: MIME : the attached message part %s holds no message; it is not converted\n",
                  PartLabel(messagePart, PartFileName(messagePart)).c_str());
      return false;
    }
    if (depth >= cvpst::max_message_depth) {
      ErrorPrintf("ERROR: MIME : an attached message is not converted: %s\n", "embedded messages nested too deep");
      return false;
    }
    if (cancel && *cancel && (*cancel)->IsCanceled()) throw RunCanceled();
    auto embedded = std::make_unique<PSTMessageDraft>();
    PSTMessageDraft& draft = *embedded;
    draft.depth = depth + 1;
    draft.named = named;
    target.steps.emplace_back(draft::EmbeddedMessage{std::move(embedded), {}});
    auto& step = std::get<draft::EmbeddedMessage>(target.steps.back());
    Drafting nested{depth + 1, named, cancel};
    try {
      draft.result = nested.Convert(inner, draft);
    } catch (const DraftStopped&) {
      throw;
    } catch (...) {
      draft.failure = std::current_exception();
      throw DraftStopped();
    }
    step.subject = DecodedHeaderText(GMIME_OBJECT(inner), "Subject");
    if (draft.result != ConvertResult::kOK) ErrorPrintf("ERROR: MIME : an attached message was converted with problems\n");
    return draft.result == ConvertResult::kOK;
  }
};

// ---- the converter ----------------------------------------------------------------------

PSTMessageDraft GMimeToPSTMessageConverter::Draft(GMimeMessage* message, int depth, bool named,
                                                  const std::shared_ptr<ICancelable>& cancel) {
  PSTMessageDraft draft;
  draft.depth = depth;
  draft.named = named;
  if (!message) {
    draft.result = ConvertResult::kNoMessage;
    return draft;
  }
  ErrorTextCapture capture;
  try {
    Drafting drafting{depth, named, &cancel};
    draft.result = drafting.Convert(message, draft);
  } catch (const DraftStopped&) {
    // nothing lost: the embedded draft that stopped keeps its exception; the writer rethrows it.
  } catch (...) {
    draft.failure = std::current_exception();
  }
  draft.errors = capture.Take();
  return draft;
}

ConvertResult GMimeToPSTMessageConverter::Convert(GMimeMessage* message, const MessagePtr& target) {
  if (!message || !target) return ConvertResult::kNoMessage;
  // Made here, on the writer's thread: the run's stop reaches it at each attached message, as it
  // reaches a draft made ahead on a worker.
  return WritePSTMessageDraft(Draft(message, target->get_depth(), file_ != nullptr, ItemWriteCancel()), file_, target);
}

ConvertResult GMimeToPSTMessageConverter::ConvertFromDraft(const std::function<GMimeMessage*()>& message,
                                                           PSTMessageDraft&& ahead, const MessagePtr& target) {
  if (!target) return ConvertResult::kNoMessage;
  if (ahead.depth == target->get_depth() && ahead.named == (file_ != nullptr))
    return WritePSTMessageDraft(std::move(ahead), file_, target);
  return Convert(message ? message() : nullptr, target);
}

ConvertResult ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const MessagePtr& target) {
  GObjectPtr<GMimeMessage> message;
  bool headerCut = false;
  bool headerRepaired = false;
  {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    // A header beyond bounds is damage: the parser is given the message without it.
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), headerCut, headerRepaired));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
    message.reset(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }
  GMimeToPSTMessageConverter converter(file);
  const ConvertResult result = converter.Convert(message.get(), target);
  if (headerRepaired && (result == ConvertResult::kOK || result == ConvertResult::kWithProblems)) {
    ErrorPrintf("%s", kLenientHeaderError);
    if (!headerCut) return ConvertResult::kWithProblems;
  }
  if (!headerCut || (result != ConvertResult::kOK && result != ConvertResult::kWithProblems)) return result;
  ErrorPrintf("ERROR: MIME : the message's header is damaged: header lines longer than 1 MB, or after its first "
              "4 MB, were left out\n");
  return ConvertResult::kWithProblems;
}

}  // namespace CorvaneMIMEEngineCommon
