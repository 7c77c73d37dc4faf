#include "convert/RecipientsAndAttachments.h"

#include <algorithm>
#include <cstdint>

#include "convert/AddressParsing.h"
#include "convert/OneOffEntryID.h"
#include "core/TextEncoding.h"
#include "pst/ltp/messaging.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using MessagePtr = std::shared_ptr<cvpst::message>;

namespace {

constexpr prop_tag kTagRecipientType = 0x0C150003;
constexpr prop_tag kTagSmtpAddress = 0x39FE001F;
constexpr prop_tag kTagEmailAddress = 0x3003001F;
constexpr prop_tag kTagAddressType = 0x3002001F;
constexpr prop_tag kTagEntryId = 0x0FFF0102;
constexpr prop_tag kTagAttachFilename = 0x3704001F;
constexpr prop_tag kTagAttachContentId = 0x3712001F;
constexpr prop_tag kTagAttachContentLocation = 0x3713001F;
constexpr prop_tag kTagAttachLongFilename = 0x3707001F;
constexpr prop_tag kTagAttachMimeTag = 0x370E001F;
constexpr prop_tag kTagAttachExtension = 0x3703001F;

std::vector<unsigned char> UTF16Cell(const std::wstring& text) { return CorvaneStringUtilities::WStringToUTF16LEBytes(text); }

void EnsureColumn(cvpst::table_impl& table, prop_tag tag) {
  if (!table.has_column(tag)) table.add_column(tag);
}

}  // namespace

AttachmentRequest NamedAttachmentRequest(const std::wstring& name, const std::wstring& mimeTag,
                                         std::vector<unsigned char> data) {
  AttachmentRequest request;
  request.fileName = request.longFileName = request.displayName = name;
  request.mimeTag = mimeTag;
  request.data = std::move(data);
  return request;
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
    AddSMTPRecipient(target, pair.first, recipientType, pair.second, L"SMTP");
    display += pair.first + L";";
  }
  return display;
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

}  // namespace CorvaneMIMEEngineCommon
