#pragma once
// One line of a standard input stream (the .emlx byte-count line; line-based text readers).
#include <istream>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// Clears `line` and reads up to a line end of LF, CR or CR LF (consumed, not stored). False
// only when the stream was at its end before any byte, so a last line without a line end is
// still answered. Reaching the end leaves the stream usable (only eofbit set).
bool ReadLine(std::istream& in, std::vector<unsigned char>& line);

}  // namespace CorvaneMIMEEngineCommon
