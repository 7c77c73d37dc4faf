#pragma once
// The output-store provider of the plain-file targets: mail as MBOX files, an Apple Mail
// mailbox archive or EML files, each item kind in its own subfolder of the output folder
// ("Mails", "Contacts", "Calendar", "Notes", "Tasks"), the store made on the first item of
// its kind: vCard files for contacts, iCalendar files for events and tasks, text files for
// notes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"
#include "export/ExportTypes.h"

namespace CorvaneMIMEEngineCommon {

class OutputGeneralFormatStoreProvider
    : public IOutputStoreProvider,
      public std::enable_shared_from_this<OutputGeneralFormatStoreProvider> {
 public:
  // formatCode: kTargetMailboxArchive, kTargetMBOX, anything else EML. The subfolder paths
  // are fixed here (unique beside what already exists); nothing is created yet. Raises
  // std::filesystem::filesystem_error when the output folder cannot be examined.
  OutputGeneralFormatStoreProvider(const std::string& outputFolder, ExportTargetFormat formatCode,
                                   std::vector<AssetType> singleFileKinds,
                                   std::vector<AssetType> defaultFolderKinds, bool perSourceStoreFolder,
                                   std::shared_ptr<void> passThrough1 = nullptr,
                                   std::shared_ptr<void> passThrough2 = nullptr);

  std::shared_ptr<IAssetFolderMutable> GetOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                       const std::shared_ptr<IAsset>& asset,
                                                       bool useDefaultFolder) override;
  std::shared_ptr<IAssetFolderMutable> MakeOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                        int32_t kind) override;
  // Journal entries (and any other kind without a subfolder) have no file format here.
  std::wstring WhyNotTaken(const std::shared_ptr<IAsset>& asset) override;
  // MBOX files and the mailbox archive's mailboxes take mbox entries, EML a file per message.
  MailForm GetMailForm() override {
    return formatCode_ == kTargetMBOX || formatCode_ == kTargetMailboxArchive ? MailForm::kMBOX : MailForm::kMIME;
  }
  // EML: a message's file is written by a worker in the output folder, without a name, and
  // named in its own folder when the item is written there (in the queue's order).
  std::string GetPreparedFileFolder() override { return GetMailForm() == MailForm::kMIME ? outputFolder_ : std::string(); }
  // The stores created so far, in the order e-mail, contacts, calendar, notes, tasks.
  std::vector<std::shared_ptr<IAssetStoreMutable>> GetOutputStores() override;
  // Closes each created store; the provider keeps them. Always 0.
  int32_t CloseOutputStores(const PresenterPtr& presenter, const LoggerPtr& logger) override;
  // The merged contacts and calendar files put what they kept apart in place.
  std::vector<OutputItemLost> FinishOutput() override;
  std::vector<std::string> TakeRenewedFiles() override;

  // The subfolder a kind (2 to 6) is written into; empty for other kinds.
  std::string GetSubfolderPath(int32_t kind) const;

 private:
  // Slot of a kind in the per-kind arrays, -1 when the kind has no store here.
  static int Slot(int32_t kind);
  std::shared_ptr<IAssetFolderMutable> MapFolder(const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind,
                                                 bool useDefaultFolder, bool ownFolderOnly);
  // 0 when the kind's store is open; non-zero when it has no store. A store whose folder
  // cannot be made, or that fails to open, raises OutputTargetError; it is dropped and never
  // tried again (the same error is raised for every later item).
  int32_t CreateOutputStore(int32_t kind);
  std::shared_ptr<IAssetStoreMutable> MakeStore(int32_t kind) const;
  std::shared_ptr<IAssetFolderMutable> BaseFolder(int slot, int32_t kind,
                                                  const std::shared_ptr<IAssetFolder>& sourceFolder);

  static constexpr int kSlots = 5;  // e-mail, contacts, calendar, notes, tasks

  std::string outputFolder_;
  std::string subfolderPaths_[kSlots];
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> baseFolders_[kSlots];
  std::shared_ptr<IAssetStoreMutable> stores_[kSlots];
  bool storeFailed_[kSlots] = {};
  std::string storeFailure_[kSlots];  // why, "" when the store gave no reason
  int storeError_[kSlots] = {};
  std::shared_ptr<void> passThrough1_;
  std::shared_ptr<void> passThrough2_;
  std::vector<AssetType> singleFileKinds_;
  std::vector<AssetType> defaultFolderKinds_;
  ExportTargetFormat formatCode_;
  bool perSourceStoreFolder_;
  // The folder the last mapping found or made, and what it was mapped from: a walk asks for
  // the same folder for every item of a source folder, and finding it again level by level
  // copies each name and UID and locks each level, for every item. The stores' folders are
  // only ever added to, so it stays the answer.
  struct {
    std::shared_ptr<IAssetFolder> source;
    std::shared_ptr<IAssetFolderMutable> base;
    std::shared_ptr<IAssetFolderMutable> folder;
  } lastMapped_;
};

}  // namespace CorvaneMIMEEngineCommon
