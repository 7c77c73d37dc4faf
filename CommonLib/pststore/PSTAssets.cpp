#include "pststore/PSTAssets.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <unicode/timezone.h>

#include "convert/PSTAppointmentToICS.h"
#include "convert/PSTContactToVCF.h"
#include "convert/PSTMessageToMIMEConverter.h"
#include "convert/PSTItemIdentity.h"
#include "convert/PSTNoteToText.h"
#include "core/io/Coding.h"
#include "core/io/DataStream.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "pststore/PSTAssetStore.h"
#include "pststore/PSTItemKinds.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// The preview of a mail-like message, its sender as "name <address>".
std::wstring MailPreview(const PSTItemSource& source, std::wstring& subject) {
  std::wstring sender = source.Text(cvpst::pr_sender_name);
  const std::wstring address = source.Text(cvpst::pr_sender_email_address);
  if (!address.empty()) sender += L" <" + address + L">";
  const std::wstring date = source.TimeText(cvpst::pr_client_submit_time);
  subject = source.Text(cvpst::pr_subject);
  return MailPreviewText(sender, date, subject);
}

// The preview, the item id and the subject (its file title's text) of an e-mail item.
void ReadMailTexts(const PSTItemSource& source, std::wstring& preview, std::string& itemId, std::wstring& subject) {
  preview = MailPreview(source, subject);
  if (source.Message()->get_property_bag().prop_exists(cvpst::pr_internet_message_id))
    itemId = CorvaneStringUtilities::WStringToUTF8(source.Text(cvpst::pr_internet_message_id));
}

// The converter's text of a message; false when it produced none.
// `reason`: what it was written without, when it says more than the general words.
bool RenderMail(const PSTMessagePtr& message, MailForm form, bool unicode, int codePage, std::string& text,
                bool& incomplete, std::string& reason) {
  const bool mbox = form == MailForm::kMBOX;
  PSTMessageToMIMEConverter converter(mbox, mbox, unicode, codePage);
  std::ostringstream rendered;
  const int result = converter.WriteMessage(rendered, message);
  // With problems the message is there without what could not be read (an attachment, its
  // recipients): written, with a warning.
  if (result != kMIMEWriteOK && result != kMIMEWriteWithProblems) return false;
  incomplete = result == kMIMEWriteWithProblems;
  if (incomplete) reason = converter.WarningReason();
  text = std::move(rendered).str();
  return true;
}

void WriteWhole(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// An appointment or a task as its VEVENT blocks (the iCalendar folder writes the envelope),
// rendered whole before any of it reaches the output.
// `zones` empty: the VTIMEZONE blocks are written among the components.
// `without`: what the item was written without and why, for its warning.
bool WritePSTEventICS(const PSTItemSource& source, std::ostream& out, uint16_t& flags, std::wstring& without,
                      ICalendarTimeZones* zones = nullptr) {
  PSTBlockFaultWatch watch(flags);
  std::shared_ptr<PSTAssetStore> store = source.Store();
  PSTAppointmentToICSConverter converter(false, source.IsUnicode(), source.DefaultCodePage());
  converter.ResolveNamedProperties(*store->GetPSTFile());
  std::ostringstream text;
  if (converter.Convert(text, source.Message(), zones) != 0) return false;
  if (converter.IsIncomplete()) flags |= kAssetFlagIncomplete;
  without = CorvaneStringUtilities::UTF8ToWString(EscapeControlCharactersUTF8(converter.GetWrittenWithout()));
  WriteWhole(out, text.str());
  return static_cast<bool>(out);
}

}  // namespace

uint64_t PSTBlockFaultsOnThisThread() { return cvpst::block_crc_faults_on_this_thread(); }

// ---- PSTItemSource -------------------------------------------------------------------------

PSTItemSource::PSTItemSource(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : message_(std::move(message)), store_(store) {
  if (!message_) throw std::invalid_argument("PST item without a message");
}

PSTItemSource::PSTItemSource(const std::shared_ptr<PSTAssetStore>& store, uint64_t nodeId, CancelablePtr cancel)
    : nodeId_(nodeId), cancel_(std::move(cancel)), store_(store) {}

const PSTMessagePtr& PSTItemSource::Message() const {
  if (!message_) {
    const cvpst::shared_db_ptr& db = Store()->GetPSTFile()->get_db();
    message_ = cvpst::message::open(db->lookup_node(static_cast<cvpst::node_id>(nodeId_)), nullptr, 0, cancel_);
  }
  return message_;
}

std::shared_ptr<PSTAssetStore> PSTItemSource::Store() const {
  std::shared_ptr<PSTAssetStore> store = store_.lock();
  if (!store || !store->GetPSTFile()) throw std::runtime_error("the PST store of the item is closed");
  return store;
}

bool PSTItemSource::IsUnicode() const { return Store()->IsUnicodeFormat(); }

int PSTItemSource::DefaultCodePage() const {
  PSTAssetStore::EncodingPtr encoding = Store()->GetTextEncoding();
  return encoding ? encoding->codePage : 1252;
}

std::wstring PSTItemSource::Text(uint32_t tag) const {
  return cvpst::read_text_or_empty(Message()->get_property_bag(), tag);
}

std::wstring PSTItemSource::TimeText(uint32_t tag, bool utc) const {
  const cvpst::property_bag& bag = Message()->get_property_bag();
  if (!cvpst::has_prop(bag, tag)) return {};
  const int64_t seconds = cvpst::read_time_t_prop(bag, tag);
  // 4501-01-01 and later is Outlook's "no date".
  constexpr int64_t kNoDate = 79870665600;
  if (seconds >= kNoDate) return {};
  if (utc) return FormatRFC822Date12h(&seconds, icu::TimeZone::getGMT(), true);
  return FormatRFC822Date12h(&seconds, nullptr, false);
}

uint32_t PSTItemSource::NamedTag(const cvpst::guid& set, uint32_t id, uint16_t type) const {
  const std::shared_ptr<PSTAssetStore> store = store_.lock();
  if (!store || !store->GetPSTFile()) return 0;  // a released store knows no names
  return cvpst::named_prop_tag(*store->GetPSTFile(), cvpst::named_prop(set, id), type);
}

uint64_t PSTItemSource::Size() const {
  const cvpst::property_bag& bag = Message()->get_property_bag();
  if (!bag.prop_exists(cvpst::pr_message_size)) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bag.get_value_4(cvpst::pr_message_size))));
}

namespace {

// A global object id ([MS-OXOCAL] 2.2.1.27) that carries `uid` in its "vCal-Uid" form, which
// is read back as that UID.
std::vector<unsigned char> GlobalObjectIdOf(const std::string& uid) {
  static constexpr unsigned char kClassId[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                                 0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
  static constexpr unsigned char kVCalUid[12] = {'v', 'C', 'a', 'l', '-', 'U', 'i', 'd', 0x01, 0x00, 0x00, 0x00};
  // The class id, then zeros for the instance date, creation time and reserved bytes. Sized
  // first and copied into: GCC 12 takes the growth of a vector of a size it knows for a write
  // out of bounds (-Warray-bounds, a false positive).
  std::vector<unsigned char> id(36, 0);
  std::copy(kClassId, kClassId + sizeof kClassId, id.begin());
  const uint32_t size = static_cast<uint32_t>(sizeof kVCalUid + uid.size() + 1);
  PutFixed32(id, size);
  id.insert(id.end(), kVCalUid, kVCalUid + sizeof kVCalUid);
  id.insert(id.end(), uid.begin(), uid.end());
  id.push_back(0);
  return id;
}

}  // namespace

void PSTItemSource::CarryMadeUpIdentity(const PSTMessagePtr& target, cvpst::pst& file, int32_t itemType) const {
  const cvpst::property_bag& bag = Message()->get_property_bag();
  if (itemType == kAssetTypeCalendarEvent || itemType == kAssetTypeTask || itemType == kAssetTypeContact) {
    // Read first when the item is exported: a calendar item's UID, a card's.
    const uint32_t clean = NamedTag(cvpst::psetid_meeting, cvpst::lid_clean_global_object_id, cvpst::prop_type_binary);
    const uint32_t full = NamedTag(cvpst::psetid_meeting, cvpst::lid_global_object_id, cvpst::prop_type_binary);
    if ((clean && cvpst::has_prop(bag, clean)) || (full && cvpst::has_prop(bag, full))) return;
    const std::vector<unsigned char> id = GlobalObjectIdOf(PSTItemStableUUID(*Message()));
    cvpst::name_id_map& names = file.get_name_id_map();
    for (unsigned int lid : {cvpst::lid_global_object_id, cvpst::lid_clean_global_object_id}) {
      const cvpst::prop_tag tag =
          cvpst::make_prop_tag(names.get_or_add_named_prop_by_id(cvpst::psetid_meeting, lid, true), cvpst::prop_type_binary);
      target->write_prop(tag, id);
    }
    return;
  }
  // Mail: the Message-ID its export makes up.
  if (!cvpst::read_text_or_empty(bag, cvpst::pr_internet_message_id).empty()) return;
  const std::string made = PSTMadeUpMessageId(*Message());
  target->write_prop(cvpst::pr_internet_message_id, std::wstring(made.begin(), made.end()));
}

bool PSTItemSource::CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& target, std::wstring& leftOut,
                              int32_t itemType) const {
  if (!file || !target) return false;
  // A failure part way throws: the PST folder takes the half-filled message out again. An
  // attachment, or its data, that cannot be read is left out of the copy and named.
  std::vector<std::string> missing;
  // An embedded message without a Message-ID gets the one its source's export makes up.
  auto carry = [](cvpst::message& source, cvpst::message& copy) {
    if (!cvpst::read_text_or_empty(source.get_property_bag(), cvpst::pr_internet_message_id).empty()) return;
    const std::string made = PSTMadeUpMessageId(source, PSTEnclosingIdentityName(source));
    copy.write_prop(cvpst::pr_internet_message_id, std::wstring(made.begin(), made.end()));
  };
  cvpst::copy_message(*Message(), *Store()->GetPSTFile(), target, *file, &missing, carry);
  // An event without a start is copied as it is, and named as in every other output (a start
  // the map cannot bind is named by the copy above).
  if (itemType == kAssetTypeCalendarEvent) {
    PSTAppointmentToICSConverter converter(false, IsUnicode(), DefaultCodePage());
    // Only the start: every other name the map lies about is no loss of the copy, which
    // carries the values whatever their names.
    converter.ResolveTimes(*Store()->GetPSTFile());
    if (converter.HoldsNoStart(*Message())) missing.insert(missing.begin(), PSTAppointmentToICSConverter::kNoStart);
  }
  if (!missing.empty()) {
    std::string reason;
    for (size_t i = 0; i < missing.size(); ++i) reason += (i ? "; Written without " : "Written without ") + missing[i];
    // The item's warning and this line say the same, on one line whatever a name holds.
    reason = EscapeControlCharactersUTF8(reason);
    ErrorPrintf("WARNING: %s\n", reason.c_str());
    leftOut = CorvaneStringUtilities::UTF8ToWString(reason);
  }
  // The copy gives the identities its source's export makes up, not new ones from its own ids.
  CarryMadeUpIdentity(target, *file, itemType);
  return true;
}

// ---- e-mail and generic items --------------------------------------------------------------

PreparedPSTMail PreparePSTMail(const PSTMessagePtr& message, MailForm form, bool title, bool unicode,
                               int codePage) {
  const PSTItemSource source(nullptr, message);
  PreparedPSTMail prepared;
  ReadMailTexts(source, prepared.preview, prepared.itemId, prepared.subject);
  prepared.size = source.Size();
  if (title) prepared.fileTitle = MakeASCIIFileName(prepared.subject);
  if (form != MailForm::kMIME && form != MailForm::kMBOX) return prepared;
  prepared.form = form;
  // A failure of the conversion belongs to the write, where the item is already logged.
  ErrorTextCapture capture;
  const uint64_t faults = PSTBlockFaultsOnThisThread();
  try {
    prepared.rendered =
        RenderMail(message, form, unicode, codePage, prepared.text, prepared.incomplete, prepared.warningReason);
  } catch (...) {
    // Rethrown by the item's write, where the item is logged and counted.
    prepared.failure = std::current_exception();
  }
  if (PSTBlockFaultsOnThisThread() != faults) {
    prepared.incomplete = true;
    if (!prepared.warningReason.empty()) prepared.warningReason += "; part of it could not be read";
  }
  prepared.renderErrors = capture.Take();
  return prepared;
}

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  std::wstring subject;
  ReadMailTexts(source_, previewText_, itemId_, subject);
  SetFileTitleFrom(std::move(subject));
}

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, uint64_t nodeId, PreparedPSTMail prepared,
                             CancelablePtr cancel)
    : PSTItem(store, nodeId, std::move(cancel)), prepared_(std::make_unique<PreparedPSTMail>(std::move(prepared))) {
  if (prepared_->incomplete) WarnFor(CorvaneStringUtilities::UTF8ToWString(prepared_->warningReason));
  previewText_ = std::move(prepared_->preview);
  itemId_ = std::move(prepared_->itemId);
  if (prepared_->fileTitle)
    fileTitle_ = std::move(*prepared_->fileTitle);
  else
    SetFileTitleFrom(std::move(prepared_->subject));
}

uint64_t PSTEmailAsset::GetSize() { return prepared_ ? prepared_->size : source_.Size(); }

bool PSTEmailAsset::Render(MailForm form, std::string& text) {
  if (prepared_ && prepared_->form == form) {
    prepared_->form = MailForm::kNone;  // used once; a second write renders again
    if (!prepared_->renderErrors.empty()) WriteErrorText(std::exchange(prepared_->renderErrors, std::string()));
    if (prepared_->failure) std::rethrow_exception(std::exchange(prepared_->failure, nullptr));
    if (!prepared_->rendered) return false;
    if (prepared_->incomplete) WarnFor(CorvaneStringUtilities::UTF8ToWString(prepared_->warningReason));
    text = std::move(prepared_->text);
    return true;
  }
  bool incomplete = false;
  std::string reason;
  PSTBlockFaultWatch watch(assetFlags_);
  if (!RenderMail(source_.Message(), form, source_.IsUnicode(), source_.DefaultCodePage(), text, incomplete, reason))
    return false;
  if (incomplete) WarnFor(CorvaneStringUtilities::UTF8ToWString(reason));
  return true;
}

bool PSTEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  std::string text;
  if (!out || !Render(MailForm::kMIME, text)) return false;
  return out->WriteLocked(text.data(), text.size()) == text.size();
}

bool PSTEmailAsset::WriteMBOXEntry(std::ostream& out) {
  std::string text;
  if (!Render(MailForm::kMBOX, text)) return false;
  WriteWhole(out, text);
  return static_cast<bool>(out);
}

GenericPSTAsset::GenericPSTAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  std::wstring subject;
  previewText_ = MailPreview(source_, subject);
  SetFileTitleFrom(std::move(subject));
}

// ---- contacts, calendar events, tasks, notes, journal entries ------------------------------

PSTContactAsset::PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  const std::wstring displayName = source_.Text(cvpst::pr_display_name);
  previewText_ = L"\r\nContact\r\nName : " + EscapeControlCharacters(displayName);
  SetFileTitleFrom(displayName);
}

bool PSTContactAsset::WriteVCF(std::ostream& out, int32_t variant) {
  std::shared_ptr<PSTAssetStore> store = source_.Store();
  PSTBlockFaultWatch watch(assetFlags_);
  PSTContactToVCFConverter converter(variant, source_.DefaultCodePage(), source_.IsUnicode());
  converter.ResolveNamedProperties(*store->GetPSTFile());
  WriteWhole(out, converter.BuildVCard(source_.Message()));
  if (converter.IsIncomplete()) WarnFor(CorvaneStringUtilities::UTF8ToWString(converter.GetIncompleteReason()));
  return static_cast<bool>(out);
}

PSTCalendarAsset::PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // An appointment keeps its start in its named properties; PR_START_DATE mirrors it on some
  // items only.
  // In UTC, marked as such: the exporting machine's zone is not the event's.
  std::wstring start = source_.TimeText(
      source_.NamedTag(cvpst::psetid_appointment, cvpst::lid_appointment_start_whole, cvpst::prop_type_systime), true);
  if (start.empty()) start = source_.TimeText(cvpst::pr_start_date, true);
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Calendar Event\r\nSubject : " + EscapeControlCharacters(subject) + L"\r\nStart Date : " + start;
  SetFileTitleFrom(subject);
}

bool PSTCalendarAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*extra*/) {
  std::wstring without;
  const bool written = WritePSTEventICS(source_, out, assetFlags_, without);
  if (written && !without.empty()) WarnFor(without);
  return written;
}

bool PSTCalendarAsset::WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) {
  std::wstring without;
  const bool written = WritePSTEventICS(source_, out, assetFlags_, without, &zones);
  if (written && !without.empty()) WarnFor(without);
  return written;
}

PSTTaskAsset::PSTTaskAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // The common start (an instant), else the task's start date (a local day stored as if UTC).
  // In UTC, marked as such (the task's start date is a local day stored as if UTC).
  std::wstring start = source_.TimeText(
      source_.NamedTag(cvpst::psetid_common, cvpst::lid_common_start, cvpst::prop_type_systime), true);
  if (start.empty())
    start = source_.TimeText(
        source_.NamedTag(cvpst::psetid_task, cvpst::lid_task_start_date, cvpst::prop_type_systime), true);
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Task:\r\nStart Date: " + start + L"\r\nSubject: " + EscapeControlCharacters(subject);
  SetFileTitleFrom(subject);
}

bool PSTTaskAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*extra*/) {
  std::wstring without;
  const bool written = WritePSTEventICS(source_, out, assetFlags_, without);
  if (written && !without.empty()) WarnFor(without);
  return written;
}

bool PSTTaskAsset::WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) {
  std::wstring without;
  const bool written = WritePSTEventICS(source_, out, assetFlags_, without, &zones);
  if (written && !without.empty()) WarnFor(without);
  return written;
}

PSTNoteAsset::PSTNoteAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Note\r\nSubject : " + EscapeControlCharacters(subject);
  SetFileTitleFrom(subject);
}

bool PSTNoteAsset::WriteTextNote(std::ostream& out) {
  PSTBlockFaultWatch watch(assetFlags_);
  std::shared_ptr<PSTAssetStore> store = source_.Store();
  std::ostringstream text;
  if (PSTMessageToNoteConverter().Convert(source_.Message()->get_property_bag(), store->GetPSTFile()->get_db(), text) != 0)
    return false;
  WriteWhole(out, text.str());
  return static_cast<bool>(out);
}

PSTJournalAsset::PSTJournalAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  const std::wstring logType =
      source_.Text(source_.NamedTag(cvpst::psetid_log, cvpst::lid_log_type_desc, cvpst::prop_type_unicode));
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  // The summary is only shown: each field stays on its line (EscapeControlCharacters).
  previewText_ = L"Journal Entry\r\nLog Type Description: " + EscapeControlCharacters(logType) +
                 L"\r\nSubject: " + EscapeControlCharacters(subject);
  SetFileTitleFrom(subject);
}

}  // namespace CorvaneMIMEEngineCommon
