#pragma once
/* The size from which a block is large: the programs' allocator (programs/allocator.c) gives
 * such blocks' pages back to the system once they are freed (the largest at once), so the engine
 * frees one as soon as it is done with it. Plain C: the allocator's file reads it. */
#define CV_LARGE_BLOCK_BYTES 1048576

#ifdef __cplusplus
#include <cstddef>

namespace CorvaneMIMEEngineCommon {
inline constexpr std::size_t kLargeBlockBytes = CV_LARGE_BLOCK_BYTES;
}  // namespace CorvaneMIMEEngineCommon
#endif
