#pragma once
// A PST message as the MIME converter fills it, held in memory: its steps in the converter's
// order, with values encoded already (UTF-16LE text, binary, integers), recipient rows,
// attachments with their data and embedded messages. A read-ahead worker can make it, and where
// it can, the message's and its attachments' property contexts too (MakePSTDraftImage); the
// writer's thread then only resolves named properties, in the draft's order (so their ids do not
// depend on the worker count), and writes, or takes the contexts and makes what takes ids.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "convert/ConvertResult.h"
#include "convert/RecipientsAndAttachments.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property_write.h"

namespace cvpst {
class pst;
class message;
struct new_message_image;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

struct PSTMessageDraft;

namespace draft {
struct Property {
  cvpst::prop_tag tag;
  cvpst::prop_value value;
};
// A named property: the file gives it its id when the draft is written.
struct NamedProperty {
  cvpst::named_prop name;
  unsigned short type;
  cvpst::prop_value value;
};
// A name the file's map takes at this point, without a value.
struct Name {
  cvpst::named_prop name;
};
struct Attachment {
  AttachmentRequest request;
  // Data of a subnode of its own (not fit for one heap allocation), in place of request.data:
  // cut into block-sized pages by the job, taken by the blocks as they are.
  cvpst::paged_bytes pages{};
};
// Created, filled, saved, then its attachment labelled with the subject.
struct EmbeddedMessage {
  std::unique_ptr<PSTMessageDraft> message;
  std::wstring subject;
};
using Step = std::variant<Property, NamedProperty, Name, RecipientRow, Attachment, EmbeddedMessage>;
}  // namespace draft

// The message's property context made ahead from a draft's steps (MakePSTDraftImage), on a
// thread that may not touch the file, for the writer to take instead of making it step by step.
struct PSTDraftImage {
  // The new message's property context it was made over: the writer's target must start from
  // the same one.
  std::shared_ptr<const cvpst::new_message_image> start;
  std::vector<unsigned char> bytes;
  // Per step: the id a name was given (the writer's map must give it the same), else 0; and
  // whether the value's subnode was left to the writer.
  std::vector<unsigned short> ids;
  std::vector<bool> deferred;
  // Per attachment and attached-message step: the message's flags it wrote
  // (cvpst::create_attachment_over_image, create_embedded_message), and an attachment's own
  // property context where it could be made ahead (else null). An attached message's own image is
  // its draft's.
  std::vector<long long> flags;
  std::vector<std::unique_ptr<AttachmentImage>> attachments;
  // The steps wrote the start's own values (last modification time, creation time, search key).
  bool wrote[3] = {};
};

// A table of a new message made ahead from a draft's rows (MakePSTDraftImage): its bytes as the
// writer's new messages start it (published by the writer) and as the rows left it.
struct PSTTableImage {
  std::shared_ptr<const std::vector<unsigned char>> start;
  std::vector<unsigned char> bytes;
};

struct PSTMessageDraft {
  std::vector<draft::Step> steps;
  // The converter's result (GMimeToPSTMessageConverter.h).
  ConvertResult result = ConvertResult::kOK;
  // Nesting depth of the message it was made for (0: a folder's message).
  int depth = 0;
  // Made for a file that resolves named properties.
  bool named = true;
  // What making it wrote to the error stream, written when it is written.
  std::string errors;
  // What making it threw, at the draft where it stopped: thrown after that draft's steps.
  std::exception_ptr failure;
  // Its property context made ahead, where it could be (MakePSTDraftImage).
  std::unique_ptr<PSTDraftImage> image;
  // Its recipient table made ahead, where it could be (MakePSTDraftImage).
  std::unique_ptr<PSTTableImage> recipients;
  // Its attachment table made ahead, its rows with stand-in ids (the attachments' node ids are the
  // writer's to give), where it could be (MakePSTDraftImage).
  std::unique_ptr<PSTTableImage> attachmentTable;

  // Bytes its values hold, for the read-ahead's bound.
  uint64_t Bytes() const;
};

// Makes the draft's property context ahead (draft.image) where the writer would make it from
// inputs known here, on any thread, and those of the messages attached to it at every depth
// (each in its own draft, taken or refused on its own): a draft of a mail message, once the
// first message of its class is in the file (new messages, attached ones too, start from its
// image) and every name it uses was given its id by the writer already (the writer publishes the
// names it resolves). None where making the draft stopped. Else the writer makes it step by step.
// The recipient table of the draft and of each message attached in it too (draft.recipients),
// once the writer has published the bytes a new message's recipient table starts with, where
// its rows fit the table's heap: the rows take no ids of the file. Likewise the attachment table
// of each draft with attachments and no attached message (draft.attachmentTable), its rows with
// stand-in ids for the ids the writer gives the attachments' nodes.
void MakePSTDraftImage(PSTMessageDraft& draft);

// Drafts written from an image made ahead and step by step though one was made: counted in
// debug builds only (tests look at them), zero in release builds.
struct PSTDraftImageTally {
  uint64_t made = 0;
  uint64_t taken = 0;
  uint64_t refused = 0;
  // The same for recipient and attachment tables.
  uint64_t tablesMade = 0;
  uint64_t tablesTaken = 0;
  uint64_t tablesRefused = 0;
};
PSTDraftImageTally PSTDraftImageCounts();

// Fills target from the draft (its values moved out; what is left is freed by its owner,
// best on the thread that made it): the error text first, then the steps; a top-level
// draft that added names saves the file's map at its end. With an image that fits the target
// (made over its start, its names given the same ids), the target's bag takes it and only the
// steps' ids, subnodes, contents-table cells, recipient rows and attachments are made here, in
// order. A recipient table made ahead is taken at the first recipient row, all its rows at once,
// where the target's table holds what it was made over; else the rows are added one by one. An
// attachment table made ahead is taken at the first attachment, with the ids the attachments'
// nodes take (reserved then, in the order their creation would take them).
// The draft's result, or
// ConvertResult::kWithProblems when an embedded message could not be created here.
ConvertResult WritePSTMessageDraft(PSTMessageDraft&& draft, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target);

}  // namespace CorvaneMIMEEngineCommon
