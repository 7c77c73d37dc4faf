#pragma once
// Writes one PST message as MIME text: a standalone message (CR LF line ends) or one entry of
// an mbox file (LF line ends, a "From - " line first, "From " lines quoted).
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "convert/CompressedRTF.h"

namespace cvpst {
using ulonglong = unsigned long long;
using prop_tag = unsigned int;  // as in pst/ltp/prop_tags.h
class message;
class attachment;
}  // namespace cvpst

namespace CorvaneStringUtilities {
class TextEncodingInfo;
}

namespace CorvaneMIMEEngineCommon {

inline constexpr int kMIMEWriteOK = 0;
inline constexpr int kMIMEWriteWithProblems = 1;  // written, but some attachment is missing or damaged
inline constexpr int kMIMEWriteNoMessage = 2;

class PSTMessageToMIMEConverter {
 public:
  PSTMessageToMIMEConverter(bool mbox, bool lfOnly, bool defaultUTF8, int defaultCodePage);

  // kMIMEWriteNoMessage for a null message; kMIMEWriteWithProblems when some attachment or the
  // recipient table could not be read whole (it is reported on the error stream); kMIMEWriteOK
  // otherwise.
  virtual int Convert(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  virtual int WriteMessage(std::ostream& out, const std::shared_ptr<cvpst::message>& message);

  const char* Newline() const { return newline_; }
  // Lines that begin with "From " (after any '>') are quoted: the text is an mbox entry.
  bool QuotesFromLines() const { return lfOnly_; }
  // Something of the message could not be read whole (reported on the error stream by the
  // caller): the write answers kMIMEWriteWithProblems.
  void NoteProblem() const { problems_ = true; }
  // The message is written without `what` (in the words after "Written without "): said on the
  // error stream and in the item's warning.
  void NoteWrittenWithout(const std::string& what) const { NoteLost("Written without " + what, "ERROR"); }
  // After a write that answered kMIMEWriteWithProblems: what the message was written without,
  // in the words of the lines that said so (an attachment that is only a reference, an
  // attachment or its data that could not be read, each named); empty when all that is missing
  // is said by the general words ("part of it could not be read").
  std::string WarningReason() const;
  std::uint64_t MessageNumber() const { return messageNumber_; }
  // Made when first asked for: most messages have a Message-ID of their own. Derived from the
  // message's ids (the store's record key, its node id and those of the messages that embed
  // it), so every export of the message gives the same one.
  const std::string& UUIDText() const;
  // "<UUIDText@node id>": the Message-ID given to a message without one.
  std::string MadeUpMessageId() const;

  // Structure flags.
  static constexpr unsigned kTextOnly = 1, kHTMLOnly = 2, kInlineAttachments = 4, kOtherAttachments = 8,
                            kTextAndHTML = 16;
  // Structure states.
  static constexpr int kStateText = 1, kStateHTML = 2, kStateRelated = 4, kStateMixed = 8, kStateAlternative = 16;

 private:
  // Something left out, named: said on the error stream at `level` ("ERROR", "WARNING") in the
  // words of the item's warning.
  void NoteLost(const std::string& reason, const char* level) const;
  // Each of the tags whose stored type its property cannot have (cvpst::property_type_lie_words),
  // as a loss of `whose`.
  void NoteTypeLies(const std::vector<cvpst::prop_tag>& tags, const std::string& whose) const;
  // The message itself, without the empty line that ends an mbox entry.
  int WriteMessageText(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  // How a message keeps its security: not at all (or not in a form written as such), as a
  // multipart/signed entity in its one attachment, or as an opaque S/MIME or PGP blob there.
  enum class SecureKind { kNone, kMultipartSigned, kOpaque };
  SecureKind GetSecureMessageKind(const std::shared_ptr<cvpst::message>& message);
  void WriteHeaderBlock(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void WritePlainMessage(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void AnalyzeMessageStructure(const std::shared_ptr<cvpst::message>& message);
  void WriteMultipartSkeleton(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void WriteBodies(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void WriteAttachments(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void WriteAttachment(std::ostream& out, const std::shared_ptr<cvpst::attachment>& attachment, bool inline_);
  void WriteUnsupportedAttachment(std::ostream& out, const std::shared_ptr<cvpst::attachment>& attachment);
  void WriteEmbeddedMessage(std::ostream& out, const std::shared_ptr<cvpst::attachment>& attachment);
  void WriteRTFObjects(std::ostream& out);
  void WriteMultipartSigned(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  void WriteOpaqueSMIME(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  // Text as the output wants it: unchanged, or with LF line ends and "From " lines quoted.
  void WriteText(std::ostream& out, const std::string& text);
  std::string Boundary(int state) const;
  // The body held only as compressed RTF, as HTML in htmlFromRTF_; false when the RTF is
  // empty, an exception when it cannot be read or converted.
  bool ConvertRTFBodyToHTML(const std::shared_ptr<cvpst::message>& message);
  // The charset the HTML part is labelled with. HTML stored as UTF-16 text (tag's type
  // PT_UNICODE) is converted into it here and kept in htmlText_ until written.
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> PrepareHTML(const std::shared_ptr<cvpst::message>& message);

  bool lfOnly_;
  bool mbox_;
  const char* newline_;
  int state_ = 0;
  unsigned flags_ = 0;
  std::uint64_t messageNumber_ = 0;
  std::int32_t textCodePage_ = 0;
  std::int32_t htmlCodePage_ = 0;
  std::int32_t defaultCodePage_;
  bool defaultUTF8_;
  mutable std::string uuid_;
  // The message being written, and the identity name of the message that embeds it.
  const cvpst::message* current_ = nullptr;
  std::string within_;
  // What the attachment table holds, asked once per message (-1: not asked yet); a table that
  // cannot be read is reported once and counts as none.
  long long attachmentRows_ = -1;
  cvpst::ulonglong AttachmentRows(const std::shared_ptr<cvpst::message>& message);
  std::vector<unsigned char> htmlFromRTF_;
  // Set once UTF-16 HTML has been converted into htmlText_ (see PrepareHTML).
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> htmlCharset_;
  std::string htmlText_;
  std::vector<RTFPictureObject> rtfPictures_;
  bool relatedOpen_ = false;
  mutable bool problems_ = false;
  // What was left out of a message read whole (see WarningReason), each said once.
  mutable std::vector<std::string> losses_;
};

}  // namespace CorvaneMIMEEngineCommon
