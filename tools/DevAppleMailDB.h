#pragma once
// Shared by the corvane-dev commands that open an Apple Mail library with an Envelope Index.
#include <cstdio>
#include <memory>
#include <string>

#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"

namespace corvane_dev {

// Opens the library read-only; the state database lives at `statePath` (in memory when
// empty). Prints "open=N" to standard error and answers an empty pointer when it does not open.
inline std::shared_ptr<CorvaneMIMEEngineCommon::AppleMailDBStoreSQLITE> OpenAppleMailDBStore(
    const std::string& library, const std::string& accountsFolder, const std::string& statePath) {
  using namespace CorvaneMIMEEngineCommon;
  if (!accountsFolder.empty()) AppleMailStoreHelper::SetAccountsFolder(accountsFolder);
  auto store = std::make_shared<AppleMailDBStoreSQLITE>(library, L"", statePath);
  const int32_t opened = store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr);
  if (opened != 0) {
    std::fprintf(stderr, "open=%d\n", opened);
    return nullptr;
  }
  return store;
}

}  // namespace corvane_dev
