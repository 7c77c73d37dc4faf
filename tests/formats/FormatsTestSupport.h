/*
 * Short steps the store tests share: open a store, walk a folder into a plain list, find a
 * sub-folder by name, and turn an item into the MIME text it writes. A test can build a message
 * with Message, put it in a store and compare what MIMEOf gives back.
 */
#pragma once
// Helpers for the file-format store tests.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/AssetStoreBase.h"
#include "core/io/DataStream.h"

namespace cvformatstest {

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// Opens the store (0 expected by the caller).
inline int32_t OpenStore(const std::shared_ptr<AssetStoreBase>& store, bool create) {
  return store->Open(nullptr, nullptr, nullptr, create, false, nullptr, nullptr);
}

struct IteratedItem {
  int32_t status = -1;
  uint64_t size = 0;
  std::shared_ptr<IAsset> asset;
};

// Every result the folder's mode-0 iterator gives.
inline std::vector<IteratedItem> IterateAll(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<IteratedItem> items;
  std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  // No iterator and an empty folder both give an empty list, so a test cannot tell them apart
  // here.
  if (!it) return items;
  // The bound of 100000 items ends the walk even if the iterator never reports its end.
  for (it->First(); it->HasCurrent() && items.size() < 100000; it->Increment()) {
    std::shared_ptr<IAssetQueryResult> r = it->GetCurrent();
    items.push_back({r->GetStatus(), r->GetAssetSize(), r->GetAsset()});
  }
  return items;
}

// The MIME text an item writes.
inline std::string MIMEOf(const std::shared_ptr<IAsset>& asset) {
  std::string out;
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  // An item that is no IEmailAsset gives an empty string rather than a failure.
  if (email) email->WriteMIME(std::make_shared<CVStringData>(&out));
  return out;
}

// The sub-folder of `folder` by display name (null when absent).
inline std::shared_ptr<IAssetFolderMutable> Child(const std::shared_ptr<IAssetFolderMutable>& folder,
                                                  const std::wstring& name) {
  return folder ? folder->FindSubFolderByNameMutable(name) : nullptr;
}

inline std::string Message(const std::string& subject, const std::string& id, const std::string& body,
                           bool withDate = true) {
  // Lines end in a bare LF, and an empty line parts the headers from the body.
  std::string m = "From: Sender <s@corvane.test>\nSubject: " + subject + "\nMessage-ID: <" + id + ">\n";
  if (withDate) m += "Date: Tue, 02 Jan 2024 10:00:00 +0000\n";
  return m + "\n" + body;
}

}  // namespace cvformatstest
