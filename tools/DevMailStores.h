#pragma once
// Shared by the corvane-dev commands that open the mail file stores (EML trees, MBOX files,
// mailbox archives).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/model/AssetStoreBase.h"
#include "formats/EMLAssetStore.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MailTreeProbe.h"

namespace corvane_dev {

using namespace CorvaneMIMEEngineCommon;

enum class MailStoreKind { Unknown, EML, MBOX, AppleMail };

inline MailStoreKind ParseMailStoreKind(const std::string& text) {
  if (text == "eml") return MailStoreKind::EML;
  if (text == "mbox") return MailStoreKind::MBOX;
  if (text == "applemail") return MailStoreKind::AppleMail;
  return MailStoreKind::Unknown;
}

// A file or ".mbox" package is read as a mailbox archive; a directory as corvane-export
// probes it: an EML tree when it holds ".eml" files, a mailbox archive when it holds mbox
// files only, and an EML tree when it holds neither.
inline MailStoreKind GuessMailStoreKind(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec) || HasExtensionIgnoringCase(path, ".mbox")) return MailStoreKind::AppleMail;
  return ProbeMailTree(path) == MailTreeKind::MBOX ? MailStoreKind::AppleMail : MailStoreKind::EML;
}

// A closed store of that kind over `path` (state kept in memory); EML output keeps empty
// folders.
inline std::shared_ptr<AssetStoreBase> MakeMailStore(MailStoreKind kind, const std::string& path) {
  switch (kind) {
    case MailStoreKind::EML: return std::make_shared<EMLAssetStore>(path, L"", 1, ":memory:");
    case MailStoreKind::MBOX: return std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX);
    case MailStoreKind::AppleMail:
      return std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMailboxArchive);
    case MailStoreKind::Unknown: break;
  }
  return nullptr;
}

// The store of that kind over `path`, opened (a source must exist; an output is created);
// null after an error line that names `command`.
inline std::shared_ptr<AssetStoreBase> OpenMailStore(MailStoreKind kind, const std::string& path, bool create,
                                                     const char* command) {
  std::error_code ec;
  if (!create && !std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "corvane-dev %s: %s does not exist\n", command, path.c_str());
    return nullptr;
  }
  std::shared_ptr<AssetStoreBase> store = MakeMailStore(kind, path);
  if (!store || store->Open(nullptr, nullptr, nullptr, create, false, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "corvane-dev %s: cannot %s %s\n", command, create ? "create" : "open", path.c_str());
    return nullptr;
  }
  return store;
}

}  // namespace corvane_dev
