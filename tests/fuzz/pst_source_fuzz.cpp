// A PST file as the source of an export, on arbitrary bytes: the store is opened and walked as
// the export driver walks it, each item rendered to every form an output asks of it. Where the
// driver catches (opening the store, starting a folder's walk, one item) this catches too;
// the folder operations around them are called bare, so an exception that leaves one (and
// would end a real run) is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/model/AssetTypes.h"
#include "core/runtime/ReadAhead.h"
#include "pststore/PSTAssetStore.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

void RenderItem(const std::shared_ptr<IAsset>& item) {
  item->GetPreviewText();
  item->GetLogName();
  item->GetAssetFlags();
  if (auto mail = std::dynamic_pointer_cast<IEmailAsset>(item)) cvfuzz::ReadEmailItem(*mail);
  std::ostringstream out;
  if (auto contact = std::dynamic_pointer_cast<IContactAsset>(item)) {
    contact->GetItemId();
    for (int32_t variant = 0; variant <= 2; ++variant) contact->WriteVCF(out, variant);
  }
  if (auto event = std::dynamic_pointer_cast<ICalendarEventAsset>(item)) event->WriteICS(out, nullptr);
  if (auto task = std::dynamic_pointer_cast<ITaskAsset>(item)) task->WriteICS(out, nullptr);
  if (auto note = std::dynamic_pointer_cast<INoteAsset>(item)) note->WriteTextNote(out);
}

void WalkItems(const std::shared_ptr<IAssetFolder>& folder) {
  std::shared_ptr<IAssetIterator> it;
  try {
    it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    if (!it || it->First() != 0) return;
  } catch (const std::exception&) {
    return;  // the folder's items cannot be listed: the driver names the folder
  }
  uint64_t count = 0;
  it->GetItemCount(&count);
  for (int budget = 2000; it->IsValid() && budget > 0; --budget) {
    try {
      std::shared_ptr<IAssetQueryResult> query = it->GetCurrent();
      if (query && query->GetAsset()) RenderItem(query->GetAsset());
    } catch (const std::exception&) {
      // one item that cannot be read: the driver counts it as failed and goes on
    }
    it->Increment();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvfuzz::Startup();
  // The walk on this thread: workers would only add scheduling noise to each input.
  static const bool noWorkers = [] {
    SetReadAheadWorkers(0);
    return true;
  }();
  (void)noWorkers;
  static const std::filesystem::path path = cvfuzz::ScratchDir() / "source.pst";
  cvfuzz::WriteFile(path, data, size);
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  int32_t opened = kResultFailed;
  try {
    opened = store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr);
  } catch (const std::exception&) {
    std::abort();  // Open answers a code: an exception would reach the front
  }
  if (opened != kResultSuccess) return 0;
  std::vector<std::shared_ptr<IAssetFolder>> stack{store->GetRootFolder(kFolderTypeRoot)};
  for (int budget = 500; !stack.empty() && budget > 0; --budget) {
    std::shared_ptr<IAssetFolder> folder = std::move(stack.back());
    stack.pop_back();
    if (!folder) continue;
    folder->GetFullPath();
    folder->GetItemCount();
    folder->GetSubFolderReadError();
    for (const auto& child : folder->GetSubFolders()) stack.push_back(child);
    WalkItems(folder);
  }
  store->Close(nullptr, nullptr);
  return 0;
}
