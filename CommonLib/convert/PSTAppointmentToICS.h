#pragma once
// One PST calendar item written as iCalendar components: an appointment or meeting as VEVENT
// blocks (the event itself with its alarm, attendees, categories and recurrence rule, then one
// VEVENT per modified instance of a recurring appointment), a task as a VTODO. Times keep the
// item's own zone: a TZID with the VTIMEZONE built from the zone the item stores, UTC when it
// stores none. The VCALENDAR wrapper is the caller's.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "convert/AppointmentTimeZone.h"

#include "convert/RecurrenceToICS.h"
#include "pst/ltp/prop_tags.h"

namespace cvpst {
class pst;
class name_id_map;
class message;
class const_property_object;
class property_bag;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

class ICalendarTimeZones;

class PSTAppointmentToICSConverter {
 public:
  // lfOnly is accepted for symmetry with the other converters; iCalendar lines end in CR LF.
  PSTAppointmentToICSConverter(bool lfOnly, bool defaultUTF8, int defaultCodePage);

  // Looks up, in the file's named-property map, the tags of the named properties read below;
  // a name the file does not know stays unresolved and reads as absent.
  void ResolveNamedProperties(cvpst::pst& file);
  // Only the start's and end's names, which HoldsNoStart needs; a lie the map tells of them is
  // kept for the item's warning, not counted as a fault of the read (a copy names its own losses).
  void ResolveTimes(cvpst::pst& file);

  // The item's VEVENT, then one VEVENT per modified instance; a task's VTODO. The VTIMEZONE
  // the times name goes to `zones` when given, else it is written before the events. Errors
  // of the PST layer leave as exceptions. Returns 0.
  virtual int Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message);
  int Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message, ICalendarTimeZones* zones);
  // One VEVENT: the item itself (instance null) or one modified instance of it. Returns the
  // modified instances when the item's recurrence rule was written, else an empty list.
  virtual RepeatInformationList WriteEvent(std::ostream& os, const std::shared_ptr<cvpst::message>& message,
                                           const RepeatInformation_* instance);
  // True once an item was written without attendees its recipient table holds but could not
  // be read.
  bool IsIncomplete() const { return incomplete_; }
  // What the last item was written without and why, as an item's warning ("Written without its
  // start (...)"); empty when nothing named was left out.
  const std::string& GetWrittenWithout() const { return writtenWithout_; }
  // An event (no task, whose VTODO needs none) that stores no start, while the map binds the
  // start's name soundly: every output that carries it names it with kNoStart. (After
  // ResolveNamedProperties.)
  bool HoldsNoStart(cvpst::message& message) const;
  static constexpr const char* kNoStart = "its start (the source holds none)";

 private:
  void ResolveTimes(cvpst::pst& file, const cvpst::name_id_map* map);
  void WriteAttendees(std::ostream& os, const std::shared_ptr<cvpst::message>& message, bool rsvp);
  void WriteDescription(std::ostream& os, cvpst::const_property_object& message);
  void WriteTask(std::ostream& os, const std::shared_ptr<cvpst::message>& message);
  // Reads the item's zone and settles how its times are written (before any WriteEvent).
  void PrepareZone(cvpst::property_bag& bag, ICalendarTimeZones& zones);
  // The UID of the item and of its modified instances: from its global object id, else from
  // the store's and the item's own ids (the same on every export).
  std::string ItemUID(const std::shared_ptr<cvpst::message>& message);
  // The embedded message of the exception attachment of a modified instance, or null.
  std::shared_ptr<cvpst::message> ExceptionMessage(const std::shared_ptr<cvpst::message>& message,
                                                    const RepeatInformation_& instance);

  // The item being written: its zone (none: UTC), the TZID its times carry ("" for UTC) and
  // the conversion of the recurrence blob's wall-clock times to UTC.
  std::optional<AppointmentTimeZone> zone_;
  std::string tzid_;
  std::function<int64_t(int64_t)> wallToUTC_;
  // The UID of the item being written (its instances share it); empty between items.
  std::string uid_;

  bool defaultUTF8_;
  int defaultCodePage_;
  bool incomplete_ = false;
  // Why the map could not bind the names of the event's start and end ("": it could, or it
  // lacks them).
  std::string startUnsound_, endUnsound_;
  std::string writtenWithout_;
  void NoteWrittenWithout(const std::string& what);

 public:
  // Resolved tags, 0 while unresolved.
  struct Tags {
    cvpst::prop_tag senderName = 0, senderAddrType = 0, senderEmail = 0, subject = 0, hasAttach = 0,
                    responseRequested = 0, creationTime = 0, lastModificationTime = 0, start = 0, end = 0,
                    location = 0, privateFlag = 0, reminderSet = 0, reminderDelta = 0, duration = 0, recurring = 0,
                    keywords = 0, busyStatus = 0, importance = 0, sequence = 0, recurrence = 0,
                    timeZoneDescription = 0, timeZoneStruct = 0, allDay = 0, reminderTime = 0,
                    timeZoneDefinitionStart = 0, timeZoneDefinitionRecur = 0, exceptionReplaceTime = 0,
                    taskStart = 0, taskDue = 0, taskDateCompleted = 0, taskStatus = 0, percentComplete = 0,
                    globalObjectId = 0, cleanGlobalObjectId = 0;
  };
  const Tags& GetTags() const { return tags_; }

 private:
  Tags tags_;
};

}  // namespace CorvaneMIMEEngineCommon
