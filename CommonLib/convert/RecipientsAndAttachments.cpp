#include "convert/RecipientsAndAttachments.h"

#include <algorithm>
#include <cstdint>

#include "convert/AddressParsing.h"
#include "convert/OneOffEntryID.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using MessagePtr = std::shared_ptr<cvpst::message>;

namespace {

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

RecipientRow MakeRecipientRow(const std::wstring& displayName, int recipientType, const std::wstring& address,
                              const std::wstring& addressType) {
  RecipientRow row{recipientType, UTF16Cell(displayName), UTF16Cell(address), UTF16Cell(addressType), {}};
  row.entryId = BuildOneOffEntryIDFromUTF16(row.displayName, row.addressType, row.address);
  return row;
}

unsigned long long AddRecipientRow(const MessagePtr& target, const RecipientRow& recipient) {
  cvpst::table_impl& table = *target->get_recipient_table();
  const unsigned long long row = table.add_row(static_cast<unsigned int>(table.size() + 1));
  EnsureColumn(table, cvpst::pr_display_name);
  table.write_cell(row, cvpst::pr_display_name, recipient.displayName);
  EnsureColumn(table, cvpst::pr_recipient_type);
  table.set_cell_value(row, cvpst::pr_recipient_type, static_cast<uint32_t>(recipient.type));
  for (prop_tag tag : {cvpst::pr_smtp_address, cvpst::pr_email_address}) {
    EnsureColumn(table, tag);
    table.write_cell(row, tag, recipient.address);
  }
  EnsureColumn(table, cvpst::pr_addrtype);
  table.write_cell(row, cvpst::pr_addrtype, recipient.addressType);
  EnsureColumn(table, cvpst::pr_entryid);
  table.write_cell(row, cvpst::pr_entryid, recipient.entryId);
  return row;
}

unsigned long long AddSMTPRecipient(const MessagePtr& target, const std::wstring& displayName, int recipientType,
                                    const std::wstring& address, const std::wstring& addressType) {
  return AddRecipientRow(target, MakeRecipientRow(displayName, recipientType, address, addressType));
}

void AddAttachment(const MessagePtr& target, const AttachmentRequest& request, cvpst::paged_bytes* pages,
                   const long long* imageFlags) {
  const size_t dataSize = pages && pages->size > 0 ? pages->size : request.data.size();
  std::shared_ptr<cvpst::attachment> attachment =
      imageFlags ? cvpst::create_attachment_over_image(target, *imageFlags) : cvpst::create_attachment(target);
  cvpst::property_bag& bag = attachment->get_property_bag();
  bag.hold_in_memory();
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachment->get_id());
  auto writeString = [&](prop_tag tag, const std::wstring& value, bool always) {
    if (value.empty() && !always) return;
    cvpst::write_string_prop(bag, tag, value);
    if (table.has_column(tag)) table.write_cell(row, tag, UTF16Cell(value));
  };
  writeString(cvpst::pr_attach_filename, request.fileName, true);
  writeString(cvpst::pr_attach_content_id, request.contentId, false);
  writeString(cvpst::pr_attach_content_location, request.contentLocation, false);
  writeString(cvpst::pr_attach_long_filename, request.longFileName, false);
  writeString(cvpst::pr_display_name, request.displayName, false);
  writeString(cvpst::pr_attach_mime_tag, request.mimeTag, false);
  writeString(cvpst::pr_attach_extension, request.extension, false);
  if (!request.charset.empty()) cvpst::write_string_prop(bag, cvpst::pr_text_attachment_charset, request.charset);
  size_t size = 12 + dataSize + 2 * request.fileName.size();
  for (const std::wstring* s : {&request.contentId, &request.contentLocation, &request.longFileName,
                                &request.displayName, &request.mimeTag, &request.extension, &request.charset})
    size += 2 * s->size();
  const uint32_t attachSize = static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu));
  cvpst::write_inline_prop(bag, cvpst::pr_attach_size, attachSize);
  if (table.has_column(cvpst::pr_attach_size)) table.set_cell_value(row, cvpst::pr_attach_size, attachSize);
  // A part without data (not downloaded) still has its data property, empty, as readers expect.
  if (pages && pages->size > 0) cvpst::write_prop_pages(bag, cvpst::pr_attach_data_bin, std::move(*pages));
  else if (!request.data.empty()) cvpst::write_prop_bytes(bag, cvpst::pr_attach_data_bin, request.data);
  else cvpst::write_empty_prop(bag, cvpst::pr_attach_data_bin);
  bag.write_held();
  cvpst::save_node(*bag.get_node().get_impl());
}

void LabelEmbeddedAttachment(const MessagePtr& target, const std::wstring& subject) {
  const cvpst::node_id attachmentId = target->get_embedded().back().attachment_id;
  cvpst::property_bag bag(cvpst::lookup_subnode(*target->get_node().get_impl(), attachmentId));
  bag.hold_in_memory();
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachmentId);
  const std::pair<prop_tag, std::wstring> values[] = {{cvpst::pr_display_name, subject},
                                                      {cvpst::pr_attach_mime_tag, L"message/rfc822"}};
  for (const auto& [tag, value] : values) {
    if (value.empty()) cvpst::write_empty_prop(bag, tag);
    else cvpst::write_string_prop(bag, tag, value);
    if (!value.empty() && table.has_column(tag)) table.write_cell(row, tag, UTF16Cell(value));
  }
  bag.write_held();
  cvpst::save_node(*bag.get_node().get_impl());
}

}  // namespace CorvaneMIMEEngineCommon
