#include "convert/PSTNoteToText.h"

#include <ostream>
#include <sstream>
#include <string>

#include "convert/BodyConverters.h"
#include "convert/PropertyStreamWriters.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"

using CorvaneStringUtilities::TextEncodingInfo;

namespace {

constexpr unsigned short kUnicodeFileVersion = 20;

}  // namespace

int PSTMessageToNoteConverter::Convert(cvpst::const_property_object& message,
                                       const std::shared_ptr<cvpst::db_context>& db, std::ostream& out) {
  const auto utf8 = TextEncodingInfo::GetEncodingInfo(65001);
  const bool unicodeFile = db->get_file_version() >= kUnicodeFileVersion;

  // An empty plain body says nothing: the HTML body, when there is one, holds the note.
  if (message.prop_exists(cvpst::pr_body)) {
    const cvpst::prop_tag tag = cvpst::with_prop_type(cvpst::pr_body, message.get_prop_type(cvpst::pr_body));
    if (message.size(tag) > 0) {
      // The value's own type tells UTF-16 text from the file's 8-bit text.
      const bool wide = (tag & 0xFFFF) == cvpst::prop_type_unicode;
      const auto source = wide ? TextEncodingInfo::UTF16LE() : cvpst::string8_encoding(message);
      auto stream = message.open_prop_stream(tag);
      CorvaneMIMEEngineCommon::WriteBodyStream(stream, source, out, utf8);
      return 0;
    }
  }
  if (message.prop_exists(cvpst::pr_html)) {
    const cvpst::prop_tag tag = cvpst::with_prop_type(cvpst::pr_html, message.get_prop_type(cvpst::pr_html));
    std::shared_ptr<TextEncodingInfo> source;
    // HTML stored as text of the string form is UTF-16 whatever the message's charset.
    if ((tag & 0xFFFF) == cvpst::prop_type_unicode)
      source = TextEncodingInfo::UTF16LE();
    else if (message.prop_exists(cvpst::pr_internet_cpid))
      source = TextEncodingInfo::GetEncodingInfo(message.get_value_4(cvpst::pr_internet_cpid));
    else if (!unicodeFile)
      source = cvpst::string8_encoding(message);
    std::ostringstream html;
    auto stream = message.open_prop_stream(tag);
    // A code page we cannot convert from leaves the bytes as they are.
    if (source && source->available)
      CorvaneMIMEEngineCommon::WriteBodyStream(stream, source, html, utf8);
    else
      CorvaneMIMEEngineCommon::WriteRawStream(stream, html);
    std::string text;
    if (CorvaneMIMEEngineCommon::ConvertHTMLToText(html.str(), text)) out << text;
  }
  return 0;
}
