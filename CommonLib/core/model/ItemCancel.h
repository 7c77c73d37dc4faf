#pragma once
// The run's stop as the conversion of one item on the writer's thread sees it. The output
// writes an item through interfaces that carry no stop (CopyToPST, WriteMIME); the driver
// names the run's stop for the time of the write, and a conversion that checks it per part or
// per attached message stops mid-message, as the same work done ahead on a worker does.
#include <memory>

namespace CorvaneMIMEEngineCommon {

class ICancelable;

// The stop of the run whose item this thread writes now; null outside a write.
const std::shared_ptr<ICancelable>& ItemWriteCancel();

// Names `cancel` as ItemWriteCancel() on this thread until it ends (nested: the outer one
// comes back).
class ItemWriteCancelScope {
 public:
  explicit ItemWriteCancelScope(std::shared_ptr<ICancelable> cancel);
  ~ItemWriteCancelScope();
  ItemWriteCancelScope(const ItemWriteCancelScope&) = delete;
  ItemWriteCancelScope& operator=(const ItemWriteCancelScope&) = delete;

 private:
  std::shared_ptr<ICancelable> outer_;
};

}  // namespace CorvaneMIMEEngineCommon
