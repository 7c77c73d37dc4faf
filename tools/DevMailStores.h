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
#include "source/SourceOpening.h"

namespace corvane_dev {

using namespace CorvaneMIMEEngineCommon;

// Unknown: the source is opened as every front opens it (OpenSource), all its stores; a kind
// named opens that one store alone, for the tests of one store.
enum class MailStoreKind { Unknown, EML, MBOX, AppleMail };

inline MailStoreKind ParseMailStoreKind(const std::string& text) {
  if (text == "eml") return MailStoreKind::EML;
  if (text == "mbox") return MailStoreKind::MBOX;
  if (text == "applemail") return MailStoreKind::AppleMail;
  return MailStoreKind::Unknown;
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

// `path` opened as corvane-export and the window open a source; an opening that fails is named
// after `command` on standard error (then the source holds no store).
inline OpenedSource OpenSourceAsFronts(const std::string& path, const char* command) {
  OpenedSource source = OpenSource(path, std::string(), nullptr);
  if (!source.Opened())
    std::fprintf(stderr, "corvane-dev %s: %s\n", command, source.failureReason.c_str());
  return source;
}

}  // namespace corvane_dev
