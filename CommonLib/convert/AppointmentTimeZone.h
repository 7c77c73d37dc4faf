#pragma once
// The time zone a PST appointment was made in, read from what the item stores
// ([MS-OXOCAL]: PidLidTimeZoneStruct, and the TZDEFINITION blobs of
// PidLidAppointmentTimeZoneDefinitionStartDisplay and ...Recur), with the conversions between
// its wall-clock times and UTC and its iCalendar VTIMEZONE block. One rule (biases and the
// yearly changes to and from summer time) stands for the zone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// A yearly change as a SYSTEMTIME stores it: month 1-12, day of week 0 (Sunday) to 6, the
// week of the month 1-5 (5 is the last), and the wall-clock hour and minute.
struct ZoneChange {
  uint16_t month = 0, dayOfWeek = 0, week = 0, hour = 0, minute = 0;
};

struct AppointmentZoneRule {
  // Minutes; UTC = local + bias + standardBias in winter, local + bias + daylightBias in summer.
  int32_t bias = 0, standardBias = 0, daylightBias = 0;
  ZoneChange toStandard, toDaylight;
  bool HasDaylight() const { return toStandard.month != 0 && toDaylight.month != 0; }
};

class AppointmentTimeZone {
 public:
  AppointmentTimeZone() = default;
  AppointmentTimeZone(std::string name, const AppointmentZoneRule& rule) : name_(std::move(name)), rule_(rule) {}

  // PidLidTimeZoneStruct: nothing when it is too short or its values are out of range.
  static std::optional<AppointmentTimeZone> FromZoneStruct(const std::vector<unsigned char>& bytes,
                                                           const std::string& name);
  // A TZDEFINITION blob: the rule in effect in `year` (the last one starting in or before it,
  // else the first), named after the blob's key name. Nothing when it is damaged.
  static std::optional<AppointmentTimeZone> FromDefinition(const std::vector<unsigned char>& bytes, int year);

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  const AppointmentZoneRule& Rule() const { return rule_; }

  // A wall-clock time (seconds since 1970 read as if UTC) to seconds since 1970.
  int64_t WallToUTC(int64_t wallSeconds) const;
  // Seconds since 1970 to the zone's wall-clock time (seconds since 1970 read as if UTC).
  int64_t UTCToWall(int64_t utcSeconds) const;

  // BEGIN:VTIMEZONE ... END:VTIMEZONE with CR LF line ends: one STANDARD (and one DAYLIGHT when
  // the zone changes) with the offsets and yearly rules of the zone.
  std::string VTimezone(const std::string& tzid) const;

 private:
  bool SummerAtWall(int64_t wallSeconds) const;
  std::string name_;
  AppointmentZoneRule rule_;
};

// A TZID made safe for a parameter and a property value: no double quotes, semicolons, commas,
// backslashes or control characters; "" becomes a name built from the offset.
std::string SafeTimeZoneId(const std::string& name, const AppointmentZoneRule& rule);

}  // namespace CorvaneMIMEEngineCommon
