#include "core/runtime/EngineStartup.h"

#include <mutex>

#include "core/io/CVFileSystem.h"
#include "core/runtime/AppInfo.h"
#include "core/io/GMimeStreamCVData.h"

namespace CorvaneMIMEEngineCommon {

void EngineStartup(const char* /*frontName*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The allocator's policy is the program's (programs/allocator.c), not the engine's.
    InitializeGMime();
    // Killed runs leave their private temporary folders behind; the next start clears them.
    CVFileSystem::RemoveStaleTemporaryFolders();
    // A front with its own IAppInfo stores it after this call, still before other threads start.
    if (!CopyAppInfo(GetAppInfoHolder())) SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  });
}

}  // namespace CorvaneMIMEEngineCommon
