#pragma once
// Calendar events or tasks kept as ".ics" files in a directory tree (store type 12): one file
// per item ("<title>_<n>.ics") with the calendar objects the item came with (each with its
// VERSION and properties), or in single-file mode one file per folder: one 2.0 VCALENDAR of
// ours with the components of every item that fits in it, followed by the objects of each
// item that does not (a vCalendar 1.0 source, a source of several objects or with calendar
// properties of its own, one whose zone or UID another source already brought to the shared
// object, one that refers to a zone only that the shared object defines, or defines one that
// sources there only refer to). The file is valid after every item written; an object holds the VTIMEZONE of each
// TZID once.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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
  // The ".ics" files of its directory.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;
  // A task in a tasks folder; in a calendar folder an event, or a task when the file holds
  // tasks and no event.
  std::shared_ptr<IAsset> ReadItem(const std::string& path) override;

  // In single-file mode the zones and UIDs the new item brings are in the file once it is
  // written.
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

 protected:
  std::wstring FileExtension() override { return L"ics"; }
  bool Accepts(IAsset& asset) override;
  // The item's components, preceded by the VTIMEZONE blocks of its zones that the file does
  // not hold yet; a calendar file's item writes its objects whole, or inside the shared
  // object its components but the zones that object holds already. Streamed to `out`.
  bool WriteItem(IAsset& asset, std::ostream& out) override;
  std::string ItemPrefix(IAsset& asset) override;
  std::string ItemSuffix(IAsset& asset) override;
  bool StandsApart(IAsset& asset) override;
  bool JoinsAsUTF8() override { return true; }
  std::string SingleFileHeader() override;
  std::string SingleFileFooter() override;

 private:
  // What a calendar file's item brings to the shared object: its zones and UIDs.
  struct Shared {
    const IAsset* item = nullptr;  // the item being added, while it is
    bool apart = false;
    std::vector<std::pair<std::string, std::string>> zones;  // (TZID, block)
    std::vector<std::string> uids;
    std::vector<std::string> references;  // TZIDs it refers to and nothing in the object defines
    std::vector<std::pair<size_t, size_t>> skip;  // zone blocks the shared object holds already
  };
  // Where the item goes in single-file mode, and what it brings.
  void Decide(IAsset& asset);

  const bool tasks_;
  ICalendarTimeZones fileZones_;              // the single file's zones
  std::unordered_set<std::string> fileUids_;  // the UIDs of calendar files in the shared object
  Shared adding_;
};

}  // namespace CorvaneMIMEEngineCommon
