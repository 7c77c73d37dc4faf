#pragma once
// An item that carries the calendar object it was read from (its VERSION and properties), so
// that its components can stand in a file of their own as they came.
#include "core/text/ICalendarEnvelope.h"

namespace CorvaneMIMEEngineCommon {

class ICalendarObjectItem {
 public:
  virtual ~ICalendarObjectItem() = default;
  virtual const ICalendarEnvelope& GetEnvelope() const = 0;
};

}  // namespace CorvaneMIMEEngineCommon
