#pragma once
// One PST calendar item (appointment, meeting, task) written as iCalendar VEVENT blocks: the
// event itself with its alarm, attendees, categories and recurrence rule, then one VEVENT per
// modified instance of a recurring appointment. The VCALENDAR wrapper is the caller's.
#include <iosfwd>
#include <memory>

#include "convert/RecurrenceToICS.h"
#include "pst/ltp/prop_tags.h"

namespace cvpst {
class pst;
class message;
class const_property_object;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

class PSTAppointmentToICSConverter {
 public:
  // lfOnly is accepted for symmetry with the other converters; iCalendar lines end in CR LF.
  PSTAppointmentToICSConverter(bool lfOnly, bool defaultUTF8, int defaultCodePage);

  // Looks up, in the file's named-property map, the tags of the named properties read below;
  // a name the file does not know stays unresolved and reads as absent.
  void ResolveNamedProperties(cvpst::pst& file);

  // The item's VEVENT, then one VEVENT per modified instance. Errors of the PST layer leave
  // as exceptions. Returns 0.
  virtual int Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message);
  // One VEVENT: the item itself (instance null) or one modified instance of it. Returns the
  // modified instances when the item's recurrence rule was written, else an empty list.
  virtual RepeatInformationList WriteEvent(std::ostream& os, const std::shared_ptr<cvpst::message>& message,
                                           const RepeatInformation_* instance);
  // True once an item was written without attendees its recipient table holds but could not
  // be read.
  bool IsIncomplete() const { return incomplete_; }

 private:
  void WriteAttendees(std::ostream& os, const std::shared_ptr<cvpst::message>& message, bool rsvp);
  void WriteDescription(std::ostream& os, cvpst::const_property_object& message);

  bool defaultUTF8_;
  int defaultCodePage_;
  bool incomplete_ = false;

 public:
  // Resolved tags, 0 while unresolved.
  struct Tags {
    cvpst::prop_tag senderName = 0, senderAddrType = 0, senderEmail = 0, subject = 0, hasAttach = 0,
                    responseRequested = 0, creationTime = 0, lastModificationTime = 0, start = 0, end = 0,
                    location = 0, privateFlag = 0, reminderSet = 0, reminderDelta = 0, duration = 0, recurring = 0,
                    keywords = 0, busyStatus = 0, importance = 0, sequence = 0, recurrence = 0,
                    timeZoneDescription = 0, timeZoneStruct = 0, allDay = 0, reminderTime = 0;
  };
  const Tags& GetTags() const { return tags_; }

 private:
  Tags tags_;
};

}  // namespace CorvaneMIMEEngineCommon
