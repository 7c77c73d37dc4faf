#pragma once
#include <cstddef>

namespace CorvaneMIMEEngineCommon {

// The size from which a block is large: the engine frees such a block as soon as it is done with
// it rather than with its item. The programs' allocator (programs/allocator.c) gives the pages of
// a freed block of 2 MiB or more back to the system at once, so the one place that reads large
// blocks over and over, the Apple Mail source's message files, keeps a few freed buffers for the
// next large file itself (`LargeFileBuffers`, EMLXEmailAsset.cpp, at most 8 MiB).
inline constexpr std::size_t kLargeBlockBytes = 1 << 20;

}  // namespace CorvaneMIMEEngineCommon
