/*
 * Wraps messages of an open PST store as mail, contact, calendar, task, note, journal and generic
 * items that can preview themselves and, for several kinds, write themselves out. Each constructor
 * reads its preview text and file title from the message at once, through PSTItemSource, which
 * holds the message and a weak reference to the store. The write methods run later and ask the
 * source for the store, so the store must still be open then. They render through a converter into
 * memory first and touch the output only once that has succeeded.
 */
#include "export/PSTAssets.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

#include "convert/PSTAppointmentToICS.h"
#include "convert/PSTContactToVCF.h"
#include "convert/PSTMessageToMIMEConverter.h"
#include "convert/PSTNoteToText.h"
#include "core/DataStream.h"
#include "core/DateTimeUtils.h"
#include "core/OutputNaming.h"
#include "core/TextEncoding.h"
#include "export/PSTAssetStore.h"
#include "pst/ltp/message_copy.h"
#include "pst/ltp/messaging.h"
#include "pst/ltp/nameid.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// "From : sender <address>\r\nDate : ...\r\nSubject : ..." of a mail-like message.
std::wstring MailPreview(const PSTItemSource& source, std::wstring& subject) {
  // Missing properties read as empty text, so the three labels are there in any case. The subject
  // is handed back as well because the callers make the file title from it.
  std::wstring sender = source.Text(cvpst::pr_sender_name);
  const std::wstring address = source.Text(cvpst::pr_sender_email_address);
  if (!address.empty()) sender += L" <" + address + L">";
  const std::wstring date = source.TimeText(cvpst::pr_client_submit_time);
  subject = source.Text(cvpst::pr_subject);
  return L"From : " + sender + L"\r\nDate : " + date + L"\r\nSubject : " + subject;
}

void WriteWhole(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// An appointment or a task as its VEVENT blocks (the iCalendar folder writes the envelope),
// rendered whole before any of it reaches the output.
bool WritePSTEventICS(const PSTItemSource& source, std::ostream& out) {
  // Holding the pointer keeps the store alive until the conversion is done, as the source itself
  // has only a weak reference.
  std::shared_ptr<PSTAssetStore> store = source.Store();
  PSTAppointmentToICSConverter converter(false, source.IsUnicode(), source.DefaultCodePage());
  // Named properties have different ids in each PST file, so they are looked up in this one before
  // Convert reads any of them.
  converter.ResolveNamedProperties(*store->GetPSTFile());
  std::ostringstream text;
  if (converter.Convert(text, source.Message()) != 0) return false;
  WriteWhole(out, text.str());
  // False here means the stream failed, possibly after part of the text was written; a failed
  // conversion returns earlier with nothing written.
  return static_cast<bool>(out);
}

}  // namespace

// ---- PSTItemSource -------------------------------------------------------------------------

PSTItemSource::PSTItemSource(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : message_(std::move(message)), store_(store) {
  // Tests the member, since the parameter has already been moved from. The other methods use
  // message_ without checking it.
  if (!message_) throw std::invalid_argument("PST item without a message");
}

// Throws when the store is gone or its file is closed, so callers can use the result and its PST
// file without a null check.
std::shared_ptr<PSTAssetStore> PSTItemSource::Store() const {
  std::shared_ptr<PSTAssetStore> store = store_.lock();
  if (!store || !store->GetPSTFile()) throw std::runtime_error("the PST store of the item is closed");
  return store;
}

bool PSTItemSource::IsUnicode() const { return Store()->IsUnicodeFormat(); }

int PSTItemSource::DefaultCodePage() const {
  PSTAssetStore::EncodingPtr encoding = Store()->GetTextEncoding();
  // A store without a text encoding falls back to code page 1252, Windows Western European.
  return encoding ? encoding->codePage : 1252;
}

std::wstring PSTItemSource::Text(uint32_t tag) const {
  const cvpst::property_bag& bag = message_->get_property_bag();
  // Tag 0 is NamedTag's answer for an unknown name, so its result can be passed straight in and
  // reads as empty. TimeText follows the same rule.
  if (tag == 0 || !bag.prop_exists(tag)) return {};
  return cvpst::read_prop<std::wstring>(bag, tag);
}

std::wstring PSTItemSource::TimeText(uint32_t tag) const {
  const cvpst::property_bag& bag = message_->get_property_bag();
  if (tag == 0 || !bag.prop_exists(tag)) return {};
  const int64_t seconds = cvpst::read_time_t_prop(bag, tag);
  return FormatRFC822Date12h(&seconds, nullptr, false);
}

uint32_t PSTItemSource::NamedTag(const cvpst::guid& set, uint32_t id, uint16_t type) const {
  try {
    PSTFilePtr file = Store()->GetPSTFile();
    const unsigned short propId = file->get_name_id_map().lookup_named_prop_by_id(set, id);
    // A property tag holds the id in its upper 16 bits and the type in its lower 16: id 0x8005
    // with type 0x001F gives 0x8005001F. Id 0 means the name was not found, and must not become a
    // tag made of the type alone.
    return propId == 0 ? 0 : (static_cast<uint32_t>(propId) << 16 | type);
  } catch (...) {
    // This also catches the error Store throws for a closed store, so the item constructors that
    // use NamedTag show an empty value instead of failing.
    return 0;  // a file that does not know the name leaves the value empty
  }
}

uint64_t PSTItemSource::Size() const {
  const cvpst::property_bag& bag = message_->get_property_bag();
  // 0 can therefore also mean that the message does not state its size.
  if (!bag.prop_exists(cvpst::pr_message_size)) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bag.get_value_4(cvpst::pr_message_size))));
}

bool PSTItemSource::CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& target) const {
  // False means that nothing was attempted; a copy that starts either completes or throws.
  if (!file || !target) return false;
  // A failure part way throws: the PST folder takes the half-filled message out again.
  cvpst::copy_message(*message_, *Store()->GetPSTFile(), target, *file);
  return true;
}

// ---- e-mail and generic items --------------------------------------------------------------

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  std::wstring subject;
  previewText_ = MailPreview(source_, subject);
  // Without this property itemId_ keeps its initial value.
  if (source_.Message()->get_property_bag().prop_exists(cvpst::pr_internet_message_id))
    itemId_ = CorvaneStringUtilities::WStringToUTF8(source_.Text(cvpst::pr_internet_message_id));
  fileTitle_ = MakeASCIIFileName(subject);
}

// Shared by WriteMIME and WriteMBOXEntry, which differ in the mbox flag. On failure the caller's
// text is left as it was, so neither writes a partial message.
bool PSTEmailAsset::Render(bool mbox, std::string& text) {
  PSTMessageToMIMEConverter converter(mbox, mbox, source_.IsUnicode(), source_.DefaultCodePage());
  std::ostringstream rendered;
  const int result = converter.WriteMessage(rendered, source_.Message());
  // With problems the message is there without the attachment that could not be read.
  if (result != kMIMEWriteOK && result != kMIMEWriteWithProblems) return false;
  // Calling str() on the moved stream hands over its buffer, which spares a second copy of a large
  // message.
  text = std::move(rendered).str();
  return true;
}

bool PSTEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  std::string text;
  if (!out || !Render(false, text)) return false;
  // A short write counts as failure, even though part of the message may already be in the output.
  return out->WriteLocked(text.data(), text.size()) == text.size();
}

bool PSTEmailAsset::WriteMBOXEntry(std::ostream& out) {
  std::string text;
  if (!Render(true, text)) return false;
  WriteWhole(out, text);
  return static_cast<bool>(out);
}

GenericPSTAsset::GenericPSTAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // Preview and title are made as for mail, but no message id is read.
  std::wstring subject;
  previewText_ = MailPreview(source_, subject);
  fileTitle_ = MakeASCIIFileName(subject);
}

// ---- contacts, calendar events, tasks, notes, journal entries ------------------------------

PSTContactAsset::PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // Contacts are titled by display name, where the other items use the subject.
  const std::wstring displayName = source_.Text(cvpst::pr_display_name);
  previewText_ = L"\r\nContact\r\nName : " + displayName;
  fileTitle_ = MakeASCIIFileName(displayName);
}

bool PSTContactAsset::WriteVCF(std::ostream& out, int32_t variant) {
  std::shared_ptr<PSTAssetStore> store = source_.Store();
  PSTContactToVCFConverter converter(variant, source_.DefaultCodePage(), source_.IsUnicode());
  converter.ResolveNamedProperties(*store->GetPSTFile());
  // BuildVCard returns the card as text with no result code, so the return value below reports the
  // state of the stream alone.
  WriteWhole(out, converter.BuildVCard(source_.Message()));
  return static_cast<bool>(out);
}

PSTCalendarAsset::PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  const std::wstring start = source_.TimeText(cvpst::pr_start_date);
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Calendar Event\r\nSubject : " + subject + L"\r\nStart Date : " + start;
  fileTitle_ = MakeASCIIFileName(subject);
}

// Calendar events and tasks share one writer; the extra argument is not used by either.
bool PSTCalendarAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*extra*/) {
  return WritePSTEventICS(source_, out);
}

PSTTaskAsset::PSTTaskAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // The start of a task is a named property, so its tag is looked up in the file first. A file
  // that lacks the name leaves the date empty, and the preview is still built.
  const std::wstring start =
      source_.TimeText(source_.NamedTag(cvpst::psetid_common, cvpst::lid_common_start, cvpst::prop_type_systime));
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Task:\r\nStart Date: " + start + L"\r\nSubject: " + subject;
  fileTitle_ = MakeASCIIFileName(subject);
}

bool PSTTaskAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*extra*/) {
  return WritePSTEventICS(source_, out);
}

PSTNoteAsset::PSTNoteAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Note\r\nSubject : " + subject;
  fileTitle_ = MakeASCIIFileName(subject);
}

bool PSTNoteAsset::WriteTextNote(std::ostream& out) {
  std::shared_ptr<PSTAssetStore> store = source_.Store();
  std::ostringstream text;
  // The converter works on the property bag and the file's database instead of the message object.
  // Any result but 0 leaves the output untouched.
  if (PSTMessageToNoteConverter().Convert(source_.Message()->get_property_bag(), store->GetPSTFile()->get_db(), text) != 0)
    return false;
  WriteWhole(out, text.str());
  return static_cast<bool>(out);
}

PSTJournalAsset::PSTJournalAsset(const std::shared_ptr<PSTAssetStore>& store, PSTMessagePtr message)
    : PSTItem(store, std::move(message)) {
  // The log type is a named property too, looked up as Unicode text; when it is unknown the label
  // stands with nothing after it.
  const std::wstring logType =
      source_.Text(source_.NamedTag(cvpst::psetid_log, cvpst::lid_log_type_desc, cvpst::prop_type_unicode));
  const std::wstring subject = source_.Text(cvpst::pr_subject);
  previewText_ = L"Journal Entry\r\nLog Type Description: " + logType + L"\r\nSubject: " + subject;
  fileTitle_ = MakeASCIIFileName(subject);
}

}  // namespace CorvaneMIMEEngineCommon
