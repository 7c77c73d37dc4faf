#pragma once
// New PST files start as a copy of the blank Unicode PST the program carries.
#include <string>

namespace CorvaneMIMEEngineCommon {

// Writes the blank PST at path. Every write is checked: on failure the partial file is removed,
// an "ERROR: " line says why, and the answer is false.
bool CreatePSTFromTemplate(const std::string& path);

}  // namespace CorvaneMIMEEngineCommon
