#pragma once
// The part shared by the e-mail items that keep a message's own MIME bytes (an EML file, one
// mbox entry, the Apple Mail placeholder): the bytes, the message GMime parsed from them, and
// the summary fields built from its headers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/ConvertResult.h"
#include "core/model/AssetBases.h"

typedef struct _GMimeMessage GMimeMessage;

namespace CorvaneMIMEEngineCommon {

using ByteVector = std::vector<unsigned char>;
using ByteVectorPtr = std::shared_ptr<ByteVector>;

class MIMEBytesEmailAssetBase : public EmailAssetBase {
 public:
  uint64_t GetSize() override { return data_ ? data_->size() : 0; }
  // Fills the new PST message from the parsed message. False when the bytes gave no message;
  // a part that could not be converted makes the item incomplete (KeepConvertedMessage). A header line
  // the parser was not given makes the item incomplete here: the PST message is the only
  // output written from the parsed message.
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override;

  // The parsed message (owned by this item); null when the bytes gave none.
  GMimeMessage* GetMessage() const { return message_.get(); }
  const ByteVectorPtr& GetData() const { return data_; }
  // Unix time of the Date header; 0 without one.
  int64_t GetMessageTime() const { return messageTime_; }

 protected:
  // `data` is shared, not copied; null is taken as no bytes.
  MIMEBytesEmailAssetBase(ByteVectorPtr data, uint16_t flags);

  // "From - " and the message date (the current time when it has none), no line end.
  std::string MakeSeparatorLine() const;

  ByteVectorPtr data_;
  std::shared_ptr<GMimeMessage> message_;
  int64_t messageTime_ = 0;
  // Header lines beyond the bounds of convert/MimeHeaderBounds.h were kept from the parser.
  // The bytes written to MIME and mbox still hold them.
  bool headerCut_ = false;
  // The header was read the lenient way (BoundHeaderBlock): CopyToPST warns.
  bool headerRepaired_ = false;

 private:
  void ParseAndSummarize();
};

// Runs `convert`, a conversion into a new PST message that answers a result of
// GMimeToPSTMessageConverter, and says whether the message is kept: true for a message
// written whole, and for one written with a part that could not be converted, which makes the
// item incomplete with a warning in `preview` naming each such part. A message read leniently
// but whole ("WARNING: MIME : " lines, such as a name without an address) is written with a
// warning that names each, not as incomplete. The conversion's error lines still go to the
// error stream.
bool KeepConvertedMessage(const std::function<ConvertResult()>& convert, uint16_t& flags, std::wstring& preview,
                          std::wstring& warningReason);

}  // namespace CorvaneMIMEEngineCommon
