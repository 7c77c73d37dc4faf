#pragma once
// An item that carries the calendar objects it was read from (each one's VERSION, properties
// and components), so that each can stand in a file as it came.
#include <vector>

#include "core/text/ICalendarEnvelope.h"
#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

class ICalendarObjectItem {
 public:
  virtual ~ICalendarObjectItem() = default;
  virtual const std::vector<CalendarObject>& GetCalendarObjects() const = 0;
};

// The calendar object around `object`'s components.
inline ICalendarEnvelope EnvelopeOf(const CalendarObject& object) { return {object.version, object.properties}; }

}  // namespace CorvaneMIMEEngineCommon
