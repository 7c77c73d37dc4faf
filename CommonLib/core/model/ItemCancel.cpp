/*
 * Keeps one stop per thread, set for the life of a scope and answered to callers on that thread.
 */
#include "core/model/ItemCancel.h"

#include <utility>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

namespace {
thread_local std::shared_ptr<ICancelable> t_itemWriteCancel;
}  // namespace

const std::shared_ptr<ICancelable>& ItemWriteCancel() { return t_itemWriteCancel; }

ItemWriteCancelScope::ItemWriteCancelScope(std::shared_ptr<ICancelable> cancel)
    : outer_(std::exchange(t_itemWriteCancel, std::move(cancel))) {}

// Scopes on a thread must end in reverse order, or the wrong stop comes back.
ItemWriteCancelScope::~ItemWriteCancelScope() { t_itemWriteCancel = std::move(outer_); }

}  // namespace CorvaneMIMEEngineCommon
