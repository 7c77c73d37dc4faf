#pragma once
// The iCalendar event view: collects the fields of the event of an iCalendar text (properties
// that stand directly in a VEVENT; calendar, time-zone and alarm properties are passed over).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/ContentLineParsers.h"

namespace CorvaneMIMEEngineCommon {

class ICSToCalendarEventViewConverter : public ICSParser {
 public:
  ICSToCalendarEventViewConverter() = default;

  void OnProperty(const ContentLineRecord& record, const std::string& value) override;
  void OnComponentBegin(int) override {}
  void OnComponentEnd(int) override {}
  void Reset() override;

  // (display name from CN, address without "mailto:")
  static std::pair<std::wstring, std::wstring> ReadCalendarAddress(const ContentLineParameters& parameters,
                                                                    const std::string& value);
  // Seconds since 1970 UTC in the zone of the TZID parameter; 0 when unreadable.
  static int64_t ReadDateProperty(const ContentLineParameters& parameters, const std::string& value);

  std::wstring organiserName;
  std::wstring organiserAddress;
  std::wstring summary;
  std::wstring description;
  std::wstring location;
  std::wstring recurrenceRule;
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::pair<std::wstring, std::wstring>> attendees;
  std::string uniqueIdentifier;
  bool dateOnlyOrRecurring = false;
  std::wstring allText;  // location and description, each followed by "\n"
};

}  // namespace CorvaneMIMEEngineCommon
