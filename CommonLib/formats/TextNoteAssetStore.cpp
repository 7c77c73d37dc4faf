/*
 * Reads and writes notes as text files on top of the generic file-tree store. The store builds its
 * folders and hands each the single-file setting; a folder picks out its files, turns each into a
 * note asset and supplies the text set around a written note. That setting decides where the
 * byte-order mark goes: before a note in a file of its own, otherwise in the shared file's header.
 */
#include "formats/TextNoteAssetStore.h"

#include <filesystem>

#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"

namespace CorvaneMIMEEngineCommon {

namespace {
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
}  // namespace

TextNoteAssetStore::TextNoteAssetStore(const std::string& location, const std::string& defaultFolderPath,
                                       const std::wstring& displayName, bool singleFile,
                                       const std::string& stateDbPath)
    : FileTreeAssetStore(location, defaultFolderPath, displayName.empty() ? L"Notes Store" : displayName,
                         kStoreTypeVCF, stateDbPath),
      singleFile_(singleFile) {}

std::shared_ptr<FileTreeAssetFolder> TextNoteAssetStore::NewFolder(const std::string& path,
                                                                   std::weak_ptr<IAssetFolderMutable> parent,
                                                                   bool isDefault) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return std::make_shared<TextNoteAssetFolder>(path, self, std::move(parent), singleFile_, isDefault);
}

// The base takes `flag` before `singleFile`, the reverse of this constructor; both are bool, so a
// swap would compile unnoticed.
TextNoteAssetFolder::TextNoteAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                                         std::weak_ptr<IAssetFolderMutable> parent, bool singleFile, bool flag)
    : FileTreeAssetFolder(path, std::move(store), std::move(parent), flag, singleFile, kFolderTypeNotes, false) {}

bool TextNoteAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return HasExtensionIgnoringCase(path, ".txt");
}

std::shared_ptr<IAsset> TextNoteAssetFolder::ReadItem(const std::string& path) {
  auto note = std::make_shared<TextNoteFileAsset>(path);
  // A file that could not be read gives null, not an empty note.
  if (note->ReadFailed()) return nullptr;
  return note;
}

bool TextNoteAssetFolder::Accepts(IAsset& asset) { return dynamic_cast<INoteAsset*>(&asset) != nullptr; }

// The reference cast throws std::bad_cast for an asset that is no note, so Accepts must have
// passed it first.
bool TextNoteAssetFolder::WriteItem(IAsset& asset, std::ostream& out) {
  return dynamic_cast<INoteAsset&>(asset).WriteTextNote(out);
}

// A file of its own begins with the byte-order mark; in the single file each note stands
// under a heading and is followed by blank lines.
std::string TextNoteAssetFolder::ItemPrefix(IAsset& /*asset*/) {
  return singleFile_ ? "Note:\r\n==============================================\r\n" : kByteOrderMark;
}

std::string TextNoteAssetFolder::ItemSuffix(IAsset& /*asset*/) { return singleFile_ ? "\r\n\r\n\r\n\r\n" : ""; }

// ItemPrefix leaves the mark out in single-file mode, where it would otherwise recur between
// notes.
std::string TextNoteAssetFolder::SingleFileHeader() { return kByteOrderMark; }

TextNoteFileAsset::TextNoteFileAsset(const std::string& path) {
  // Only the last extension goes: "Plan.v2.txt" is titled "Plan.v2".
  fileTitle_ = PathStringToWString(std::filesystem::path(path).stem().string());
  ReadFile(path);
}

}  // namespace CorvaneMIMEEngineCommon
