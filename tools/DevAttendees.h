#pragma once
// A meeting's attendees as recipient rows, for the PST files the developer commands write and
// the calendar tests build: an SMTP recipient row with the columns a meeting response fills in.
// Header-only: corvane-dev and the convert tests both include it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/RecipientsAndAttachments.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/table.h"

namespace corvane_dev {

struct Attendee {
  std::wstring name, address;
  int type;               // 1 required, 2 optional, 3 resource
  uint32_t flags;         // 0x1 sendable, 0x2 organizer
  uint32_t trackStatus;   // 0 none, 2 tentative, 3 accepted, 4 declined
  uint32_t objectType;    // 6 mail user, 8 distribution list
};

inline void AddAttendees(const std::shared_ptr<cvpst::message>& m, const std::vector<Attendee>& attendees) {
  for (const Attendee& a : attendees) {
    const cvpst::ulonglong row = CorvaneMIMEEngineCommon::AddSMTPRecipient(m, a.name, a.type, a.address, L"SMTP");
    cvpst::table_impl& table = *m->get_recipient_table();
    for (auto [tag, value] : {std::pair<cvpst::prop_tag, uint32_t>{cvpst::pr_recipient_flags, a.flags},
                              {cvpst::pr_recipient_track_status, a.trackStatus},
                              {cvpst::pr_object_type, a.objectType}}) {
      if (!table.has_column(tag)) table.add_column(tag);
      table.set_cell_value(row, tag, value);
    }
  }
}

}  // namespace corvane_dev
