#pragma once

#include "core/model/AssetInterfaces.h"

namespace cvtest {

// A run's stop counted in calls, never in time: every call from the `at`th on answers yes.
class CancelAtCall : public CorvaneMIMEEngineCommon::ICancelable {
 public:
  explicit CancelAtCall(int at) : at_(at) {}
  bool IsCanceled() override { return ++asked >= at_; }
  void Cancel() override { at_ = 0; }
  int asked = 0;

 private:
  int at_;
};

}  // namespace cvtest
