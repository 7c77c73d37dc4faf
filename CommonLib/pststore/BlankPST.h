#pragma once
// New PST files start as a copy of the blank Unicode PST the program carries.
#include <string>

namespace CorvaneMIMEEngineCommon {

// Writes the blank PST at path. Every write is checked: on failure the partial file is removed,
// an "ERROR: " line says why, and the answer is false.
bool CreatePSTFromTemplate(const std::string& path);

// Why a blank PST could not be written: the system's error number and its words.
struct BlankPSTFailure {
  int error = 0;
  std::string reason;
};
// The same, saying why in `failure` (may be null) when the answer is false. A file that exists
// already is never written into (EEXIST).
bool CreatePSTFromTemplate(const std::string& path, BlankPSTFailure* failure);

}  // namespace CorvaneMIMEEngineCommon
