#include "formats/ICSAssetStore.h"

#include <sstream>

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
const ICalendarEnvelope& EnvelopeOf(IAsset& asset) {
  static const ICalendarEnvelope ours;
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
  if (!singleFile_ || StandsApart(asset)) return ICalendarEnvelope::End();
  return {};
}

std::string ICSAssetFolder::SingleFileHeader() { return ICalendarEnvelope::Merged().Begin(); }

std::string ICSAssetFolder::SingleFileFooter() { return ICalendarEnvelope::End(); }

bool ICSAssetFolder::Accepts(IAsset& asset) {
  return tasks_ ? asset.GetAssetType() == kAssetTypeTask && dynamic_cast<ITaskAsset*>(&asset)
                : asset.GetAssetType() == kAssetTypeCalendarEvent && dynamic_cast<ICalendarEventAsset*>(&asset);
}

bool ICSAssetFolder::WriteItem(IAsset& asset, std::ostream& out) {
  ICalendarTimeZones itemZones;
  ICalendarTimeZones& zones = singleFile_ ? fileZones_ : itemZones;
  std::ostringstream components;
  const bool ok = tasks_ ? dynamic_cast<ITaskAsset&>(asset).WriteICSComponents(components, zones)
                         : dynamic_cast<ICalendarEventAsset&>(asset).WriteICSComponents(components, zones);
  if (!ok) return false;
  out << ICalendarEnvelope::TimeZones(zones) << components.str();
  return true;
}

AssetWriteResult ICSAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                                          const LoggerPtr& logger, const CancelablePtr& cancelable,
                                          const std::string& itemId) {
  AssetWriteResult result = FileTreeAssetFolder::AddAsset(asset, presenter, logger, cancelable, itemId);
  if (singleFile_ && (result.code == AssetWritten || result.code == AssetWrittenWithWarning)) fileZones_.MarkWritten();
  return result;
}

}  // namespace CorvaneMIMEEngineCommon
