#pragma once
// Calendar events or tasks kept as ".ics" files in a directory tree (store type 12): one
// VCALENDAR file per item ("<title>_<n>.ics") with the calendar object the item came with
// (its VERSION and properties), or in single-file mode one file per folder holding one 2.0
// VCALENDAR with every item of the folder, followed by one object of its own for each
// vCalendar 1.0 item; valid after every item written. A file holds the VTIMEZONE of each
// TZID its items use once.
#include "core/text/ICalendarEnvelope.h"
#include "formats/FileTreeAssetStore.h"

namespace CorvaneMIMEEngineCommon {

class ICSAssetStore : public FileTreeAssetStore {
 public:
  // With `tasks` the store holds tasks (folder type 6), else calendar events (type 1). An
  // empty display name becomes "Tasks Store" or "Calendar Store".
  ICSAssetStore(const std::string& location, const std::string& defaultFolderPath,
                const std::wstring& displayName, bool singleFile, const std::string& stateDbPath,
                bool tasks);

  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeCalendar; }

 protected:
  std::shared_ptr<FileTreeAssetFolder> NewFolder(const std::string& path, std::weak_ptr<IAssetFolderMutable> parent,
                                                 bool isDefault) override;
  bool IsDefaultKind(int32_t assetType) override;

 private:
  const bool singleFile_;
  const bool tasks_;
};

class ICSAssetFolder : public FileTreeAssetFolder {
 public:
  // Type 6 with `tasks`, else 1, from the start.
  ICSAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, bool singleFile, bool flag, bool tasks);

  // An ".ics" extension, any case.
  bool ShouldHandleThisFile(const std::string& path) override;
  // A task in a tasks folder; in a calendar folder an event, or a task when the file holds
  // tasks and no event.
  std::shared_ptr<IAsset> ReadItem(const std::string& path) override;

  // In single-file mode the zones the new item brings are in the file once it is written.
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

 protected:
  std::wstring FileExtension() override { return L"ics"; }
  bool Accepts(IAsset& asset) override;
  // The item's components, preceded by the VTIMEZONE blocks of its zones that the file does
  // not hold yet.
  bool WriteItem(IAsset& asset, std::ostream& out) override;
  std::string ItemPrefix(IAsset& asset) override;
  std::string ItemSuffix(IAsset& asset) override;
  bool StandsApart(IAsset& asset) override;
  std::string SingleFileHeader() override;
  std::string SingleFileFooter() override;

 private:
  const bool tasks_;
  ICalendarTimeZones fileZones_;  // the single file's zones
};

}  // namespace CorvaneMIMEEngineCommon
