/*
 * Fills the recipient and attachment tables of a PST message and writes the properties of its
 * by-value attachments. A recipient is encoded once into a row of byte cells, which can then be
 * added through a message or directly to a table. Attachments go through one shared routine,
 * AttachmentWrites, that runs in three passes: straight into a live bag, into a detached bag to
 * build an image, or over a bag already holding that image. An image and its list of deferred
 * writes belong together, and the replay must be given the same request and page data they were
 * made from.
 */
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

// Unlike the attachment code, which skips a cell whose column is missing, the recipient code adds
// the column first, so no recipient value is dropped.
void EnsureColumn(cvpst::table_impl& table, prop_tag tag) {
  if (!table.has_column(tag)) table.add_column(tag);
}

}  // namespace

// The content id, location, extension and charset stay empty, and AttachmentWrites then writes no
// property for them.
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
  // The entry id is built from the cells already encoded, so it carries the same name, type and
  // address bytes as the row.
  row.entryId = BuildOneOffEntryIDFromUTF16(row.displayName, row.addressType, row.address);
  return row;
}

unsigned long long AddRecipientRow(const MessagePtr& target, const RecipientRow& recipient) {
  return AddRecipientRow(*target->get_recipient_table(), recipient);
}

unsigned long long AddRecipientRow(cvpst::table_impl& table, const RecipientRow& recipient) {
  // The size is taken before the row is added: a table with 2 rows gives the new one id 3. The
  // returned value is the row index, not this id.
  const unsigned long long row = table.add_row(static_cast<unsigned int>(table.size() + 1));
  EnsureColumn(table, cvpst::pr_display_name);
  table.write_cell(row, cvpst::pr_display_name, recipient.displayName);
  EnsureColumn(table, cvpst::pr_recipient_type);
  table.set_cell_value(row, cvpst::pr_recipient_type, static_cast<uint32_t>(recipient.type));
  // Both address columns get the same text, whatever the address type is.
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

namespace {

// How AttachmentWrites writes: into the bag step by step (with the table's cells), into a
// detached bag (no table; which writes left their subnode to the writer noted), or over a bag
// that holds such an image (the subnodes left to the writer made, and the table's cells).
enum class Pass { kWrite, kImage, kReplay };

// An attachment's own writes, after its creation, in their order.
void AttachmentWrites(cvpst::property_bag& bag, cvpst::table_impl* table, unsigned long long row,
                      const AttachmentRequest& request, cvpst::paged_bytes* pages, Pass pass, std::vector<bool>& deferred) {
  // Pages that hold bytes win over request.data. The size is taken here because the write pass
  // moves the pages away later.
  const size_t dataSize = pages && pages->size > 0 ? pages->size : request.data.size();
  size_t next = 0;  // the next of `deferred` a replay takes
  // One write that may need a subnode.
  auto write = [&](const std::function<void()>& step, const std::function<void()>& replay) {
    if (pass == Pass::kWrite) {
      step();
    } else if (pass == Pass::kImage) {
      // A rise in the bag's count of deferred subnodes shows that this step left one to the
      // writer. Each call of `write` adds exactly one flag, so the flags line up with the calls,
      // not with property tags.
      const unsigned int before = bag.deferred_subnodes();
      step();
      deferred.push_back(bag.deferred_subnodes() != before);
    } else if (deferred.at(next++)) {
      replay();
    }
  };
  auto text = [&](prop_tag tag, const std::wstring& value) {
    write([&] { cvpst::write_string_prop(bag, tag, value); },
          [&] { cvpst::replay_message_prop(bag, nullptr, 0, tag, value, true); });
  };
  auto writeString = [&](prop_tag tag, const std::wstring& value, bool always) {
    // Only the file name is written when empty; the other texts then get neither property nor
    // cell.
    if (value.empty() && !always) return;
    text(tag, value);
    // Cells depend on the table alone, not on the pass, so a replay still fills them for values
    // its image already holds.
    if (table && table->has_column(tag)) table->write_cell(row, tag, UTF16Cell(value));
  };
  writeString(cvpst::pr_attach_filename, request.fileName, true);
  writeString(cvpst::pr_attach_content_id, request.contentId, false);
  writeString(cvpst::pr_attach_content_location, request.contentLocation, false);
  writeString(cvpst::pr_attach_long_filename, request.longFileName, false);
  writeString(cvpst::pr_display_name, request.displayName, false);
  writeString(cvpst::pr_attach_mime_tag, request.mimeTag, false);
  writeString(cvpst::pr_attach_extension, request.extension, false);
  if (!request.charset.empty()) text(cvpst::pr_text_attachment_charset, request.charset);
  // Two bytes are counted per character of text. With 100 data bytes, "a.txt" as file, long file
  // and display name and "text/plain" as type: 12 + 100 + 3 * 10 + 20 = 162.
  size_t size = 12 + dataSize + 2 * request.fileName.size();
  for (const std::wstring* s : {&request.contentId, &request.contentLocation, &request.longFileName,
                                &request.displayName, &request.mimeTag, &request.extension, &request.charset})
    size += 2 * s->size();
  // The property is 32 bits wide, so a larger sum is capped instead of wrapping round to a small
  // size.
  const uint32_t attachSize = static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu));
  // Written outside `write`, so it takes no place in `deferred`; in a replay the image holds it
  // already.
  if (pass != Pass::kReplay) cvpst::write_inline_prop(bag, cvpst::pr_attach_size, attachSize);
  if (table && table->has_column(cvpst::pr_attach_size)) table->set_cell_value(row, cvpst::pr_attach_size, attachSize);
  // A part without data (not downloaded) still has its data property, empty, as readers expect.
  constexpr prop_tag data = cvpst::pr_attach_data_bin;
  if (pages && pages->size > 0) {
    write(
        [&] {
          if (pass == Pass::kWrite) cvpst::write_prop_pages(bag, data, std::move(*pages));
          // Ahead, a value bound for a subnode of its own is only counted: its pages stay for the writer.
          else if (pages->size >= cvpst::heap_max_alloc_size) cvpst::write_prop_pages(bag, data, cvpst::paged_bytes{{}, pages->size});
          else cvpst::write_prop_pages(bag, data, cvpst::paged_bytes(*pages));
        },
        [&] { cvpst::replay_prop_pages(bag, data, std::move(*pages)); });
  } else if (!request.data.empty()) {
    write([&] { cvpst::write_prop_bytes(bag, data, request.data); },
          [&] { cvpst::replay_message_prop(bag, nullptr, 0, data, request.data, true); });
  } else if (pass != Pass::kReplay) {
    cvpst::write_empty_prop(bag, data);
  }
}

}  // namespace

AttachmentImage MakeAttachmentImage(const AttachmentRequest& request, const cvpst::paged_bytes* pages,
                                    unsigned long long pageSize) {
  cvpst::property_bag bag(cvpst::heap_impl::detached(pageSize, cvpst::heap_sig_pc));
  // The creation properties go in first, because AddAttachment hands the image to the bag as its
  // whole content.
  cvpst::write_new_attachment_props(bag, cvpst::afbyvalue);
  AttachmentImage image;
  // Const in effect: an image pass only reads the pages.
  AttachmentWrites(bag, nullptr, 0, request, const_cast<cvpst::paged_bytes*>(pages), Pass::kImage, image.deferred);
  image.bytes = bag.get_heap()->held_data();
  return image;
}

// Makes only the row. The pages are left intact, so the same request can still go to AddAttachment
// with `rowMade` set.
void AddAttachmentRow(cvpst::table_impl& table, unsigned int rowId, const AttachmentRequest& request,
                      const cvpst::paged_bytes* pages) {
  const unsigned long long row = table.add_row(rowId);
  table.set_cell_value(row, cvpst::pr_attach_method, cvpst::afbyvalue);
  table.set_cell_value(row, cvpst::pr_rendering_position, 0xFFFFFFFFu);
  // The attachment's own writes go to a bag of no use here: their cells are what is kept.
  cvpst::property_bag scratch(cvpst::heap_impl::detached(cvpst::paged_bytes::page_size, cvpst::heap_sig_pc));
  std::vector<bool> deferred;
  // Const in effect: an image pass only reads the pages.
  AttachmentWrites(scratch, &table, row, request, const_cast<cvpst::paged_bytes*>(pages), Pass::kImage, deferred);
}

void AddAttachment(const MessagePtr& target, const AttachmentRequest& request, cvpst::paged_bytes* pages,
                   const long long* imageFlags, const AttachmentImage* image, unsigned int attachmentId, bool rowMade) {
  // The id and row state go in at creation, since the row is looked up below by the id the
  // attachment ends up with.
  const cvpst::new_attachment_id given{attachmentId, rowMade};
  std::shared_ptr<cvpst::attachment> attachment = imageFlags ? cvpst::create_attachment_over_image(target, *imageFlags, given)
                                                             : cvpst::create_attachment(target, given);
  cvpst::property_bag& bag = attachment->get_property_bag();
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachment->get_id());
  std::vector<bool> deferred;
  if (image) {
    bag.hold_bytes(image->bytes);
    // Copied because AttachmentWrites takes a list it may also append to, while the caller's image
    // is const.
    deferred = image->deferred;
  } else {
    bag.hold_in_memory();
  }
  // A row made ahead has its cells already, so no table is passed and only the bag is written.
  // Pages holding bytes may be moved from here on and should not be used again by the caller.
  AttachmentWrites(bag, rowMade ? nullptr : &table, row, request, pages, image ? Pass::kReplay : Pass::kWrite, deferred);
  // The bag's content is gathered in memory until this call, so it has to follow the last property
  // write and come before the node is saved.
  bag.write_held();
  cvpst::save_node(*bag.get_node().get_impl());
}

void LabelEmbeddedAttachment(const MessagePtr& target, const std::wstring& subject) {
  // Takes the last embedded message, so this must run after the embedding and before another one
  // is added; the list must not be empty.
  const cvpst::node_id attachmentId = target->get_embedded().back().attachment_id;
  cvpst::property_bag bag(cvpst::lookup_subnode(*target->get_node().get_impl(), attachmentId));
  bag.hold_in_memory();
  cvpst::table_impl& table = *target->get_attachment_table();
  const unsigned long long row = table.lookup_row(attachmentId);
  const std::pair<prop_tag, std::wstring> values[] = {{cvpst::pr_display_name, subject},
                                                      {cvpst::pr_attach_mime_tag, L"message/rfc822"}};
  for (const auto& [tag, value] : values) {
    // An empty subject still gives the attachment a display name property, but its table cell is
    // left unwritten.
    if (value.empty()) cvpst::write_empty_prop(bag, tag);
    else cvpst::write_string_prop(bag, tag, value);
    if (!value.empty() && table.has_column(tag)) table.write_cell(row, tag, UTF16Cell(value));
  }
  bag.write_held();
  cvpst::save_node(*bag.get_node().get_impl());
}

}  // namespace CorvaneMIMEEngineCommon
