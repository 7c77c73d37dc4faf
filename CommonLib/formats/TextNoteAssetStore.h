#pragma once
// Notes kept as UTF-8 ".txt" files in a directory tree (store type 11): one file per note
// ("<title>_<n>.txt"), or in single-file mode one file per folder in which the notes follow
// each other, each under a "Note:" heading.
#include "formats/ContentLineFile.h"
#include "formats/FileTreeAssetStore.h"

namespace CorvaneMIMEEngineCommon {

class TextNoteAssetStore : public FileTreeAssetStore {
 public:
  // An empty display name becomes "Notes Store".
  TextNoteAssetStore(const std::string& location, const std::string& defaultFolderPath,
                     const std::wstring& displayName, bool singleFile, const std::string& stateDbPath);

  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeContacts; }

 protected:
  std::shared_ptr<FileTreeAssetFolder> NewFolder(const std::string& path, std::weak_ptr<IAssetFolderMutable> parent,
                                                 bool isDefault) override;
  bool IsDefaultKind(int32_t assetType) override { return assetType == kAssetTypeNote; }

 private:
  const bool singleFile_;
};

class TextNoteAssetFolder : public FileTreeAssetFolder {
 public:
  // Type 7 until the folder holds a note, then 5.
  TextNoteAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                      std::weak_ptr<IAssetFolderMutable> parent, bool singleFile, bool flag);

  // A ".txt" extension, any case.
  bool ShouldHandleThisFile(const std::string& path) override;
  std::shared_ptr<IAsset> ReadItem(const std::string& path) override;

 protected:
  std::wstring FileExtension() override { return L"txt"; }
  bool Accepts(IAsset& asset) override;
  bool WriteItem(IAsset& asset, std::ostream& out) override;
  std::string ItemPrefix(IAsset& asset) override;
  std::string ItemSuffix(IAsset& asset) override;
  std::string SingleFileHeader() override;
};

// The note of one text file: its text (byte-order mark removed, CRLF line ends), titled
// after the file name without extension.
class TextNoteFileAsset : public FileTextAsset<NoteAssetBase> {
 public:
  explicit TextNoteFileAsset(const std::string& path);
  bool WriteTextNote(std::ostream& out) override { return WriteText(out); }
};

}  // namespace CorvaneMIMEEngineCommon
