#pragma once
// The failures the command line's test options put around PST output, shared by every file of
// one run: the conversion of one item fails after it has filled its message, and a disk fills
// up after so many bytes.
#include <cstdint>
#include <memory>

#include "pststore/PSTAssetStore.h"

namespace CorvaneMIMEEngineCommon {

// failingItem counts the items given to the files from 1 (0 for none). The files grow by
// writableBytes in all (0 for no limit); the write that would cross it fails whole, as do all
// later writes that would grow a file. Empty when both are 0.
std::shared_ptr<PSTWriteWrapper> MakePSTTestHooks(int64_t failingItem, uint64_t writableBytes);

}  // namespace CorvaneMIMEEngineCommon
