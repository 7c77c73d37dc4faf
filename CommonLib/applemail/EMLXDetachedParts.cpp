#include "applemail/EMLXDetachedParts.h"

#include <dlfcn.h>
#include <gmime/gmime.h>
#include <zip.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "applemail/SourcePaths.h"
#include "convert/MimeHeaderText.h"
#include "core/io/CVFileSystem.h"
#include "core/io/GObjectPtr.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/AsciiCase.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {

namespace {

// Nesting deeper than this is left alone when restoring parts; GMime itself gives up far earlier.
constexpr int kMaxPartDepth = 256;

bool IsDSStore(const std::string& name) { return StartsWithIgnoreCase(name, ".DS_Store"); }

// A non-empty regular file inside `root` (links resolved): a link never brings an outside
// file, nor a pipe that would block, into the message.
bool IsRegularNonEmptyInside(const fs::path& p, const std::string& root) {
  std::error_code ec;
  return IsRegularFileInside(p.string(), root) && fs::file_size(p, ec) != 0 && !ec;
}

// A real directory (a symbolic link to one does not count: walks never follow them).
bool IsRealDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Entry names of a folder, sorted so that the first match is the same on every machine.
std::vector<std::string> SortedEntryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the bytes of `stream` (consumed) into the part; false for a part that holds no body.
bool PutContent(GMimeObject* part, GMimeStream* rawStream, GMimeContentEncoding encoding) {
  GObjectPtr<GMimeStream> stream(rawStream);
  if (!stream) return false;
  if (GMIME_IS_PART(part)) {
    GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
    g_mime_part_set_content(GMIME_PART(part), wrapper.get());
    return true;
  }
  if (GMIME_IS_MESSAGE_PART(part)) {
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return false;
    g_mime_message_part_set_message(GMIME_MESSAGE_PART(part), message.get());
    return true;
  }
  return false;
}

GMimeStream* OpenFileStream(const fs::path& path) {
  return g_mime_stream_file_open(path.c_str(), "r", nullptr);
}

// libzip is opened when a message first needs a folder packed (the folders Apple Mail
// auto-archived, rare) rather than linked: with libcrypto and libbz2, which it brings, it would
// weigh on every start, whatever the source and the output.
struct ZipLibrary {
  decltype(&zip_error_init) errorInit = nullptr;
  decltype(&zip_error_fini) errorFini = nullptr;
  decltype(&zip_source_file_create) sourceFileCreate = nullptr;
  decltype(&zip_source_file) sourceFile = nullptr;
  decltype(&zip_source_free) sourceFree = nullptr;
  decltype(&zip_open_from_source) openFromSource = nullptr;
  decltype(&zip_file_add) fileAdd = nullptr;
  decltype(&zip_close) close = nullptr;
  decltype(&zip_discard) discard = nullptr;
  std::string failure;  // why libzip cannot be used; empty when it can
};

template <class Function>
void FindZipFunction(void* library, const char* name, Function& function, std::string& failure) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function && failure.empty()) failure = std::string("it has no ") + name;
}

ZipLibrary OpenZipLibrary() {
  ZipLibrary zip;
  // Kept open for the rest of the process, bound lazily as a linked library is.
  void* library = dlopen(CV_LIBZIP_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    zip.failure = reason ? reason : "dlopen failed";
    return zip;
  }
  FindZipFunction(library, "zip_error_init", zip.errorInit, zip.failure);
  FindZipFunction(library, "zip_error_fini", zip.errorFini, zip.failure);
  FindZipFunction(library, "zip_source_file_create", zip.sourceFileCreate, zip.failure);
  FindZipFunction(library, "zip_source_file", zip.sourceFile, zip.failure);
  FindZipFunction(library, "zip_source_free", zip.sourceFree, zip.failure);
  FindZipFunction(library, "zip_open_from_source", zip.openFromSource, zip.failure);
  FindZipFunction(library, "zip_file_add", zip.fileAdd, zip.failure);
  FindZipFunction(library, "zip_close", zip.close, zip.failure);
  FindZipFunction(library, "zip_discard", zip.discard, zip.failure);
  return zip;
}

// Null, with an error line saying why, when libzip cannot be used: the part is then not
// restored, as when packing the folder fails. Threads asking at once wait for the one load.
const ZipLibrary* Zip() {
  static const ZipLibrary zip = OpenZipLibrary();
  if (zip.failure.empty()) return &zip;
  WriteErrorText("ERROR: packing an auto-archived folder needs " CV_LIBZIP_SONAME ", which could not be used: " +
                 EscapeControlCharactersUTF8(zip.failure) + "\n");
  return nullptr;
}

// A new private folder in the system's temporary folder, "corvane-attachments-XXXXXX" (one a
// killed run leaves behind says whose it is), made by this call. Removed with everything in it
// when it goes, which is as soon as the archive made in it is open.
class TemporaryFolder {
 public:
  TemporaryFolder() : path_(CVFileSystem::CreatePrivateTemporaryFolder("attachments")) {}
  ~TemporaryFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Adds every regular file below `folder` (sub-folders too, symbolic links to folders not
// followed, links leading out of `root` and ".DS_Store" files left out) as
// "{prefix}/{relative path}". Sub-folders are packed as well: leaving them out would lose
// the user's files.
bool AddFolderToZip(const ZipLibrary& zip, zip_t* archive, const fs::path& folder, const std::string& prefix,
                    const std::string& root) {
  std::vector<std::pair<fs::path, std::string>> pending{{folder, prefix}};
  while (!pending.empty()) {
    auto [dir, entryPrefix] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names = SortedEntryNames(dir);
    // Sub-folders are pushed in reverse so that they come out in name order.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      if (!IsDSStore(*it) && IsRealDirectory(dir / *it)) pending.emplace_back(dir / *it, entryPrefix + "/" + *it);
    for (const std::string& name : names) {
      const fs::path file = dir / name;
      std::error_code ec;
      if (IsDSStore(name) || IsRealDirectory(file) || !IsRegularFileInside(file.string(), root)) continue;
      zip_source_t* source = zip.sourceFile(archive, file.c_str(), 0, -1);
      if (!source) return false;
      const std::string entry = entryPrefix + "/" + name;
      if (zip.fileAdd(archive, entry.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        zip.sourceFree(source);
        return false;
      }
    }
  }
  return true;
}

// Packs `folder` into temporary/archiveName under the top folder name `prefix`; the stream
// over the finished archive, or null.
GMimeStream* ZipFolder(const fs::path& folder, const std::string& archiveName, const std::string& prefix,
                       const std::string& root) {
  const ZipLibrary* zipLibrary = Zip();
  if (!zipLibrary) return nullptr;
  const ZipLibrary& zip = *zipLibrary;
  TemporaryFolder temporary;
  if (temporary.Path().empty()) return nullptr;
  const fs::path archivePath = temporary.Path() / archiveName;
  zip_error_t error;
  zip.errorInit(&error);
  zip_source_t* target = zip.sourceFileCreate(archivePath.c_str(), 0, -1, &error);
  if (!target) {
    zip.errorFini(&error);
    return nullptr;
  }
  zip_t* archive = zip.openFromSource(target, ZIP_CREATE | ZIP_EXCL, &error);
  zip.errorFini(&error);
  if (!archive) {
    zip.sourceFree(target);
    return nullptr;
  }
  if (!AddFolderToZip(zip, archive, folder, prefix, root) || zip.close(archive) < 0) {
    zip.discard(archive);
    return nullptr;
  }
  // The open stream keeps the bytes readable after the folder is removed.
  return OpenFileStream(archivePath);
}

// The body of one detached part from its ".emlxpart" file or the attachment folder; true
// when the part got its body back. Nothing is read from outside `root`.
bool RestoreDetachedPart(GMimeObject* part, const std::string& partPathText, const std::string& stem,
                         const fs::path& messageDir, const std::string& root) {
  const fs::path emlxpart = messageDir / (stem + "." + partPathText + ".emlxpart");
  std::error_code ec;
  if (IsRegularFileInside(emlxpart.string(), root)) {
    if (fs::file_size(emlxpart, ec) == 0 || ec) return false;
    GMimeContentEncoding encoding =
        GMIME_IS_PART(part) ? g_mime_part_get_content_encoding(GMIME_PART(part)) : GMIME_CONTENT_ENCODING_DEFAULT;
    return PutContent(part, OpenFileStream(emlxpart), encoding);
  }

  fs::path base = messageDir.parent_path() / "Attachments" / stem;
  if (!partPathText.empty()) base /= partPathText;

  // Every name below comes from the message or must stay one component inside `base`.
  std::string name;
  bool autoArchive = false;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* autoArchiveParam =
      type && g_mime_content_type_is_type(type, "application", "zip")
          ? g_mime_content_type_get_parameter(type, "x-mac-auto-archive")
          : nullptr;
  if (autoArchiveParam) {
    autoArchive = EqualsIgnoreCase(autoArchiveParam, "YES");
    const std::string fileName = GMIME_IS_PART(part) ? WStringToUTF8(PartFileName(part)) : std::string();
    if (!fileName.empty()) {
      name = MakeSafePathComponentUTF8(fileName);
    } else {
      for (const std::string& entry : SortedEntryNames(base))
        if (!IsDSStore(entry) && IsRealDirectory(base / entry)) {
          name = entry + ".zip";
          break;
        }
    }
  }

  if (autoArchive && !name.empty()) {
    const std::string folderName = MakeSafePathComponentUTF8(fs::path(name).stem().string());
    const fs::path folder = base / folderName;
    if (IsRealDirectory(folder) && IsDirectoryInside(folder.string(), root))
      return PutContent(part, ZipFolder(folder, name, folderName, root), GMIME_CONTENT_ENCODING_BINARY);
  }

  if (fs::exists(base, ec))
    for (const std::string& entry : SortedEntryNames(base))
      if (!IsDSStore(entry) && IsRegularNonEmptyInside(base / entry, root)) {
        name = entry;
        break;
      }
  if (name.empty() || !IsRegularNonEmptyInside(base / name, root)) return false;
  return PutContent(part, OpenFileStream(base / name), GMIME_CONTENT_ENCODING_BINARY);
}

}  // namespace

bool RestoreParts(GMimeObject* part, std::vector<int>& partPath, DetachedPlaces& places, bool& touched) {
  if (!part || static_cast<int>(partPath.size()) > kMaxPartDepth) return false;
  bool missing = false;
  if (g_mime_object_get_header(part, kDetachedHeader)) {
    touched = true;
    std::string partPathText;
    for (size_t i = 0; i < partPath.size(); ++i) {
      if (i) partPathText += '.';
      partPathText += std::to_string(partPath[i] + 1);
    }
    const DetachedPlaces::Places& where = places.Get();
    missing = !RestoreDetachedPart(part, partPathText, where.stem, where.messageDir, where.root);
    g_mime_object_remove_header(part, kDetachedHeader);
  }
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      partPath.push_back(i);
      const bool childMissing =
          RestoreParts(g_mime_multipart_get_part(multipart, i), partPath, places, touched);
      partPath.pop_back();
      missing = missing || childMissing;
    }
  }
  return missing;
}

std::string DetachedPartsRoot(const fs::path& messageDir) {
  return CanonicalSourcePath(messageDir.parent_path().string());
}

bool ParseEmlxPartialParts(GMimeObject* part, const std::vector<int>& partPath, const std::wstring& stem,
                           const std::wstring& messageDir) {
  std::vector<int> path = partPath;
  bool touched = false;
  DetachedPlaces places([&] {
    fs::path dir(WStringToUTF8(messageDir));
    std::string root = DetachedPartsRoot(dir);
    return DetachedPlaces::Places{WStringToUTF8(stem), std::move(dir), std::move(root)};
  });
  return RestoreParts(part, path, places, touched);
}

}  // namespace CorvaneMIMEEngineCommon
