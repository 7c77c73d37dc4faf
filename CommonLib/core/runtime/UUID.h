#pragma once
#include <string>

namespace CorvaneMIMEEngineCommon {

// A new random (version 4) UUID, 36 characters, lower-case hex in groups 8-4-4-4-12, drawn
// from the system's random source. Raises std::system_error when that source fails.
std::string GenerateUUIDString();

// A name-based (version 5, SHA-1) UUID in the same form: the same name gives the same UUID on
// every run. For identities derived from what an item stores (its ids), never for new objects.
std::string NameBasedUUIDString(const std::string& name);

}  // namespace CorvaneMIMEEngineCommon
