#include "convert/GMimeToPSTMessageConverter.h"

#include <gmime/gmime.h>

#include <cstdlib>
#include <stdexcept>

#include "convert/AddressParsing.h"
#include "convert/BodyConverters.h"
#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MimeHeaderText.h"
#include "convert/MimeParts.h"
#include "convert/OneOffEntryID.h"
#include "convert/RecipientsAndAttachments.h"
#include "core/text/AsciiCase.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/GObjectPtr.h"
#include "core/text/MimeHeaderBounds.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/messaging/messaging.h"
#include "pst/ltp/messaging/nameid.h"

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
  if (!names.empty()) target->write_prop(cvpst::pr_reply_recipient_names, names);
  if (!addresses.empty()) target->write_prop(cvpst::pr_reply_recipient_addresses, addresses);
  target->write_prop(cvpst::pr_reply_recipient_entries, BuildFlatEntryList(ids));
}

void ConvertRecipients(GMimeObject* object, const MessagePtr& target) {
  if (!GMIME_IS_MESSAGE(object)) return;
  // The raw fields, not GMime's decoded lists: those lose text of consecutive encoded words.
  const std::pair<const char*, prop_tag> lists[] = {{"To", cvpst::pr_display_to}, {"Cc", cvpst::pr_display_cc}, {"Bcc", cvpst::pr_display_bcc}};
  int type = 1;
  for (const auto& [name, tag] : lists) {
    GObjectPtr<InternetAddressList> list(AddressListOfHeaders(object, name));
    const std::wstring display = AddRecipientList(target, list.get(), type++);
    if (!display.empty()) target->write_prop(tag, display);
  }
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

bool DecodeDate(const std::string& value, long long& unixTime) {
  GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
  if (!date) return false;
  unixTime = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return true;
}

std::string MimeTypeOf(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type ? TakeGString(g_mime_content_type_get_mime_type(type)) : std::string();
}

void AddMimePartAttachment(const MessagePtr& target, GMimeObject* part, const std::wstring& contentLocation) {
  AttachmentRequest request;
  request.fileName = PartFileName(part);
  request.contentLocation = contentLocation;
  request.contentId = LenientUTF8ToWString(g_mime_object_get_content_id(part));
  request.longFileName = request.fileName;
  request.displayName = request.fileName;
  request.mimeTag = LenientUTF8ToWString(MimeTypeOf(part));
  request.data = GetDecodedContent(part);
  AddAttachment(target, request);
}

}  // namespace

// ---- the converter ----------------------------------------------------------------------

unsigned short GMimeToPSTMessageConverter::ResolveNamedId(bool byName, unsigned int lid, const std::wstring& name,
                                                          const cvpst::guid& g) {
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
  return cvpst::make_prop_tag(ResolveNamedId(true, 0, L"content-type", cvpst::ps_internet_headers),
                              cvpst::prop_type_unicode);
}

void GMimeToPSTMessageConverter::WriteNamedLongProperty(const MessagePtr& target, unsigned int lid,
                                                        const cvpst::guid& guid, unsigned int value) {
  if (!file_) return;
  const prop_tag tag = cvpst::make_prop_tag(ResolveNamedId(false, lid, {}, guid), cvpst::prop_type_long);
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
  target->write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Note.SMIME.MultipartSigned"));
  ConvertHeaders(GMIME_OBJECT(message), target);
  // The signed entity with its Content-Type line as its only header, in CRLF lines.
  std::vector<unsigned char> entity = GetEntityWithContentTypeCRLF(g_mime_message_get_mime_part(message));
  AddAttachment(target, NamedAttachmentRequest(L"SMIME.p7m", L"multipart/signed", std::move(entity)));
  return kConvertOK;
}

int GMimeToPSTMessageConverter::ConvertPKCS7Mime(GMimeMessage* message, const MessagePtr& target) {
  target->write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Note.SMIME"));
  ConvertHeaders(GMIME_OBJECT(message), target);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  std::string contentType;
  FirstHeaderValue(top, "Content-Type", contentType);
  if (file_) target->write_prop(ContentTypeTag(), LenientUTF8ToWString(contentType));
  std::wstring name = L"smime.p7m";
  if (GMIME_IS_PART(top))
    if (std::wstring own = PartFileName(top); !own.empty()) name = std::move(own);
  AddAttachment(target, NamedAttachmentRequest(name, LenientUTF8ToWString(contentType.substr(0, contentType.find(';'))),
                                               GetDecodedContent(top)));
  return kConvertOK;
}

bool GMimeToPSTMessageConverter::ConvertHeaders(GMimeObject* object, const MessagePtr& target) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const prop_tag contentTypeTag = file_ ? ContentTypeTag() : 0;
  const std::pair<const char*, prop_tag> mapped[] = {{"return-path", cvpst::pr_original_message_id}, {"subject", cvpst::pr_subject},
                                                     {"message-id", cvpst::pr_internet_message_id},   {"in-reply-to", cvpst::pr_in_reply_to_id},
                                                     {"references", cvpst::pr_internet_references},  {"content-type", contentTypeTag}};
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
        target->write_prop(cvpst::pr_client_submit_time, when);
        target->write_prop(cvpst::pr_last_modification_time, when);
        if (!haveDeliveryDate) target->write_prop(cvpst::pr_message_delivery_time, when);
      } else {
        target->write_prop(cvpst::pr_message_delivery_time, when);
        haveDeliveryDate = true;
      }
    } else if (name == "priority") {
      target->write_prop(cvpst::pr_priority, static_cast<long long>(PriorityValue(value)));
    } else if (name == "importance") {
      target->write_prop(cvpst::pr_importance, static_cast<long long>(ImportanceValue(value)));
    } else if (name == "x-mozilla-status") {
      const long status = std::strtol(value.c_str(), nullptr, 16);
      target->write_prop(cvpst::pr_message_flags, static_cast<long long>(status & cvpst::msgflag_read));
    }
  }
  if (list) {
    const std::string text = TakeGString(g_mime_header_list_to_string(list, nullptr));
    if (!text.empty()) target->write_prop(cvpst::pr_transport_message_headers, LenientUTF8ToWString(text));
  }
  ConvertSenders(object, target);
  ConvertDeliveredTo(object, target);
  ConvertReplyTo(object, target);
  ConvertRecipients(object, target);
  WriteNamedLongProperty(target, cvpst::lid_side_effects, cvpst::psetid_common, 0x4000);
  WriteNamedLongProperty(target, cvpst::lid_current_version, cvpst::psetid_common, 0x23AD3);
  return true;
}

bool GMimeToPSTMessageConverter::ConvertBodies(MimePartLists& parts, const MessagePtr& target) {
  GMimeObject* plain = parts.plainPart.get();
  GMimeObject* formatted = parts.formattedPart.get();
  if (plain) target->write_prop(cvpst::pr_body, LenientUTF8ToWString(GetTextPartAsUTF8(plain, true)));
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
      if (!html.empty() && ConvertHTMLToText(html, text)) target->write_prop(cvpst::pr_body, LenientUTF8ToWString(text));
    }
  }
  target->write_prop(cvpst::pr_internet_cpid, 65001LL);
  if (!html.empty()) target->write_prop(cvpst::pr_html, std::vector<unsigned char>(html.begin(), html.end()));
  target->write_prop(cvpst::pr_rtf_in_sync, 0LL);
  // An RTF body that cannot be shown as HTML, with no plain text beside it, is kept as a file.
  if (rtfLost && !plain) {
    ErrorPrintf("ERROR: MIME : the RTF body could not be converted; it is kept as the attachment body.rtf\n");
    AddAttachment(target, NamedAttachmentRequest(L"body.rtf", L"text/rtf", GetDecodedContent(formatted)));
  }
  return true;
}

bool GMimeToPSTMessageConverter::ConvertAttachments(MimePartLists& parts, const MessagePtr& target) {
  for (const GMimeObjectRef& part : parts.inlineParts)
    AddMimePartAttachment(target, part.get(), LenientUTF8ToWString(g_mime_part_get_content_location(GMIME_PART(part.get()))));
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
  GObjectPtr<GMimeMessage> message;
  bool headerCut = false;
  {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    // A header beyond bounds is damage: the parser is given the message without it.
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), headerCut));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
    message.reset(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }
  GMimeToPSTMessageConverter converter(file);
  const int result = converter.Convert(message.get(), target, true);
  if (!headerCut || result != kConvertOK) return result;
  ErrorPrintf("ERROR: MIME : the message's header is damaged: header lines longer than 1 MB, or after its first "
              "4 MB, were left out\n");
  return kConvertWithProblems;
}

}  // namespace CorvaneMIMEEngineCommon
