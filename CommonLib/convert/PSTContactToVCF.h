#pragma once
// One PST contact as a vCard 3.0 card. The fields vCard has no standard place for go, by mode,
// into the NOTE (0), into grouped ITEM lines in the style of the Apple address book (1) or into
// X- properties (2). The whole card is built in memory and written in one piece.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace cvpst {
class pst;
class message;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

class PSTContactToVCFConverter {
 public:
  static constexpr std::size_t kNamedPropertyCount = 26;

  PSTContactToVCFConverter(int vCardMode, int defaultCodePage, bool unicode);

  // The tags of the named properties the card reads, in the file's own ids; a name the file
  // does not know (or a map that cannot be read) leaves its tag 0 and its lines out.
  void ResolveNamedProperties(cvpst::pst& file);
  // Writes one card; 0. Errors of the property layer leave as exceptions, and then nothing
  // has been written.
  int WriteVCard(std::ostream& out, const std::shared_ptr<cvpst::message>& message);
  // The card as text.
  std::string BuildVCard(const std::shared_ptr<cvpst::message>& message);

  const std::array<uint32_t, kNamedPropertyCount>& NamedPropertyTags() const { return namedPropertyTags_; }

 private:
  void WriteNote(std::string& card, cvpst::message& message, std::string& noteText);
  void WritePhoto(std::string& card, const std::shared_ptr<cvpst::message>& message);
  void WriteExtraFields(std::string& card, cvpst::message& message, std::string& noteText);

  int vCardMode_;
  std::array<uint32_t, kNamedPropertyCount> namedPropertyTags_{};
  bool unicode_;
  int defaultCodePage_;
};

// "yyyy-MM-dd" of a contact date: the UTC day nearest to the stored time, so a local midnight
// stored in UTC stays on its day whichever side of UTC the writer's zone lay.
std::string ContactDateText(int64_t unixSeconds);

}  // namespace CorvaneMIMEEngineCommon
