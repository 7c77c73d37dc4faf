#pragma once
// One PST contact as a vCard 3.0 card. The fields vCard has no standard place for go, by mode,
// into the NOTE (0), into grouped ITEM lines in the style of the Apple address book (1) or into
// X- properties (2). The whole card is built in memory and written in one piece.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "pst/ltp/prop_tags.h"

namespace cvpst {
class pst;
class message;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

class PSTContactToVCFConverter {
 public:
  // The named properties a card reads, as tags of one file; 0 for a name the file lacks (see
  // named_prop_tag), which leaves its lines out.
  struct NamedTags {
    cvpst::prop_tag postalAddressId = 0;  // which address is preferred: 1 home, 2 work, 3 other
    cvpst::prop_tag homeLabel = 0, workLabel = 0, otherLabel = 0;  // each address as one text
    cvpst::prop_tag workPOBox = 0, workStreet = 0, workCity = 0, workState = 0, workPostalCode = 0, workCountry = 0;
    struct Email {
      cvpst::prop_tag addressType = 0, address = 0, originalDisplayName = 0;
    };
    std::array<Email, 3> emails{};
    cvpst::prop_tag keywords = 0, billing = 0;
    // A distribution list's members: entry ids, and one-off entry ids (name and address).
    cvpst::prop_tag listMembers = 0, listOneOffMembers = 0;
    // The identity a PST copy carries from its source (the UID its export made up).
    cvpst::prop_tag cleanGlobalObjectId = 0;
  };

  PSTContactToVCFConverter(int vCardMode, int defaultCodePage, bool unicode);

  void ResolveNamedProperties(cvpst::pst& file);
  // Writes one card; 0. Errors of the property layer leave as exceptions, and then nothing
  // has been written.
  int WriteVCard(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  // The card as text.
  std::string BuildVCard(const std::shared_ptr<cvpst::message>& message);

  const NamedTags& GetNamedTags() const { return named_; }
  // True once a card was written without something the item holds: a distribution list's
  // members, for which a vCard 3.0 card has no standard form (reported on the error stream).
  bool IsIncomplete() const { return incomplete_; }
  // What the card was written without, in the words of the warning it printed; empty when whole.
  const std::string& GetIncompleteReason() const { return incompleteReason_; }

 private:
  void WriteNote(std::string& card, cvpst::message& message, std::string& noteText);
  void WritePhoto(std::string& card, const std::shared_ptr<cvpst::message>& message);
  void WriteExtraFields(std::string& card, cvpst::message& message, std::string& noteText);

  int vCardMode_;
  NamedTags named_;
  bool incomplete_ = false;
  std::string incompleteReason_;
  bool unicode_;
  int defaultCodePage_;
};

// "yyyy-MM-dd" of a contact date: the UTC day nearest to the stored time, so a local midnight
// stored in UTC stays on its day whichever side of UTC the writer's zone lay.
std::string ContactDateText(int64_t unixSeconds);

}  // namespace CorvaneMIMEEngineCommon
