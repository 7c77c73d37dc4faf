#include "core/EngineStartup.h"

#include <mutex>

namespace CorvaneMIMEEngineCommon {

void EngineStartup(const char* /*frontName*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Engine-wide initialisation is added here as subsystems need it.
  });
}

}  // namespace CorvaneMIMEEngineCommon
