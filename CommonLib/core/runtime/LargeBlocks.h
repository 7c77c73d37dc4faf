#pragma once
/* The size from which a block is large: the programs' allocator (programs/allocator.c) maps
 * such blocks apart from the threads' heaps and gives their pages back when they are freed, so
 * the engine frees one as soon as it is done with it. Plain C: the allocator's file reads it. */
#define CV_LARGE_BLOCK_BYTES 1048576

#ifdef __cplusplus
#include <cstddef>

namespace CorvaneMIMEEngineCommon {
inline constexpr std::size_t kLargeBlockBytes = CV_LARGE_BLOCK_BYTES;
}  // namespace CorvaneMIMEEngineCommon
#endif
