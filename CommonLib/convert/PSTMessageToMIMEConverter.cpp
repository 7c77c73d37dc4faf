#include "convert/PSTMessageToMIMEConverter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "convert/BodyConverters.h"
#include "convert/MBOXQuoting.h"
#include "convert/MailTextCodecs.h"
#include "convert/PSTHeaderSynthesis.h"
#include "convert/PSTItemIdentity.h"
#include "convert/PropertyStreamWriters.h"
#include "core/text/AsciiCase.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/text/OutputNaming.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/UUID.h"
#include "core/text/HexDigit.h"
#include "pst/ltp/heap.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

using CorvaneStringUtilities::TextEncodingInfo;
using CorvaneStringUtilities::TextEncodingInfoPtr;

namespace {

// Seeds boundaries and generated Message-IDs of the secure paths; messages are rendered on
// read-ahead threads too.
std::atomic<std::uint64_t> g_messageCounter{0};

constexpr cvpst::prop_id kBodyId = 0x1000;
constexpr cvpst::prop_id kHTMLId = 0x1013;
constexpr cvpst::prop_id kTransportHeadersId = 0x007D;
constexpr cvpst::prop_id kAttachDataId = 0x3701;

// The tag under which the message holds a property of this id, whatever its type; 0 when absent.
cvpst::prop_tag FindTag(const cvpst::const_property_object& obj, cvpst::prop_id id) {
  for (cvpst::prop_tag tag : obj.get_prop_list())
    if (cvpst::tag_id(tag) == id) return tag;
  return 0;
}

std::string UTF8(const std::wstring& text) { return CorvaneStringUtilities::WStringToUTF8(text); }

// The tag of a body (text or HTML), 0 when the message has none or holds it under a type a body
// cannot have (a number, a flag, a list): such bytes are no text, and AnalyzeMessageStructure
// names them.
cvpst::prop_tag BodyTag(const cvpst::const_property_object& obj, cvpst::prop_id id) {
  const cvpst::prop_tag tag = FindTag(obj, id);
  return tag && cvpst::property_type_lie_words(tag).empty() ? tag : 0;
}

// NULs (which end the text for many readers) as U+FFFD; true when there were any.
bool ReplaceNULs(std::wstring& text) {
  bool any = false;
  for (wchar_t& c : text)
    if (c == L'\0') {
      c = 0xFFFD;
      any = true;
    }
  return any;
}

// The same in text of an output charset: U+FFFD in UTF-8, else "?", which every charset holds.
bool ReplaceNULs(std::string& text, bool utf8) {
  if (text.find('\0') == std::string::npos) return false;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c != '\0') out += c;
    else out += utf8 ? "\xEF\xBF\xBD" : "?";
  }
  text.swap(out);
  return true;
}

bool Usable(const TextEncodingInfoPtr& e) { return e && e->available; }

bool IsHidden(cvpst::property_bag& bag) {
  return bag.prop_exists(cvpst::pr_attachment_flags) &&
         (bag.get_value_4(cvpst::pr_attachment_flags) & cvpst::attachment_flag_hidden) != 0;
}


bool IsASCIIPrintable(const std::wstring& text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0x20 && c < 0x7F; });
}

// RFC 2231 value: charset, empty language, percent-encoded UTF-8.
std::string RFC2231Value(const std::wstring& text) { return "utf-8''" + CorvaneStringUtilities::URLEscape(UTF8(text)); }

// `; key="value"`, or for text outside printable ASCII the RFC 2231 form `; key*=utf-8''...`,
// which readers decode into the same name.
// Whether a MIME tag written with its parameters (a reference to a body kept elsewhere; some
// writers' text types) names the parameter `key` (also as `key*`, RFC 2231).
bool TagHasParameter(const std::string& tag, const std::string& key) {
  for (size_t at = tag.find(';'); at != std::string::npos; at = tag.find(';', at + 1)) {
    size_t i = at + 1;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    if (tag.size() - i > key.size() && EqualsIgnoreCase(tag.substr(i, key.size()), key)) {
      size_t j = i + key.size();
      while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t')) ++j;
      if (j < tag.size() && (tag[j] == '=' || tag[j] == '*')) return true;
    }
  }
  return false;
}

std::string NameParameter(const char* key, const std::wstring& value) {
  if (IsASCIIPrintable(value)) {
    std::string quoted;
    EncodeHeaderWord(value, true, quoted);
    return std::string("; ") + key + "=" + quoted;
  }
  return std::string("; ") + key + "*=" + RFC2231Value(value);
}

// Reads the whole value of a property as text bytes.
std::string ReadAll(cvpst::const_property_object& obj, cvpst::prop_tag tag) {
  std::vector<unsigned char> bytes = obj.get_value_variable(tag);
  return std::string(bytes.begin(), bytes.end());
}

// An attachment as a warning names it: by its file or display name, from its own properties
// when they can be read, else from its row of the message's attachment table, else by its place.
std::string AttachmentWords(const cvpst::const_property_object* bag, const std::shared_ptr<cvpst::message>& message,
                            cvpst::ulonglong row) {
  for (cvpst::prop_tag t : {cvpst::pr_attach_long_filename, cvpst::pr_attach_filename, cvpst::pr_display_name}) {
    try {
      std::wstring name = bag ? cvpst::read_text_or_empty(*bag, t) : std::wstring();
      if (name.empty() && message)
        name = cvpst::read_text_or_empty(cvpst::const_table_row(row, message->get_attachment_table()), t);
      if (!name.empty()) return "attachment \"" + UTF8(name) + "\"";
    } catch (const std::exception&) {
      // nothing lost: the name only words the warning; the next one, or the place, names it.
    }
  }
  return "attachment " + std::to_string(row + 1);
}

}  // namespace

PSTMessageToMIMEConverter::PSTMessageToMIMEConverter(bool mbox, bool lfOnly, bool defaultUTF8, int defaultCodePage)
    : lfOnly_(lfOnly),
      mbox_(mbox),
      newline_(lfOnly ? "\n" : "\r\n"),
      defaultCodePage_(defaultCodePage),
      defaultUTF8_(defaultUTF8) {
  std::uint64_t unseeded = 0;
  g_messageCounter.compare_exchange_strong(unseeded, static_cast<std::uint64_t>(std::time(nullptr)));
}

const std::string& PSTMessageToMIMEConverter::UUIDText() const {
  if (uuid_.empty()) uuid_ = current_ ? PSTItemStableUUID(*current_, within_) : GenerateUUIDString();
  return uuid_;
}

std::string PSTMessageToMIMEConverter::MadeUpMessageId() const {
  return "<" + UUIDText() + "@" + std::to_string(current_ ? current_->get_id() : 0) + ">";
}

// A message without an attachment table has no attachments; one whose table cannot be read
// is written without them, and that is reported.
cvpst::ulonglong PSTMessageToMIMEConverter::AttachmentRows(const std::shared_ptr<cvpst::message>& message) {
  if (attachmentRows_ >= 0) return static_cast<cvpst::ulonglong>(attachmentRows_);
  attachmentRows_ = 0;
  try {
    // Most messages have none: the subnode tree answers that without a thrown and caught miss.
    // One that says it has attachments and has no table has lost them.
    if (!cvpst::get_subnode_block(*message->get_node().get_impl())->contains(cvpst::nid_attachment_table)) {
      const std::string lost = cvpst::attachments_lacking(message->get_property_bag(), nullptr);
      if (!lost.empty()) NoteWrittenWithout(lost);
      return 0;
    }
    attachmentRows_ = static_cast<long long>(message->get_attachment_rows());
    if (attachmentRows_ == 0) {
      const std::string lost =
          cvpst::attachments_lacking(message->get_property_bag(), message->get_attachment_table().get());
      if (!lost.empty()) NoteWrittenWithout(lost);
    }
  } catch (const std::exception& e) {
    NoteLost(std::string("Written without ") + cvpst::attachment_table_unread + e.what() + ")", "ERROR");
  }
  return static_cast<cvpst::ulonglong>(attachmentRows_);
}

int PSTMessageToMIMEConverter::Convert(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  return WriteMessage(out, message);
}

namespace {

// Passes what is written on to another stream buffer and remembers the last byte of it.
class LastByteBuffer : public std::streambuf {
 public:
  explicit LastByteBuffer(std::streambuf* target) : target_(target) {}
  int Last() const { return last_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    last_ = traits_type::to_char_type(c);
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    if (n > 0) last_ = data[n - 1];
    return target_->sputn(data, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  int last_ = -1;
};

}  // namespace

int PSTMessageToMIMEConverter::WriteMessage(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  if (!message) return kMIMEWriteNoMessage;
  // Each conversion of an item counts its embedded messages' work afresh.
  if (message->get_depth() == 0) message->start_embedded_work();
  if (mbox_) {
    // The entry ends in an empty line whatever the message's last line: the next separator
    // then starts a line of its own after one.
    LastByteBuffer tracked(out.rdbuf());
    std::ostream entry(&tracked);
    const int result = WriteMessageText(entry, message);
    if (tracked.Last() != '\n') entry << newline_;
    entry << newline_;
    entry.flush();
    if (!entry) out.setstate(std::ios::badbit);
    return result;
  }
  return WriteMessageText(out, message);
}

void PSTMessageToMIMEConverter::NoteTypeLies(const std::vector<cvpst::prop_tag>& tags, const std::string& whose) const {
  for (cvpst::prop_tag tag : tags) {
    // The bodies are named where they are left out.
    if (cvpst::tag_id(tag) == kBodyId || cvpst::tag_id(tag) == kHTMLId) continue;
    const std::string lie = cvpst::property_type_lie_words(tag);
    if (lie.empty()) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", tag);
    NoteLost("The property " + std::string(hex) + " of " + whose + " is " + lie + " (written as its stored bytes read)",
             "WARNING");
  }
}

int PSTMessageToMIMEConverter::WriteMessageText(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  problems_ = false;
  losses_.clear();
  NoteTypeLies(message->get_property_bag().get_prop_list(), "the message");
  try {
    NoteTypeLies(message->get_recipient_table()->get_prop_list(), "its recipient table");
  } catch (const std::exception&) {
    // nothing lost: the recipients are read, and a table that cannot be read reported, where
    // the header is written.
  }
  current_ = message.get();
  uuid_.clear();
  attachmentRows_ = -1;
  messageNumber_ = ++g_messageCounter;
  cvpst::property_bag& bag = message->get_property_bag();
  if (lfOnly_ && mbox_) {
    std::int64_t t;
    if (bag.prop_exists(cvpst::pr_message_delivery_time))
      t = cvpst::read_time_t_prop(bag, cvpst::pr_message_delivery_time);
    else if (bag.prop_exists(cvpst::pr_client_submit_time))
      t = cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time);
    else
      t = static_cast<std::int64_t>(std::time(nullptr));
    out << MBOXSeparatorLine(t) << newline_;
  }
  switch (GetSecureMessageKind(message)) {
    case SecureKind::kOpaque:
      WriteOpaqueSMIME(out, message);
      break;
    case SecureKind::kMultipartSigned:
      WriteMultipartSigned(out, message);
      break;
    case SecureKind::kNone:
      WritePlainMessage(out, message);
  }
  return problems_ || !losses_.empty() ? kMIMEWriteWithProblems : kMIMEWriteOK;
}

void PSTMessageToMIMEConverter::NoteLost(const std::string& text, const char* level) const {
  // The item's warning and this line say the same, on one line whatever a name holds.
  const std::string reason = EscapeControlCharactersUTF8(text);
  ErrorPrintf("%s: %s\n", level, reason.c_str());
  if (std::find(losses_.begin(), losses_.end(), reason) == losses_.end()) losses_.push_back(reason);
}

std::string PSTMessageToMIMEConverter::WarningReason() const {
  std::string reason;
  for (const std::string& loss : losses_) reason += (reason.empty() ? "" : "; ") + loss;
  if (!reason.empty() && problems_) reason += "; part of it could not be read";
  return reason;
}

PSTMessageToMIMEConverter::SecureKind PSTMessageToMIMEConverter::GetSecureMessageKind(
    const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  if (!bag.prop_exists(cvpst::pr_message_class)) return SecureKind::kNone;
  try {
    if (AttachmentRows(message) != 1) return SecureKind::kNone;
    std::string cls = UTF8(cvpst::read_text_or_empty(bag, cvpst::pr_message_class));
    if (!EqualsIgnoreCase(cls, "IPM.Note.SMIME.MultipartSigned") && !EqualsIgnoreCase(cls, "IPM.Note.SMIME") &&
        !EqualsIgnoreCase(cls, "IPM.Note.GpgOL.OpaqueEncrypted"))
      return SecureKind::kNone;
    auto att = message->make_attachment(0);
    cvpst::property_bag& ab = att->get_property_bag();
    std::string tag = UTF8(cvpst::read_text_or_empty(ab, cvpst::pr_attach_mime_tag));
    if (tag == "multipart/signed") return SecureKind::kMultipartSigned;
    if (tag == "application/pkcs7-mime" || tag == "application/x-pkcs7-mime") return SecureKind::kOpaque;
    if (tag == "application/octet-stream") {
      std::wstring name = cvpst::read_text_or_empty(ab, cvpst::pr_attach_filename);
      return name.size() >= 4 && name.compare(name.size() - 4, 4, L".p7m") == 0 ? SecureKind::kOpaque
                                                                                : SecureKind::kNone;
    }
  } catch (const std::exception&) {
    // nothing lost: the message is written as a plain one, whose attachment pass writes the
    // same attachment or reports why it cannot.
  }
  return SecureKind::kNone;
}

void PSTMessageToMIMEConverter::WriteHeaderBlock(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  cvpst::prop_tag tag = FindTag(bag, kTransportHeadersId);
  if (tag != 0) {
    std::string headers = UTF8(cvpst::read_prop<std::wstring>(bag, tag));
    if (WriteTransportHeaders(*this, out, headers, SenderFromLine(bag))) return;
  }
  WriteSynthesizedHeaders(*this, out, message);
}

std::string PSTMessageToMIMEConverter::Boundary(int state) const {
  const char* prefix = state == kStateMixed     ? "----=_NEXTPART_MIXED_"
                       : state == kStateRelated ? "----=_NEXTPART_RELATED_"
                                                : "----=_NEXTPART_ALTERNATE_";
  return prefix + std::to_string(messageNumber_);
}

void PSTMessageToMIMEConverter::WriteText(std::ostream& out, const std::string& text) {
  if (lfOnly_) {
    MBOXQuoteState state;
    QuoteFromLines(text.data(), text.size(), true, state, out);
  } else {
    // A message file has CR LF line ends throughout; stored text may have bare LF or CR.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') continue;
      out.write(text.data() + start, static_cast<std::streamsize>(i - start));
      out << "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
  }
}

void PSTMessageToMIMEConverter::WritePlainMessage(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  textCodePage_ = htmlCodePage_ = 0;
  messageNumber_ = message->get_id();
  if (bag.prop_exists(cvpst::pr_internet_cpid))
    textCodePage_ = htmlCodePage_ = static_cast<std::int32_t>(bag.get_value_4(cvpst::pr_internet_cpid));
  AnalyzeMessageStructure(message);
  WriteHeaderBlock(out, message);
  WriteMultipartSkeleton(out, message);
  WriteBodies(out, message);
  if (state_ != kStateAlternative && (flags_ & kTextAndHTML))
    out << newline_ << "--" << Boundary(kStateAlternative) << "--" << newline_ << newline_;
  relatedOpen_ = false;
  if (AttachmentRows(message) > 0) WriteAttachments(out, message);
  if (!rtfPictures_.empty()) {
    WriteRTFObjects(out);
    rtfPictures_.clear();
  }
  if (state_ == kStateRelated || state_ == kStateMixed || state_ == kStateAlternative)
    out << newline_ << "--" << Boundary(state_) << "--" << newline_ << newline_ << newline_;
  else
    out << newline_;
}

void PSTMessageToMIMEConverter::AnalyzeMessageStructure(const std::shared_ptr<cvpst::message>& message) {
  flags_ = 0;
  state_ = 0;
  rtfPictures_.clear();
  htmlFromRTF_.clear();
  htmlCharset_.reset();
  htmlText_.clear();
  const cvpst::ulonglong rows = AttachmentRows(message);
  for (cvpst::ulonglong r = 0; r < rows; ++r) {
    try {
      auto att = message->make_attachment(r);
      cvpst::property_bag& ab = att->get_property_bag();
      if (IsHidden(ab)) continue;
      flags_ |=
          cvpst::read_text_or_empty(ab, cvpst::pr_attach_content_id).empty() ? kOtherAttachments : kInlineAttachments;
    } catch (const std::exception&) {
      // nothing lost: the structure only needs a mixed part for it; WriteAttachments reads the
      // row again and reports it when it cannot be written.
      flags_ |= kOtherAttachments;
    }
  }
  cvpst::property_bag& bag = message->get_property_bag();
  // A body stored under a type a body cannot have is no text: named, and written without.
  for (const auto& [id, what] : {std::pair<cvpst::prop_id, const char*>{kBodyId, "its plain-text body"},
                                 {kHTMLId, "its HTML body"}}) {
    const cvpst::prop_tag tag = FindTag(bag, id);
    const std::string lie = tag ? cvpst::property_type_lie_words(tag) : std::string();
    if (lie.empty()) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", tag);
    NoteLost(std::string("Written without ") + what + " (the property " + hex + " is " + lie + ")", "WARNING");
  }
  bool hasHTML = BodyTag(bag, kHTMLId) != 0;
  if (!hasHTML && bag.prop_exists(cvpst::pr_rtf_compressed)) {
    // Only a message without RTF has no formatted body; an RTF body that cannot be read or
    // converted leaves the message without it (its plain text stays), and that is reported.
    std::string failure;
    try {
      if (ConvertRTFBodyToHTML(message)) {
        htmlCodePage_ = 65001;
        hasHTML = true;
        if (!rtfPictures_.empty()) flags_ |= kOtherAttachments;
      } else {
        // nothing lost: the compressed RTF holds no text.
        rtfPictures_.clear();
        htmlFromRTF_.clear();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      rtfPictures_.clear();
      htmlFromRTF_.clear();
      ErrorPrintf("ERROR: The RTF body of message %u cannot be read (%s): its formatted body is left out\n",
                  static_cast<unsigned>(message->get_id()), failure.c_str());
      problems_ = true;
    }
  }
  if (BodyTag(bag, kBodyId) != 0)
    flags_ |= hasHTML ? kTextAndHTML : kTextOnly;
  else if (hasHTML)
    flags_ |= kHTMLOnly;
}

// Source and output charsets of the text body (see WriteBodies).
namespace {
struct TextCharsets {
  TextEncodingInfoPtr source, output;
};
TextCharsets ChooseTextCharsets(bool defaultUTF8, std::int32_t textCP, std::int32_t htmlCP, std::int32_t defaultCP,
                                unsigned short bodyType) {
  TextEncodingInfoPtr T = textCP ? TextEncodingInfo::GetEncodingInfo(textCP) : nullptr;
  TextEncodingInfoPtr H = htmlCP ? TextEncodingInfo::GetEncodingInfo(htmlCP) : nullptr;
  TextEncodingInfoPtr D = TextEncodingInfo::GetEncodingInfo(defaultCP);
  TextCharsets c;
  // A Unicode value is UTF-16 whatever the file's kind; an 8-bit one is in the message's charset.
  if (bodyType == cvpst::prop_type_unicode)
    c.source = TextEncodingInfo::UTF16LE();
  else
    c.source = T ? T : D;
  bool unicodeSource = bodyType == cvpst::prop_type_unicode || defaultUTF8;
  if (Usable(H))
    c.output = (T && !Usable(T)) ? (unicodeSource ? TextEncodingInfo::UTF8() : T) : H;
  else if (Usable(T))
    c.output = T;
  else if (unicodeSource)
    c.output = TextEncodingInfo::UTF8();
  else
    c.output = T ? T : D;
  if (!c.source) c.source = TextEncodingInfo::UTF8();
  if (!c.output) c.output = TextEncodingInfo::UTF8();
  return c;
}
}  // namespace

bool PSTMessageToMIMEConverter::ConvertRTFBodyToHTML(const std::shared_ptr<cvpst::message>& message) {
  std::vector<unsigned char> compressed = message->get_property_bag().get_value_variable(cvpst::pr_rtf_compressed);
  std::vector<unsigned char> rtf, rewritten;
  std::vector<RTFPictureEntry> entries;
  DecompressRTF(compressed, rtf, entries);
  if (rtf.empty()) return false;
  ReplaceRTFAttachmentPlaceholders(rtf, entries, rewritten, rtfPictures_);
  if (!ConvertRTFToHTMLBytes(rewritten, htmlFromRTF_)) throw std::runtime_error("it does not convert to HTML");
  return true;
}

void PSTMessageToMIMEConverter::WriteMultipartSkeleton(std::ostream& out,
                                                       const std::shared_ptr<cvpst::message>& message) {
  const char* nl = newline_;
  auto contentType = [&](const char* type, int state) {
    out << "Content-Type: multipart/" << type << ";" << nl << " boundary=\"" << Boundary(state) << "\"" << nl;
  };
  if (flags_ & kOtherAttachments) {
    // A report (delivery report, read receipt) stays one: its stored type says so.
    // (Its report type is written where it is a plain token.)
    std::string reportType;
    cvpst::prop_tag tag = FindTag(message->get_property_bag(), kTransportHeadersId);
    if (tag && StoredReportType(UTF8(cvpst::read_prop<std::wstring>(message->get_property_bag(), tag)), reportType))
      out << "Content-Type: multipart/report;" << (reportType.empty() ? "" : " report-type=" + reportType + ";") << nl
          << " boundary=\"" << Boundary(kStateMixed) << "\"" << nl;
    else
      contentType("mixed", kStateMixed);
    out << nl;
    state_ = kStateMixed;
  } else if (flags_ & kInlineAttachments) {
    contentType("related", kStateRelated);
    out << nl;
    state_ = kStateRelated;
  } else if (flags_ & kTextAndHTML) {
    contentType("alternative", kStateAlternative);
    out << nl;
    state_ = kStateAlternative;
  } else if (flags_ & kHTMLOnly) {
    auto e = PrepareHTML(message);
    out << "Content-Type: text/html";
    if (e && e->codePage != 0) out << ";charset=\"" << e->name << "\"";
    out << nl << "Content-Transfer-Encoding: 8bit" << nl << nl;
    state_ = kStateHTML;
    return;
  } else {
    cvpst::prop_tag bodyTag = BodyTag(message->get_property_bag(), kBodyId);
    TextCharsets c = ChooseTextCharsets(defaultUTF8_, textCodePage_, htmlCodePage_, defaultCodePage_,
                                        bodyTag ? cvpst::tag_type(bodyTag) : static_cast<unsigned short>(cvpst::prop_type_unicode));
    out << "Content-Type: text/plain;charset=\"" << c.output->name << "\"" << nl
        << "Content-Transfer-Encoding: 8bit" << nl << nl;
    state_ = kStateText;
    return;
  }
  out << "This is a multi-part message in MIME 1.0 format" << nl << nl;
  if (state_ == kStateRelated) out << "--" << Boundary(kStateRelated) << nl;
  if (state_ == kStateMixed) out << "--" << Boundary(kStateMixed) << nl;
  if (state_ == kStateMixed && (flags_ & kInlineAttachments)) {
    contentType("related", kStateRelated);
    out << nl << "--" << Boundary(kStateRelated) << nl;
  }
  if (state_ != kStateAlternative && (flags_ & kTextAndHTML)) {
    contentType("alternative", kStateAlternative);
    out << "Content-Disposition: inline" << nl;
  }
}

void PSTMessageToMIMEConverter::WriteBodies(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  const char* nl = newline_;
  cvpst::prop_tag bodyTag = BodyTag(bag, kBodyId);
  if (bodyTag != 0) {
    TextCharsets c = ChooseTextCharsets(defaultUTF8_, textCodePage_, htmlCodePage_, defaultCodePage_,
                                        cvpst::tag_type(bodyTag));
    if (flags_ & kTextAndHTML) out << nl << "--" << Boundary(kStateAlternative) << nl;
    if (state_ != kStateText)
      out << "Content-Type: text/plain;charset=\"" << c.output->name << "\"" << nl
          << "Content-Transfer-Encoding: 8bit" << nl << nl;
    cvpst::hnid_stream_device in = bag.open_prop_stream(bodyTag);
    std::ostringstream text;
    if (c.source == c.output || c.source->codePage == c.output->codePage)
      WriteRawStream(in, text);
    else
      WriteBodyStream(in, c.source, text, c.output);
    std::string written = text.str();
    if (ReplaceNULs(written, c.output->codePage == 65001))
      NoteLost(std::string("Its plain-text body held NUL bytes, written as ") +
                   (c.output->codePage == 65001 ? "U+FFFD" : "\"?\""),
               "WARNING");
    WriteText(out, written);
    out << nl;
  }
  cvpst::prop_tag htmlTag = BodyTag(bag, kHTMLId);
  if (htmlTag != 0 || !htmlFromRTF_.empty()) {
    auto e = PrepareHTML(message);
    if (flags_ & kTextAndHTML) out << nl << "--" << Boundary(kStateAlternative) << nl;
    if (state_ != kStateHTML) {
      out << "Content-Type: text/html";
      if (e) out << ";charset=\"" << e->name << "\"";
      out << nl << "Content-Transfer-Encoding: 8bit" << nl << nl;
    }
    const bool utf8 = e && e->codePage == 65001;
    auto noNULs = [&](std::string text) {
      if (ReplaceNULs(text, utf8))
        NoteLost(std::string("Its HTML body held NUL bytes, written as ") + (utf8 ? "U+FFFD" : "\"?\""), "WARNING");
      return text;
    };
    if (htmlCharset_) {
      WriteText(out, noNULs(std::move(htmlText_)));
      htmlText_.clear();
    } else if (htmlTag != 0) {
      WriteText(out, noNULs(ReadAll(bag, htmlTag)));
    } else {
      MBOXQuoteState state;
      QuoteFromLines(reinterpret_cast<const char*>(htmlFromRTF_.data()), htmlFromRTF_.size(), true, state, out);
      htmlFromRTF_.clear();
    }
    out << nl;
  }
}

std::shared_ptr<TextEncodingInfo> PSTMessageToMIMEConverter::PrepareHTML(
    const std::shared_ptr<cvpst::message>& message) {
  if (htmlCharset_) return htmlCharset_;
  auto label = TextEncodingInfo::GetEncodingInfo(htmlCodePage_ ? htmlCodePage_ : defaultCodePage_);
  cvpst::property_bag& bag = message->get_property_bag();
  const cvpst::prop_tag htmlTag = htmlFromRTF_.empty() ? BodyTag(bag, kHTMLId) : 0;
  // Binary and 8-bit HTML is the message's own bytes in its charset, written as stored.
  if (htmlTag == 0 || cvpst::tag_type(htmlTag) != cvpst::prop_type_unicode) return label;
  const std::vector<unsigned char> bytes = bag.get_value_variable(htmlTag);
  std::u16string wide(bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
  // The message's charset when it holds every character, so that a copy whose HTML became
  // UTF-16 gives its source's bytes; else UTF-8. A UTF-16 or UTF-32 label is no 8-bit charset.
  const int cp = label ? label->codePage : 0;
  if (Usable(label) && cp != 65001 && cp != 1200 && cp != 1201 && cp != 12000 && cp != 12001) {
    std::vector<unsigned char> narrow =
        CorvaneStringUtilities::UTF16LEBytesToMultiBytes(wide.data(), wide.size() * 2, label);
    if (CorvaneStringUtilities::MultiBytesToUTF16LEBytes(narrow.data(), narrow.size(), label) == wide) {
      htmlText_.assign(narrow.begin(), narrow.end());
      return htmlCharset_ = label;
    }
  }
  htmlText_ = CorvaneStringUtilities::UTF16LEBytesToUTF8(wide.data(), wide.size() * 2);
  return htmlCharset_ = TextEncodingInfo::UTF8();
}

void PSTMessageToMIMEConverter::WriteAttachments(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  const char* nl = newline_;
  std::vector<std::pair<std::shared_ptr<cvpst::attachment>, bool>> order;
  cvpst::ulonglong rows = AttachmentRows(message);
  for (cvpst::ulonglong r = 0; r < rows; ++r) {
    std::shared_ptr<cvpst::attachment> att;
    try {
      att = message->make_attachment(r);
    } catch (const std::exception& e) {
      NoteLost("Written without " + AttachmentWords(nullptr, message, r) + " (it could not be read: " + e.what() + ")",
           "ERROR");
      continue;
    }
    bool hasId = !cvpst::read_text_or_empty(att->get_property_bag(), cvpst::pr_attach_content_id).empty();
    if (hasId)
      order.insert(order.begin(), {att, true});
    else
      order.emplace_back(att, false);
  }
  bool previousHadId = false;
  for (auto& [att, hasId] : order) {
    cvpst::property_bag& ab = att->get_property_bag();
    if (IsHidden(ab)) continue;
    if (previousHadId && !hasId && state_ == kStateMixed) {
      out << nl << "--" << Boundary(kStateRelated) << "--" << nl << nl;
      relatedOpen_ = false;
    }
    out << nl << "--" << Boundary(hasId ? kStateRelated : kStateMixed) << nl;
    previousHadId = hasId;
    relatedOpen_ = hasId;
    unsigned int method = ab.prop_exists(cvpst::pr_attach_method) ? ab.get_value_4(cvpst::pr_attach_method) : 0;
    if (method == cvpst::afbyvalue)
      WriteAttachment(out, att, hasId);
    else if (method == cvpst::afembeddedmessage)
      WriteEmbeddedMessage(out, att);
    else
      WriteUnsupportedAttachment(out, att);
  }
}

void PSTMessageToMIMEConverter::WriteAttachment(std::ostream& out, const std::shared_ptr<cvpst::attachment>& att,
                                                bool inline_) {
  const char* nl = newline_;
  cvpst::property_bag& ab = att->get_property_bag();
  cvpst::prop_tag dataTag = FindTag(ab, kAttachDataId);
  NoteTypeLies(ab.get_prop_list(), AttachmentWords(&ab, nullptr, 0));
  std::ostringstream part;
  try {
    if (dataTag == 0) {
      // An attachment without data still shows as a part, so the reader sees it was there.
      NoteLost("Written without the data of " + AttachmentWords(&ab, nullptr, 0) + " (it has none)", "ERROR");
    }
    std::string type = UTF8(cvpst::read_text_or_empty(ab, cvpst::pr_attach_mime_tag));
    // The type alone: a tag may hold the type's parameters too (a reference to a body kept
    // elsewhere, written so; some writers' text types), which are written as they stand.
    std::string bare = type.substr(0, type.find(';'));
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.pop_back();
    // The fields of a report (a delivery report's status, a read receipt, a feedback report) are
    // text lines: written as text under their own type, so that a mail program recognises the
    // report.
    const bool reportFields = EqualsIgnoreCase(bare, "message/delivery-status") ||
                                EqualsIgnoreCase(bare, "message/global-delivery-status") ||
                                EqualsIgnoreCase(bare, "message/disposition-notification") ||
                                EqualsIgnoreCase(bare, "message/global-disposition-notification") ||
                                EqualsIgnoreCase(bare, "message/feedback-report") ||
                                EqualsIgnoreCase(bare, "message/global-headers") ||
                                // A part of a message sent in pieces, and a reference to a body
                                // kept elsewhere: 7bit text of their own type (RFC 2046 5.2.2, 5.2.3).
                                EqualsIgnoreCase(bare, "message/partial") ||
                                EqualsIgnoreCase(bare, "message/external-body");
    std::vector<unsigned char> statusText;
    if (reportFields && dataTag != 0) statusText = ab.get_value_variable(dataTag);
    // Other message and multipart types may not be base64-encoded, so such stored data goes as bytes.
    if (bare.empty() || type.find_first_of("\r\n") != std::string::npos ||
        (!reportFields && EqualsIgnoreCase(bare.substr(0, 8), "message/")) ||
        EqualsIgnoreCase(bare.substr(0, 10), "multipart/"))
      type = bare = "application/octet-stream";
    part << "Content-Type: " << type;
    if (EqualsIgnoreCase(bare.substr(0, 5), "text/") && !reportFields && dataTag != 0 &&
        !TagHasParameter(type, "charset")) {
      // The charset the part came with, else what the bytes prove; else the reader must guess.
      bool unknown = false;
      const std::string charset =
          TextAttachmentCharset(UTF8(cvpst::read_text_or_empty(ab, cvpst::pr_text_attachment_charset)),
                                [&] { return ab.get_value_variable(dataTag); }, unknown);
      if (!charset.empty()) part << "; charset=\"" << charset << "\"";
      if (unknown)
        NoteLost("Written without the charset of " + AttachmentWords(&ab, nullptr, 0) +
                     " (none is stored, and its bytes are neither ASCII nor UTF-8)",
                 "ERROR");
    }
    std::wstring displayName = cvpst::read_text_or_empty(ab, cvpst::pr_display_name);
    std::wstring fileName = cvpst::read_text_or_empty(ab, cvpst::pr_attach_long_filename);
    if (fileName.empty()) fileName = cvpst::read_text_or_empty(ab, cvpst::pr_attach_filename);
    // 8-bit names whose bytes are UTF-16 (a type that lies) hold NULs: never passed on.
    const bool nulInDisplayName = ReplaceNULs(displayName);
    const bool nulInFileName = ReplaceNULs(fileName);  // both names are mended, whichever held one
    if (nulInDisplayName || nulInFileName)
      NoteLost("The name of " + AttachmentWords(&ab, nullptr, 0) + " held NUL bytes, written as U+FFFD", "WARNING");
    if (displayName.empty()) displayName = fileName;
    if (!displayName.empty() && !TagHasParameter(type, "name")) part << NameParameter("name", displayName);
    const bool eightBit = std::any_of(statusText.begin(), statusText.end(), [](unsigned char c) { return c >= 0x80; });
    part << nl << "Content-Transfer-Encoding: " << (!reportFields ? "base64" : eightBit ? "8bit" : "7bit") << nl;
    part << "Content-Disposition: " << (inline_ ? "inline" : "attachment");
    if (!fileName.empty()) part << NameParameter("filename", fileName);
    part << nl;
    std::wstring location = cvpst::read_text_or_empty(ab, cvpst::pr_attach_content_location);
    if (!location.empty()) {
      std::string value;
      EncodeHeaderWord(location, false, value);
      part << "Content-Location: " << value << nl;
    }
    std::wstring contentId = cvpst::read_text_or_empty(ab, cvpst::pr_attach_content_id);
    if (!contentId.empty()) {
      std::string value;
      EncodeHeaderWord(contentId, false, value);
      part << "Content-ID: <" << value << ">" << nl;
    }
    part << nl;
    if (reportFields) {
      std::string text(statusText.begin(), statusText.end());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      WriteText(part, text);
      part << nl;
    } else if (dataTag != 0) {
      cvpst::hnid_stream_device in = ab.open_prop_stream(dataTag);
      WriteBase64Stream(in, part, nl);
    }
    part << nl << nl;
  } catch (const std::exception& e) {
    NoteLost("Written without the data of " + AttachmentWords(&ab, nullptr, 0) + " (it could not be read: " + e.what() +
             ")",
         "ERROR");
    // The part header written so far stays, so the reader sees a (short) part.
  }
  out << part.str();
}

void PSTMessageToMIMEConverter::WriteUnsupportedAttachment(std::ostream& out,
                                                           const std::shared_ptr<cvpst::attachment>& att) {
  const char* nl = newline_;
  cvpst::property_bag& ab = att->get_property_bag();
  if (FindTag(ab, kAttachDataId) != 0 && cvpst::tag_type(FindTag(ab, kAttachDataId)) == cvpst::prop_type_binary) {
    // OLE and other methods that still carry their bytes keep them.
    WriteAttachment(out, att, false);
    return;
  }
  // A reference to a file outside the message: name what it pointed to instead of dropping it.
  std::wstring name = cvpst::read_text_or_empty(ab, cvpst::pr_attach_long_filename);
  if (name.empty()) name = cvpst::read_text_or_empty(ab, cvpst::pr_attach_filename);
  if (name.empty()) name = cvpst::read_text_or_empty(ab, cvpst::pr_display_name);
  std::wstring path = cvpst::read_text_or_empty(ab, cvpst::pr_attach_long_pathname);
  if (path.empty()) path = cvpst::read_text_or_empty(ab, cvpst::pr_attach_pathname);
  std::string text = "Attachment not included in the message: " + UTF8(name);
  if (!path.empty()) text += " (" + UTF8(path) + ")";
  out << "Content-Type: text/plain;charset=\"utf-8\"" << nl << "Content-Transfer-Encoding: 8bit" << nl
      << "Content-Disposition: attachment" << (name.empty() ? std::string() : NameParameter("filename", name + L".txt"))
      << nl << nl;
  WriteText(out, text);
  out << nl;
  NoteLost("An attachment is written as a reference (" + UTF8(name) + ")", "WARNING");
}

void PSTMessageToMIMEConverter::WriteEmbeddedMessage(std::ostream& out, const std::shared_ptr<cvpst::attachment>& att) {
  const char* nl = newline_;
  // The attachment's own values (its method among them) are named when their type lies, as
  // for any other attachment.
  NoteTypeLies(att->get_property_bag().get_prop_list(), AttachmentWords(&att->get_property_bag(), nullptr, 0));
  std::shared_ptr<cvpst::message> inner;
  try {
    inner = att->open_attached_message();
  } catch (const std::exception& e) {
    // Nothing of the part is written yet: it names what it held, so the reader sees it was there.
    const std::string words = AttachmentWords(&att->get_property_bag(), nullptr, 0);
    const bool loop = dynamic_cast<const cvpst::embedded_message_refused*>(&e) != nullptr;
    const std::string why = loop ? std::string(e.what()) : std::string("it could not be read: ") + e.what();
    NoteLost("Written without the message of " + words + " (" + why + ")", "ERROR");
    out << "Content-Type: text/plain;charset=\"utf-8\"" << nl << "Content-Transfer-Encoding: 8bit" << nl
        << "Content-Disposition: attachment" << nl << nl;
    WriteText(out, "Attached message not included: " + EscapeControlCharactersUTF8(words + " (" + why + ")"));
    out << nl;
    return;
  }
  try {
    // The nested message keeps its bodies' bytes unchanged, so it is declared 8bit.
    out << "Content-Type: message/rfc822" << nl << "Content-Transfer-Encoding: 8bit" << nl
        << "Content-Disposition: attachment" << nl << nl;
    PSTMessageToMIMEConverter nested(false, lfOnly_, defaultUTF8_, defaultCodePage_);
    if (current_) nested.within_ = PSTItemIdentityName(*current_, within_);
    const int nestedResult = nested.WriteMessage(out, inner);
    if (nestedResult != kMIMEWriteOK) {
      problems_ = problems_ || nested.problems_ || nestedResult != kMIMEWriteWithProblems;
      for (const std::string& loss : nested.losses_)
        if (std::find(losses_.begin(), losses_.end(), loss) == losses_.end()) losses_.push_back(loss);
    }
  } catch (const std::exception& e) {
    NoteLost("The message of " + AttachmentWords(&att->get_property_bag(), nullptr, 0) +
             " is written incomplete (it could not be read: " + e.what() + ")",
         "ERROR");
  }
}

void PSTMessageToMIMEConverter::WriteRTFObjects(std::ostream& out) {
  const char* nl = newline_;
  if (relatedOpen_ && state_ == kStateMixed) {
    out << nl << "--" << Boundary(kStateRelated) << "--" << nl << nl;
    relatedOpen_ = false;
  }
  for (const RTFPictureObject& picture : rtfPictures_) {
    std::wstring name = CorvaneStringUtilities::UTF8ToWString(picture.fileName);
    out << nl << "--" << Boundary(kStateMixed) << nl;
    out << "Content-Type: application/octet-stream" << NameParameter("name", name) << nl
        << "Content-Transfer-Encoding: base64" << nl << "Content-Disposition: attachment";
    if (!name.empty()) out << NameParameter("filename", name);
    out << nl << nl;
    std::vector<unsigned char> bytes;
    if (picture.hexadecimal) {
      int high = -1;
      for (unsigned char c : picture.data) {
        const int v = HexDigitValue(c);
        if (v < 0) continue;
        if (high < 0) {
          high = v;
        } else {
          bytes.push_back(static_cast<unsigned char>(high << 4 | v));
          high = -1;
        }
      }
    } else {
      bytes = picture.data;
    }
    WriteBase64Lines(bytes.data(), bytes.size(), out, nl);
    out << nl << nl;
  }
}

void PSTMessageToMIMEConverter::WriteMultipartSigned(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  const char* nl = newline_;
  WriteHeaderBlock(out, message);
  auto att = message->make_attachment(0);
  cvpst::property_bag& ab = att->get_property_bag();
  cvpst::prop_tag dataTag = FindTag(ab, kAttachDataId);
  if (dataTag == 0) {
    out.flush();
    return;
  }
  std::vector<unsigned char> data = ab.get_value_variable(dataTag);
  size_t pos = 0;
  bool lastWritten = false;
  while (pos < data.size()) {
    size_t lf = std::find(data.begin() + pos, data.end(), '\n') - data.begin();
    std::string line(data.begin() + pos, data.begin() + lf);
    pos = lf < data.size() ? lf + 1 : data.size();
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (line.empty()) break;
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation ? lastWritten : EqualsIgnoreCase(line.substr(0, 13), "Content-Type:")) {
      out << line << nl;
      lastWritten = true;
    } else {
      lastWritten = false;
    }
  }
  out << nl;
  WriteText(out, std::string(data.begin() + pos, data.end()));
  out.flush();
}

void PSTMessageToMIMEConverter::WriteOpaqueSMIME(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  const char* nl = newline_;
  WriteHeaderBlock(out, message);
  auto att = message->make_attachment(0);
  cvpst::property_bag& ab = att->get_property_bag();
  std::string type = UTF8(cvpst::read_text_or_empty(ab, cvpst::pr_attach_mime_tag));
  if (type.empty() || type.find_first_of("\r\n") != std::string::npos) type = "application/pkcs7-mime";
  std::wstring name = cvpst::read_text_or_empty(ab, cvpst::pr_attach_filename);
  out << "Content-Type: " << type << (name.empty() ? std::string("; name=\"smime.p7m\"") : NameParameter("name", name))
      << nl << "Content-Transfer-Encoding: base64" << nl << "Content-Disposition: attachment; filename=\"smime.p7m\""
      << nl << nl;
  cvpst::prop_tag dataTag = FindTag(ab, kAttachDataId);
  if (dataTag != 0) {
    cvpst::hnid_stream_device in = ab.open_prop_stream(dataTag);
    WriteBase64Stream(in, out, nl);
    out << nl << nl;
  }
}

}  // namespace CorvaneMIMEEngineCommon
