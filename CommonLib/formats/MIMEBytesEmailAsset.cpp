#include "formats/MIMEBytesEmailAsset.h"

#include <gmime/gmime.h>

#include <cstring>
#include <ctime>

#include "convert/GMimeToPSTMessageConverter.h"
#include "convert/LenientUTF8.h"
#include "convert/MimeHeaderText.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/io/GObjectPtr.h"
#include "core/io/GMimeStreamCVData.h"
#include "convert/MimeHeaderBounds.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

using CorvaneStringUtilities::UTF8ToWString;

MIMEBytesEmailAssetBase::MIMEBytesEmailAssetBase(ByteVectorPtr data, uint16_t flags)
    : data_(data ? std::move(data) : std::make_shared<ByteVector>()) {
  assetFlags_ = flags;
  previewText_.reserve(512);
  ParseAndSummarize();
}

bool MIMEBytesEmailAssetBase::CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) {
  if (!message_ || !message) return false;
  if (headerCut_) {
    headerCut_ = false;  // warned once
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kDamagedHeaderWarning;
  }
  if (headerRepaired_) {
    headerRepaired_ = false;  // warned once
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kLenientHeaderWarning;
  }
  GMimeToPSTMessageConverter converter(file.get());
  return KeepConvertedMessage([&] { return converter.Convert(message_.get(), message); }, assetFlags_,
                              previewText_, warningReason_);
}

bool KeepConvertedMessage(const std::function<ConvertResult()>& convert, uint16_t& flags, std::wstring& preview,
                          std::wstring& warningReason) {
  std::string errors;
  ConvertResult result;
  {
    ErrorTextCapture capture;
    result = convert();
    errors = capture.Take();
  }
  WriteErrorText(errors);
  if (result != ConvertResult::kOK && result != ConvertResult::kWithProblems) return false;
  // What the error stream named, each once (every nesting level of a message says the same of
  // the one inside it); warnings, which lose nothing, apart.
  std::wstring parts, warnings;
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(start, end - start);
    start = end + 1;
    bool warning = false;
    for (const char* prefix : {"ERROR: MIME : ", "ERROR: ", "WARNING: MIME : "})
      if (line.compare(0, std::strlen(prefix), prefix) == 0) {
        warning = prefix[0] == 'W';
        line.erase(0, std::strlen(prefix));
        break;
      }
    std::wstring& list = warning ? warnings : parts;
    const std::wstring named = L"\r\n  " + LenientUTF8ToWString(line);
    if (line.empty() || list.find(named) != std::wstring::npos) continue;
    list += named;
  }
  if (result == ConvertResult::kWithProblems) {
    // The message holds everything else: it is kept, and the log names what it lacks.
    // Converted with a loss, not unread: the log's warning says so, as the summary does.
    IAsset::AddWarningReason(flags, warningReason, L"Written without what could not be converted");
    preview += L"\r\n(Warning: This email was written without what could not be converted:";
    preview += parts.empty() ? std::wstring(L"\r\n  a part of it") : parts;
    preview += L")";
  }
  if (!warnings.empty()) {
    // Read leniently (a name without an address kept as a name): a warning on the item, which
    // lacks nothing of it.
    if (result == ConvertResult::kOK) IAsset::AddWarningReason(flags, warningReason, L"Written whole, with a warning");
    preview += L"\r\n(Warning: This email was read leniently:" + warnings + L")";
  }
  return true;
}

void MIMEBytesEmailAssetBase::ParseAndSummarize() {
  // GMime reads the shared bytes in place through the bridge stream.
  // A header beyond bounds is damage: the parser is given the message without it. The copy
  // formats write the bytes and lose nothing; CopyToPST warns.
  if (GObjectPtr<GMimeStream> stream{GMimeStreamCVData::Create(MakeMemoryStream(data_))}) {
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), headerCut_, headerRepaired_));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
    message_ = ShareGObject(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }

  GMimeMessage* msg = message_.get();
  std::wstring from;
  if (msg) {
    from = UTF8ToWString(MessageSenderText(GMIME_OBJECT(msg)));
    // Read as the PST conversion reads it: the preview, the log and the separator agree with it.
    std::int64_t seconds = 0;
    if (MessageDate(GMIME_OBJECT(msg), seconds)) messageTime_ = seconds;
  }
  const std::wstring wideSubject = msg ? DecodedHeaderText(GMIME_OBJECT(msg), "Subject") : std::wstring();
  itemId_.clear();
  if (msg) MessageIdText(GMIME_OBJECT(msg), itemId_);
  // A message without a date shows the date of Unix time 0.
  const std::string date = FormatRFC822Date(&messageTime_, nullptr);
  previewText_ = MailPreviewText(from, UTF8ToWString(date), wideSubject);
  SetFileTitleFrom(wideSubject);
}

std::string MIMEBytesEmailAssetBase::MakeSeparatorLine() const {
  return MBOXSeparatorLine(messageTime_ != 0 ? messageTime_ : static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace CorvaneMIMEEngineCommon
