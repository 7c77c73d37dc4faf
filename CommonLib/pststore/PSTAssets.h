#pragma once
// The items of a PST store: one message each, seen through the item kind its class (or its
// folder) names. The texts are computed once, by the constructor (the file title when first
// asked for: it costs more than the others and only some outputs ask); the writers read the
// message again each time and hold the whole text in memory before any of it reaches the output.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/model/AssetBases.h"

#include "pst/ltp/prop_tags.h"

namespace CorvaneMIMEEngineCommon {

class PSTAssetStore;

// What every PST item shares: its message, its store (held weakly) and the property reads.
class PSTItemSource {
 public:
  PSTItemSource(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  // An item prepared on another thread: its message is opened from the store's own file, by
  // node id, only when something still needs it; with the run's `cancel`, as the walk opens
  // the others (cvpst::message::open).
  PSTItemSource(const std::shared_ptr<PSTAssetStore>& store, uint64_t nodeId, CancelablePtr cancel);

  const PSTMessagePtr& Message() const;
  // The store, or std::runtime_error when it was released.
  std::shared_ptr<PSTAssetStore> Store() const;
  // Unicode flag and default code page of the store's file.
  bool IsUnicode() const;
  int DefaultCodePage() const;

  // A text property, empty when absent.
  std::wstring Text(uint32_t tag) const;
  // A time property as display text ("EEE, dd MMM yyyy hh:mm a" in the default zone, or with
  // `utc` in UTC followed by " +0000"), empty when absent. A PT_APPTIME value is read as an OLE
  // date.
  std::wstring TimeText(uint32_t tag, bool utc = false) const;
  // The tag of a named property (numeric id in `set`, with `type`); 0 when the file lacks the
  // name (cvpst::named_prop_tag) or the store was released.
  uint32_t NamedTag(const cvpst::guid& set, uint32_t id, uint16_t type) const;
  // PR_MESSAGE_SIZE sign-extended, 0 without it.
  uint64_t Size() const;
  // Copies the message with its recipients and attachments into target, a new message of
  // file; the caller saves it. Throws when the copy fails part way. An attachment, or its data,
  // that cannot be read is left out: `leftOut` says what, as the item's warning reason.
  // `itemType` is the kind the source's walk made of the item (a distribution list in a
  // contacts folder is a card).
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& target, std::wstring& leftOut, int32_t itemType) const;
  // Stores on the copy the identity the source's export makes up for an item without one
  // stored: a calendar item's, task's or card's UID as its global object ids, a message's
  // Message-ID (its embedded messages' too); so that the copy is exported with the same
  // identities as its source.
  void CarryMadeUpIdentity(const PSTMessagePtr& target, cvpst::pst& file, int32_t itemType) const;

 private:
  mutable PSTMessagePtr message_;
  uint64_t nodeId_ = 0;
  CancelablePtr cancel_;
  std::weak_ptr<PSTAssetStore> store_;
};

// Blocks with a wrong CRC read so far on this thread (see cvpst::block_crc_faults_on_this_thread).
uint64_t PSTBlockFaultsOnThisThread();

// Marks an item incomplete (written with a warning) when a block read on this thread while
// the watch lives had a wrong CRC: its data is exported as read, and the run says so.
class PSTBlockFaultWatch {
 public:
  explicit PSTBlockFaultWatch(uint16_t& flags) : flags_(flags), start_(PSTBlockFaultsOnThisThread()) {}
  ~PSTBlockFaultWatch() {
    if (PSTBlockFaultsOnThisThread() != start_) flags_ |= kAssetFlagIncomplete;
  }
  PSTBlockFaultWatch(const PSTBlockFaultWatch&) = delete;
  PSTBlockFaultWatch& operator=(const PSTBlockFaultWatch&) = delete;

 private:
  uint16_t& flags_;
  uint64_t start_;
};

// An e-mail item read and rendered on a worker thread: what its constructor and its write
// would have computed, so the thread that writes it reads nothing more from the file.
struct PreparedPSTMail {
  std::wstring preview;
  std::string itemId;
  std::wstring subject;
  std::optional<std::wstring> fileTitle;  // made ahead from the subject, or not yet
  uint64_t size = 0;
  MailForm form = MailForm::kNone;  // kMIME or kMBOX; kNone: not rendered
  bool rendered = false;           // the converter produced text
  bool incomplete = false;         // ... without something it could not read or convert
  std::string warningReason;       // what it lacks, when it says more than the general words
  std::string text;
  // What rendering wrote to the error stream and what it threw: written and thrown by the
  // write, where rendering on this thread would have.
  std::string renderErrors;
  std::exception_ptr failure;
};

// Reads an e-mail item's texts and, for kMIME and kMBOX, renders it as that write renders it;
// `message` may come from any handle of the file, used on this thread only. The file title is
// made too when `title` says so.
PreparedPSTMail PreparePSTMail(const PSTMessagePtr& message, MailForm form, bool title, bool unicode,
                               int codePage);

// The part every PST item kind shares: the message, the copy, ConvertToXML (nothing to do) and
// the size.
template <class KindBase>
class PSTItem : public KindBase {
 public:
  PSTItem(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message) : source_(store, std::move(message)) {
    this->assetFlags_ = 0;
  }
  PSTItem(const std::shared_ptr<PSTAssetStore>& store, uint64_t nodeId, CancelablePtr cancel)
      : source_(store, nodeId, std::move(cancel)) {
    this->assetFlags_ = 0;
  }
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override {
    PSTBlockFaultWatch watch(this->assetFlags_);
    std::wstring leftOut;
    const bool copied = source_.CopyToPST(file, message, leftOut, this->GetAssetType());
    if (copied && !leftOut.empty()) this->WarnFor(leftOut);
    return copied;
  }
  // For the walk that opened the item's message: it was read with a block of wrong CRC.
  void MarkIncomplete() { this->assetFlags_ |= kAssetFlagIncomplete; }
  void ConvertToXML() override {}
  uint64_t GetSize() override { return source_.Size(); }

 protected:
  PSTItemSource source_;
};

class PSTEmailAsset : public PSTItem<EmailAssetBase> {
 public:
  PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  // An item prepared ahead: a write in the form it was rendered in uses that text, once.
  PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, uint64_t nodeId, PreparedPSTMail prepared,
                CancelablePtr cancel);
  // The RFC 822 text with CR LF line ends, written whole or not at all. A message of which
  // some attachment could not be read whole is written without it (reported on the error
  // stream).
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) override;
  // One mbox entry ("From - " line, LF line ends), written whole or not at all.
  bool WriteMBOXEntry(std::ostream& out) override;
  // An e-mail item has no XML form: the base's error.
  void ConvertToXML() override { EmailAssetBase::ConvertToXML(); }
  uint64_t GetSize() override;

 private:
  // The converter's text; false when it produced none.
  bool Render(MailForm form, std::string& text);

  std::unique_ptr<PreparedPSTMail> prepared_;  // none for an item read on this thread
};

// A message of no kind the engine exports (type 8): no output folder takes it.
class IGenericPSTAsset : public virtual IAsset {
 public:
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};
class GenericPSTAsset : public PSTItem<AssetKindBase<IGenericPSTAsset, kAssetTypeOtherPST>> {
 public:
  GenericPSTAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
};

class PSTContactAsset : public PSTItem<ContactAssetBase> {
 public:
  PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  // The card with extra fields in its NOTE.
  bool WriteVCF(std::ostream& out) override { return WriteVCF(out, 0); }
  // The card in the target's variant (0 NOTE, 1 grouped Apple lines, 2 X- properties).
  bool WriteVCF(std::ostream& out, int32_t variant) override;
};

class PSTCalendarAsset : public PSTItem<CalendarAssetBase> {
 public:
  PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& extra) override;
  bool WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) override;
};

class PSTTaskAsset : public PSTItem<TaskAssetBase> {
 public:
  PSTTaskAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& extra) override;
  bool WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) override;
};

class PSTNoteAsset : public PSTItem<NoteAssetBase> {
 public:
  PSTNoteAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
  bool WriteTextNote(std::ostream& out) override;
};

class PSTJournalAsset : public PSTItem<JournalAssetBase> {
 public:
  PSTJournalAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message);
};

}  // namespace CorvaneMIMEEngineCommon
