#pragma once
// Writers that copy the value of a PST property (an HNID stream) into an output stream: as it
// is, converted between code pages, as quoted-printable or base64, or as escaped and folded
// vCard/iCalendar TEXT. They read fixed chunks and never hold a whole value in memory; a
// multi-byte character that straddles two chunks is carried over and converted whole.
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace CorvaneStringUtilities {
class TextEncodingInfo;
}

namespace cvpst {
class hnid_stream_device;
class const_property_object;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

using TextEncodingPtr = std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>;

// From the stream's current position to the end, unchanged.
void WriteRawStream(cvpst::hnid_stream_device& in, std::ostream& out);

// From the stream's current position to the end, converted from source to target code page.
void WriteBodyStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out,
                     const TextEncodingPtr& target);

// The whole value converted to the target code page, as quoted-printable in which every byte
// outside '!'..'~' (space, TAB, CR and LF too) and '=' is escaped; soft breaks keep lines within
// 76 characters and never split the escapes of one UTF-8 character. An empty value gives
// "=0D=0A".
void WriteQuotedPrintableStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out,
                                const TextEncodingPtr& target);

// The whole value as base64 in lines of 76 characters; `newline` follows every full line
// (so also the last one when the length is a multiple of 57), not a final shorter one.
void WriteBase64Stream(cvpst::hnid_stream_device& in, std::ostream& out, std::string_view newline);

// The whole value converted from source to UTF-8, TEXT-escaped and folded ("\r\n " so that no
// segment passes 74 bytes; never inside an escape or a UTF-8 character). Answers false, having
// written nothing, for an empty value and for one of at most 8 bytes that are all NUL, CR or LF.
bool WriteFoldedTextStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out);

// When obj has the property (cvpst::has_prop), its non-empty text as UTF-8 appended to out, TEXT-escaped (not
// folded) when `escape` is set.
void AppendPropertyText(std::string& out, const cvpst::const_property_object& obj, unsigned int tag, bool escape);

}  // namespace CorvaneMIMEEngineCommon
