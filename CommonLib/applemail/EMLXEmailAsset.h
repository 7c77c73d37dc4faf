#pragma once
// One Apple Mail message file (.emlx): a byte-count line, that many bytes of MIME message,
// then an XML property list. The item parses the message with GMime, puts back the bodies
// that Apple Mail keeps outside the file (".emlxpart" files and the mailbox's "Attachments"
// folder, where a folder attachment is packed into a zip first), reads the read flag and
// builds the From/Date/Subject summary. GMime and pugixml stay out of this header.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/io/UninitializedBytes.h"
#include "core/model/AssetBases.h"
#include "core/model/MailForm.h"

typedef struct _GMimeMessage GMimeMessage;

namespace pugi {
class xml_document;
}

namespace CorvaneMIMEEngineCommon {

struct PSTMessageDraft;

// Appended to the summary of an item that is incomplete (flag 4).
extern const wchar_t kPartialDownloadWarning[];
// Start of the summary of a file whose byte count is 0.
extern const wchar_t kBlankEMLXSummary[];
// Start of the summary of a file whose first line is not a byte count.
extern const wchar_t kNoByteCountEMLXSummary[];

class EMLXEmailAsset : public EmailAssetBase {
 public:
  // Reads the whole file; never throws for a bad file (the item is then empty: size 0), and
  // opens nothing but regular files. Detached parts are read only from inside `libraryRoot`
  // (canonical); without one, from inside the folder above the message's folder.
  // `form`: the form the item will be written in, when known; for MIME and mbox a message
  // without detached parts is parsed only as far as its header until more is asked for.
  // `fd`: the file at `path` open already, read from and closed (taken over), or -1;
  // `fdSize`: its size when the caller found it a regular file (no second look), or -1.
  explicit EMLXEmailAsset(const std::string& path, const std::string& libraryRoot = std::string(),
                          MailForm form = MailForm::kNone, int fd = -1, int64_t fdSize = -1);
  ~EMLXEmailAsset() override;

  // 1 once the message was parsed, else 0.
  uint64_t GetSize() override { return parsed_; }
  // Marks the item written with a warning for `reason` (one its reading finds, not the file).
  void WarnBecause(const std::wstring& reason) { WarnFor(reason); }
  // The file's first line is not a byte count: it is no message file (not one Apple Mail has
  // yet to download).
  bool LacksByteCount() const { return lacksByteCount_; }

  // The MIME message: the file's own bytes when no part was detached, else GMime's writing of
  // the restored message. False when there is none or the stream refused the bytes.
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) override;
  // "From - <date>\n", the message with mbox quoting, "\n"; false when there is no message or
  // the stream failed.
  bool WriteMBOXEntry(std::ostream& out) override;
  // A message written as its held bytes (no detached part put back) gets its file made here.
  bool PrepareMIMEFile(const std::string& folder) override;
  bool TakeMIMEFile(int& fd, std::string& hiddenPath) override;
  // Fills the new PST message from the parsed message and sets its read flag when the .emlx
  // flags say read. False without a parsed message; a part that could not be converted makes
  // the item incomplete (KeepConvertedMessage).
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override;

  // Fills summary, item id and file title from the parsed message.
  void BuildSummary();

  // The parsed message (owned by the item), null when there is none. Read it only: WriteMIME
  // may answer the file's bytes instead of the message.
  GMimeMessage* GetMessage() { return WholeMessage(); }
  const std::string& GetPath() const { return path_; }
  // The .emlx file.
  std::wstring GetLogName() override;
  // The size of the file as it was read (0 when it could not be).
  uint64_t GetFileBytes() const { return fileBytes_; }
  bool HasNoHeaders() const { return noHeaders_; }

  // For PST messages, the draft below; other forms write the file's bytes or the parsed
  // message, which reading the item made already (0). What the writer will not need of the
  // parsed message is freed here.
  uint64_t PrepareAhead(MailForm form, const std::shared_ptr<ICancelable>& cancel = nullptr) override;
  // Converts the parsed message into a PST draft, which CopyToPST then only writes. For a
  // worker thread, before the item is handed over; the bytes the draft holds. A stop during
  // it is kept in the draft and thrown by CopyToPST.
  uint64_t DraftForPST(const std::shared_ptr<ICancelable>& cancel = nullptr);

 private:
  // The message with its body: parsed now when only its header was (headerOnly_), or again
  // when it was let go (messageLetGo_).
  GMimeMessage* WholeMessage();
  // The summary, item id and file title from the message's sender, date (0: none), id and
  // subject.
  void SetSummary(const std::string& senderText, int64_t seconds, const std::string& messageId,
                  const std::wstring& subjectText);
  bool HasMessage() const { return message_ || messageLetGo_; }

  // What an mbox entry takes from the parsed header, made before the header was let go
  // (PrepareAhead): the message's date (0: none) and the synthesized Received line ("" when
  // none is due).
  struct MBOXHead {
    int64_t seconds = 0;
    std::string received;
  };
  std::optional<MBOXHead> mboxHead_;
  // The whole mbox entry (separator, Received line, quoted lines, the entry's ending), made
  // on the worker from mboxHead_ and the held bytes: the writer only appends it.
  std::optional<std::string> mboxEntry_;
  // The MIME file PrepareMIMEFile made and not yet handed over, closed with the item when it is
  // never written: its descriptor, kept among the files ahead (FilesAhead), which may
  // drop it; `mimeMade_` (this item's own) says one was made and not handed over.
  int mimeFd_ = -1;
  bool mimeMade_ = false;
  std::unique_ptr<PSTMessageDraft> pstDraft_;
  // message_ was made from the header block alone (the constructor's `form`).
  bool headerOnly_ = false;
  bool pstDraftUsed_ = false;
  // message_ was freed once the PST draft was made, or (a header read alone) before a MIME
  // write; messageData_ holds its bytes.
  bool messageLetGo_ = false;
  std::shared_ptr<GMimeMessage> message_;
  std::string path_;
  // Offset and length of the message in the file while it matches the parsed message.
  std::optional<std::pair<uint64_t, uint64_t>> messageBytes_;
  // Those bytes, read with the file when the message is not too large.
  std::shared_ptr<UninitializedBytes> messageData_;
  uint64_t parsed_ = 0;
  bool lacksByteCount_ = false;
  uint64_t fileBytes_ = 0;
  bool noHeaders_ = false;
  // Header lines were kept from the parser while MIME and mbox copy the file whole: only a
  // PST message written from the parsed message lacks them.
  bool headerCutForPST_ = false;
  // The header was read the lenient way (BoundHeaderBlock): CopyToPST warns.
  bool headerRepairedForPST_ = false;
};

// The top level of the first <plist><dict>: each <key> with the text of the element after it
// ("" when there is none, or when it is an array or dictionary).
void ReadPlistDictionary(const pugi::xml_document& document, std::map<std::string, std::string>& values);

}  // namespace CorvaneMIMEEngineCommon
