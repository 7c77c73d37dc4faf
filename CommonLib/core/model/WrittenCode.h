#pragma once
// The code a target answers for an item it has written.
#include <cstdint>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// An incomplete item (a placeholder for a message whose file is missing or unreadable, or one
// whose parts could not all be read) is written with a warning, so that a run that lost mail
// never reports full success.
inline int32_t WrittenCode(IAsset& asset) {
  return (asset.GetAssetFlags() & kAssetFlagIncomplete) ? AssetWrittenWithWarning : AssetWritten;
}

}  // namespace CorvaneMIMEEngineCommon
