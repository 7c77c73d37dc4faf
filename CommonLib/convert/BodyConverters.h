#pragma once
// Converters between message body formats: RTF to HTML (our own RTF reader), HTML to plain
// text (gumbo) and text/enriched or text/richtext to HTML.
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// RTF to an HTML document in UTF-8 with the text, paragraphs, line breaks, tables and basic
// character styles. HTML that Outlook encapsulated in RTF (\fromhtml1) is unwrapped to the
// original HTML. Answers false, leaving the output as it was, when the input is not RTF.
bool ConvertRTFToHTMLBytes(const std::vector<unsigned char>& rtf, std::vector<unsigned char>& html);
bool ConvertRTFToHTML(const std::string& rtf, std::string& html);

// The text of an HTML document (UTF-8), without head, script and style; block elements end
// lines. Answers false, leaving the output as it was, when no document could be parsed.
// Bytes that are not UTF-8 come out as U+FFFD, never as an empty text.
bool ConvertHTMLToText(const std::string& html, std::string& text);

// text/enriched (and text/richtext) to HTML, appended to `html`. Always answers true.
bool ConvertEnrichedToHTML(const std::string& enriched, std::string& html);

}  // namespace CorvaneMIMEEngineCommon
