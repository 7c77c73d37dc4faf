#pragma once
// The engine's own reading of header text: RFC 2047 encoded words and RFC 2231 parameters.
// Every place that turns header text into a string goes through here, so that names and
// subjects folded into several encoded words arrive whole. GMime stays out of this header.
#include <string>
#include <string_view>
#include <vector>

namespace cvpst {
struct utf16le_text;
}

namespace CorvaneMIMEEngineCommon {

// Decodes the encoded words of a header value (folded or not) into UTF-8:
// - each word's base64 or Q text is decoded on its own (missing base64 padding is fine);
// - the bytes of adjacent words of one charset are joined before the charset conversion, so a
//   character split across two words survives;
// - white space between adjacent encoded words is dropped, all other white space kept;
// - a word whose charset is unknown or whose encoding is broken stays as its raw text;
// - bytes that are invalid in their charset become U+FFFD and never end the text; 8-bit text
//   outside encoded words is taken as UTF-8, a byte that is not as its Latin-1 character.
// `unknownCharset` is set when a word stayed raw for a charset nothing knows (as a body in
// such a charset, the item says so).
std::string DecodeHeaderText(std::string_view raw, bool* unknownCharset = nullptr);
std::wstring DecodeHeaderTextWide(std::string_view raw);

// The value with every group of encoded words (and forms of them that do not decode) apart by
// white space only replaced by one UTF-8 "B" word of the group's text as DecodeHeaderText gives
// it. GMime decodes such a single word right, so address lists given to it this way keep their
// whole names, decoded by the rules above. Text outside encoded words is unchanged.
std::string JoinEncodedWordRuns(std::string_view raw);

// Text in the charset of that label as UTF-8: the labels the WHATWG Encoding Standard reads as
// windows-1252 (iso-8859-1, us-ascii, ...) as windows-1252, the others through ICU's aliases;
// invalid bytes become U+FFFD, NUL is kept. False, `out` untouched, for a label nothing knows.
bool CharsetTextToUTF8(std::string_view label, std::string_view bytes, std::string& out);
// The same text straight to the UTF-16LE pages of a PST string property (LenientUTF8ToUTF16LE of
// what CharsetTextToUTF8 gives, with CR LF line ends when `crlf`), for the labels ICU decodes:
// no UTF-8 in between. False, `out` untouched, for the others (the windows-1252 ones, UTF-8, a
// label nothing knows), which go the way of CharsetTextToUTF8. A NUL is U+FFFD there, and sets
// `nulReplaced`.
bool CharsetTextToUTF16LE(std::string_view label, std::string_view bytes, bool crlf, cvpst::utf16le_text& out,
                          bool* nulReplaced = nullptr);

// One parameter of a structured header value ("type/subtype; name=value; ...").
struct HeaderParameter {
  std::string name;   // lower case, without any RFC 2231 section or '*' marks
  std::string value;  // UTF-8: RFC 2231 sections joined and converted, else the encoded words decoded
};

// The parameters after the first ';' of the value (the first item, which may lack a subtype or be
// malformed, is skipped). RFC 2231 continuations (`name*0*=charset'lang'...`, `name*1=...`) are
// joined in section order; a parameter given both plain and extended keeps the extended form.
std::vector<HeaderParameter> ParseHeaderParameters(std::string_view raw);

// The value of one parameter (name in any case); false when absent.
bool FindHeaderParameter(std::string_view raw, std::string_view name, std::string& value);

}  // namespace CorvaneMIMEEngineCommon
