#pragma once
// Recipient rows and by-value attachments of a PST message being filled from MIME.
#include <memory>
#include <string>
#include <vector>

typedef struct _InternetAddressList InternetAddressList;

namespace cvpst {
class message;
class table_impl;
struct paged_bytes;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

// One by-value attachment for AddAttachment.
struct AttachmentRequest {
  std::wstring fileName;
  std::wstring contentLocation;
  std::wstring contentId;
  std::wstring longFileName;
  std::wstring displayName;
  std::wstring mimeTag;
  std::vector<unsigned char> data;
  std::wstring extension;
  std::wstring charset;  // a text part's charset parameter (pr_text_attachment_charset)
};

// A by-value attachment whose file, long file and display names are all `name`.
AttachmentRequest NamedAttachmentRequest(const std::wstring& name, const std::wstring& mimeTag,
                                         std::vector<unsigned char> data);

// The cells of one recipient row, encoded: UTF-16LE texts and the one-off entry id.
struct RecipientRow {
  int type = 0;
  std::vector<unsigned char> displayName, address, addressType, entryId;
};
RecipientRow MakeRecipientRow(const std::wstring& displayName, int recipientType, const std::wstring& address,
                              const std::wstring& addressType);
// Adds the row (row id = rows before + 1); its row index.
unsigned long long AddRecipientRow(const std::shared_ptr<cvpst::message>& target, const RecipientRow& recipient);
// The same row in a recipient table itself (one made ahead on a detached heap among them).
unsigned long long AddRecipientRow(cvpst::table_impl& table, const RecipientRow& recipient);
// One recipient row (row id = rows before + 1); its row index.
unsigned long long AddSMTPRecipient(const std::shared_ptr<cvpst::message>& target, const std::wstring& displayName,
                                    int recipientType, const std::wstring& address, const std::wstring& addressType);
// With `pages` holding bytes, they are the data (request.data empty), taken by the data's blocks.
// An attachment's own property context made ahead of AddAttachment (MakeAttachmentImage), on a
// thread that may not touch the file: its bytes, and for each of its writes that may need a
// subnode, in order, whether it was left to the writer.
struct AttachmentImage {
  std::vector<unsigned char> bytes;
  std::vector<bool> deferred;
};
// The image of the attachment AddAttachment makes of the request (its data in `pages` when they
// hold any), for files of that page size; cvpst::detached_refusal (or another exception) where
// it cannot be made ahead.
AttachmentImage MakeAttachmentImage(const AttachmentRequest& request, const cvpst::paged_bytes* pages,
                                    unsigned long long pageSize);
// With `imageFlags`, the target's bag holds already what the attachment writes into it (an image
// made ahead: cvpst::create_attachment_over_image, with these flags). With `image`, the
// attachment's own bag takes it and only its subnodes and table cells are written here.
// With `attachmentId`, the attachment's node takes that id (reserved before), and with `rowMade`
// its row and cells are in the attachment table already (a table taken from an image).
void AddAttachment(const std::shared_ptr<cvpst::message>& target, const AttachmentRequest& request,
                   cvpst::paged_bytes* pages = nullptr, const long long* imageFlags = nullptr,
                   const AttachmentImage* image = nullptr, unsigned int attachmentId = 0, bool rowMade = false);
// The row AddAttachment gives the request in an attachment table, with that row id, made in the
// table itself (one made ahead on a detached heap): its cells as AddAttachment writes them.
void AddAttachmentRow(cvpst::table_impl& table, unsigned int rowId, const AttachmentRequest& request,
                      const cvpst::paged_bytes* pages);
// The attachment of the message just embedded shows as Outlook writes it: named after the
// message's subject (present, if empty) and typed message/rfc822.
void LabelEmbeddedAttachment(const std::shared_ptr<cvpst::message>& target, const std::wstring& subject);

}  // namespace CorvaneMIMEEngineCommon
