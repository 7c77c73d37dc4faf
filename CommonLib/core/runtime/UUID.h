#pragma once
#include <string>

namespace CorvaneMIMEEngineCommon {

// A new random (version 4) UUID, 36 characters, lower-case hex in groups 8-4-4-4-12, drawn
// from the system's random source. Raises std::system_error when that source fails.
std::string GenerateUUIDString();

}  // namespace CorvaneMIMEEngineCommon
