#pragma once
// The part shared by the e-mail items that keep a message's own MIME bytes (an EML file, one
// mbox entry, the Apple Mail placeholder): the bytes, the message GMime parsed from them, and
// the summary fields built from its headers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetBases.h"

typedef struct _GMimeMessage GMimeMessage;

namespace CorvaneMIMEEngineCommon {

using ByteVector = std::vector<unsigned char>;
using ByteVectorPtr = std::shared_ptr<ByteVector>;

class MIMEBytesEmailAssetBase : public EmailAssetBase {
 public:
  uint64_t GetSize() override { return data_ ? data_->size() : 0; }
  // Fills the new PST message from the parsed message. False when the bytes gave no message
  // or some part could not be converted (the message keeps what was written).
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

 private:
  void ParseAndSummarize();
};

}  // namespace CorvaneMIMEEngineCommon
