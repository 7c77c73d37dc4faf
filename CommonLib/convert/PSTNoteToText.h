#pragma once
// The text of a PST note (or of any PST message read as a note), written as UTF-8.
#include <iosfwd>
#include <memory>

namespace cvpst {
class const_property_object;
class db_context;
}  // namespace cvpst

class PSTMessageToNoteConverter {
 public:
  // Writes the plain body converted to UTF-8; without one (or with an empty one) the text of
  // the HTML body; otherwise nothing. Errors of the PST layer leave as exceptions. Returns 0.
  virtual int Convert(cvpst::const_property_object& message, const std::shared_ptr<cvpst::db_context>& db,
                      std::ostream& out);
};
