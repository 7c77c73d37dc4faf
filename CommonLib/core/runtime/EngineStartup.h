#pragma once
// What every front (the window, corvane-export, corvane-dev, test binaries) runs once at start.

namespace CorvaneMIMEEngineCommon {

// Idempotent. `frontName` names the calling program in diagnostics.
void EngineStartup(const char* frontName);

}  // namespace CorvaneMIMEEngineCommon
