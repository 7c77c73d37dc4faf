#include "formats/ICSAssetStore.h"

#include "formats/FormatSupport.h"
#include "formats/ICSAssets.h"

namespace CorvaneMIMEEngineCommon {

ICSAssetStore::ICSAssetStore(const std::string& location, const std::string& defaultFolderPath,
                             const std::wstring& displayName, bool singleFile, const std::string& stateDbPath,
                             bool tasks)
    : FileTreeAssetStore(location, defaultFolderPath,
                         !displayName.empty() ? displayName : tasks ? L"Tasks Store" : L"Calendar Store",
                         kStoreTypeICS, stateDbPath),
      singleFile_(singleFile),
      tasks_(tasks) {}

std::shared_ptr<FileTreeAssetFolder> ICSAssetStore::NewFolder(const std::string& path,
                                                              std::weak_ptr<IAssetFolderMutable> parent,
                                                              bool isDefault) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return std::make_shared<ICSAssetFolder>(path, self, std::move(parent), singleFile_, isDefault, tasks_);
}

bool ICSAssetStore::IsDefaultKind(int32_t assetType) {
  return assetType == kAssetTypeCalendarEvent || (tasks_ && assetType == kAssetTypeTask);
}

ICSAssetFolder::ICSAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, bool singleFile, bool flag, bool tasks)
    : FileTreeAssetFolder(path, std::move(store), std::move(parent), flag, singleFile,
                          tasks ? kFolderTypeTasks : kFolderTypeCalendar, true),
      tasks_(tasks) {}

bool ICSAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".ics"); }

std::shared_ptr<IAsset> ICSAssetFolder::ReadItem(const std::string& path) { return ReadICSItem(path, tasks_); }

namespace {

// The calendar object an item came with; items made here (from PST) get ours.
const CalendarEnvelope& EnvelopeOf(IAsset& asset) {
  static const CalendarEnvelope ours;
  const auto* item = dynamic_cast<const ICalendarObjectItem*>(&asset);
  return item ? item->GetEnvelope() : ours;
}

}  // namespace

bool ICSAssetFolder::StandsApart(IAsset& asset) { return singleFile_ && EnvelopeOf(asset).IsVCalendar10(); }

std::string ICSAssetFolder::ItemPrefix(IAsset& asset) {
  if (!singleFile_ || StandsApart(asset)) return EnvelopeOf(asset).Begin();
  return {};
}

std::string ICSAssetFolder::ItemSuffix(IAsset& asset) {
  if (!singleFile_ || StandsApart(asset)) return CalendarEnvelope::End();
  return {};
}

std::string ICSAssetFolder::SingleFileHeader() { return CalendarEnvelope::Merged().Begin(); }

std::string ICSAssetFolder::SingleFileFooter() { return CalendarEnvelope::End(); }

bool ICSAssetFolder::Accepts(IAsset& asset) {
  return tasks_ ? asset.GetAssetType() == kAssetTypeTask && dynamic_cast<ITaskAsset*>(&asset)
                : asset.GetAssetType() == kAssetTypeCalendarEvent && dynamic_cast<ICalendarEventAsset*>(&asset);
}

bool ICSAssetFolder::WriteItem(IAsset& asset, std::ostream& out) {
  if (tasks_) return dynamic_cast<ITaskAsset&>(asset).WriteICS(out, nullptr);
  return dynamic_cast<ICalendarEventAsset&>(asset).WriteICS(out, nullptr);
}

}  // namespace CorvaneMIMEEngineCommon
