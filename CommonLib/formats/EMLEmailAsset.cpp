#include "formats/EMLEmailAsset.h"

#include <sys/stat.h>

#include <cstdio>
#include <ostream>

#include "convert/MBOXQuoting.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

EMLEmailAsset::FileBytes EMLEmailAsset::ReadWholeFile(const std::string& path) {
  auto data = std::make_shared<ByteVector>();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {data, true};
  // Room for the whole file at once: grown step by step, a large message would pass through a
  // buffer up to twice its size beside the one it is copied from. The size is only a hint (the
  // file may change while it is read).
  struct stat st {};
  if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data->reserve(static_cast<size_t>(st.st_size));
  unsigned char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data->insert(data->end(), buffer, buffer + got);
  const bool failed = std::ferror(file) != 0;  // a directory opens but cannot be read
  std::fclose(file);
  if (failed) data->clear();
  return {data, failed};
}

EMLEmailAsset::EMLEmailAsset(const std::string& path) : EMLEmailAsset(ReadWholeFile(path), path) {}

EMLEmailAsset::EMLEmailAsset(FileBytes read, const std::string& path)
    : MIMEBytesEmailAssetBase(std::move(read.data), 0), readFailed_(read.failed), path_(path) {}

std::wstring EMLEmailAsset::GetLogName() {
  return path_.empty() ? MIMEBytesEmailAssetBase::GetLogName() : PathStringToWString(path_);
}

EMLEmailAsset::EMLEmailAsset(ByteVectorPtr data, uint16_t flags)
    : MIMEBytesEmailAssetBase(std::move(data), flags) {}

bool EMLEmailAsset::WriteMBOXEntry(std::ostream& out) {
  if (readFailed_) return false;
  out << MakeSeparatorLine() << '\n';
  EndMBOXEntry(WriteMessageToMBOX(data_->data(), data_->size(), message_.get(), out), out);
  return static_cast<bool>(out);
}

bool EMLEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (readFailed_ || !out) return false;
  const std::size_t envelope = EnvelopeLineLength(reinterpret_cast<const char*>(data_->data()), data_->size());
  const std::size_t size = data_->size() - envelope;
  if (size == 0) return true;
  return out->WriteLocked(data_->data() + envelope, size) == size;
}

}  // namespace CorvaneMIMEEngineCommon
