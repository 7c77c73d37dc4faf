#include "formats/MIMEBytesEmailAsset.h"

#include <gmime/gmime.h>

#include <ctime>

#include "convert/GMimeToPSTMessageConverter.h"
#include "convert/MimeHeaderText.h"
#include "core/io/DataStream.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/io/GObjectPtr.h"
#include "core/io/GMimeStreamCVData.h"
#include "core/text/MimeHeaderBounds.h"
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
  GMimeToPSTMessageConverter converter(file.get());
  // A message converted with problems (a part, a date or a sender it is written without, each
  // named on the error stream) is kept with what was written, and the item is a warning.
  const int result = converter.Convert(message_.get(), message, true);
  if (result == kConvertWithProblems) assetFlags_ |= kAssetFlagIncomplete;
  return result == kConvertOK || result == kConvertWithProblems;
}

void MIMEBytesEmailAssetBase::ParseAndSummarize() {
  // GMime reads the shared bytes in place through the bridge stream.
  // A header beyond bounds is damage: the parser is given the message without it.
  bool headerCut = false;
  if (GObjectPtr<GMimeStream> stream{GMimeStreamCVData::Create(MakeMemoryStream(data_))}) {
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), headerCut));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
    message_ = ShareGObject(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }

  GMimeMessage* msg = message_.get();
  std::wstring from;
  if (msg) {
    from = UTF8ToWString(MessageSenderText(GMIME_OBJECT(msg)));
    if (GDateTime* date = g_mime_message_get_date(msg)) messageTime_ = g_date_time_to_unix(date);
  }
  const std::wstring wideSubject = msg ? DecodedHeaderText(GMIME_OBJECT(msg), "Subject") : std::wstring();
  const char* messageId = msg ? g_mime_message_get_message_id(msg) : nullptr;
  itemId_ = messageId ? messageId : "";
  // A message without a date shows the date of Unix time 0.
  const std::string date = FormatRFC822Date(&messageTime_, nullptr);
  previewText_ = MailPreviewText(from, UTF8ToWString(date), wideSubject);
  SetFileTitleFrom(wideSubject);
  if (headerCut) {
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kDamagedHeaderWarning;
  }
}

std::string MIMEBytesEmailAssetBase::MakeSeparatorLine() const {
  return MBOXSeparatorLine(messageTime_ != 0 ? messageTime_ : static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace CorvaneMIMEEngineCommon
