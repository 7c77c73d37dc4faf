#pragma once
#include <cstddef>

namespace CorvaneMIMEEngineCommon {

// The size from which a block is large: the engine frees such a block as soon as it is done with
// it rather than with its item. Nothing in the engine keeps large blocks for reuse; the programs'
// allocator (programs/allocator.c) does: a freed block below 2 MiB serves the next large one for
// a few seconds, and a larger one's pages go back to the system at once.
inline constexpr std::size_t kLargeBlockBytes = 1 << 20;

}  // namespace CorvaneMIMEEngineCommon
