// The MBOX reader on arbitrary file bytes: the data file cut into entries, each entry read
// as an export reads it.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "formats/MBOXAssetFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaneMIMEEngineCommon;
  cvfuzz::Startup();
  static const std::filesystem::path path = cvfuzz::ScratchDir() / "Input.mbox";
  cvfuzz::WriteFile(path, data, size);
  auto folder = std::make_shared<MBOXAssetFolder>(path.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
  folder->UpdateItemCount();
  std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  if (!it || it->First() != 0) return 0;
  uint64_t count = 0;
  it->GetItemCount(&count);
  // Every entry holds at least one line, so there are never more entries than bytes.
  for (size_t n = 0; it->HasCurrent(); it->Increment()) {
    if (++n > size + 1) std::abort();
    std::shared_ptr<IAssetQueryResult> r = it->GetCurrent();
    if (!r) continue;
    if (auto email = std::dynamic_pointer_cast<IEmailAsset>(r->GetAsset())) cvfuzz::ReadEmailItem(*email);
  }
  return 0;
}
