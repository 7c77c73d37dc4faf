/*
 * Turns text/enriched markup into HTML in a single left-to-right pass. Each command name is cut
 * out, lowercased and trimmed, then looked up in a fixed table of HTML counterparts. Two depth
 * counters carry state between characters and decide whether line breaks are folded and whether
 * commands are still interpreted.
 */
#include <string_view>

#include "convert/BodyConverters.h"
#include "core/text/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Enriched commands with an HTML counterpart; every other command becomes "<?name>", a
// processing instruction that HTML readers ignore.
std::string_view TranslateEnrichedCommand(std::string_view name) {
  struct Entry {
    std::string_view enriched, html;
  };
  static constexpr Entry kTable[] = {
      {"bold", "b"},         {"/bold", "/b"},          {"italic", "i"},
      {"/italic", "/i"},     {"fixed", "tt"},          {"/fixed", "/tt"},
      {"excerpt", "blockquote"}, {"/excerpt", "/blockquote"}, {"nofill", "pre"},
      {"/nofill", "/pre"},
  };
  for (const Entry& e : kTable) {
    if (e.enriched == name) return e.html;
  }
  return {};
}

}  // namespace

// Appends to html without clearing it, and returns true for every input.
bool ConvertEnrichedToHTML(const std::string& enriched, std::string& html) {
  int nofillDepth = 0;
  int paramDepth = 0;
  const std::size_t size = enriched.size();
  for (std::size_t i = 0; i < size;) {
    const char c = enriched[i];
    if (c == '&') {
      html += "&amp;";
      ++i;
    } else if (c == '>') {
      html += "&gt;";
      ++i;
    } else if (c == '<') {
      if (i + 1 == size) break;
      if (enriched[i + 1] == '<') {
        html += "&lt;";
        i += 2;
        continue;
      }
      std::size_t end = enriched.find('>', i + 1);
      // An unterminated command takes the rest of the text as its name, which ends the loop.
      if (end == std::string::npos) end = size;
      std::string name;
      for (std::size_t k = i + 1; k < end; ++k) {
        name += AsciiLower(enriched[k]);
      }
      const std::size_t first = name.find_first_not_of(' ');
      name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
      i = end < size ? end + 1 : size;  // the command's own '>' is consumed

      if (name == "/param") {
        // Closes the "<?param " construct; a stray one has nothing to close.
        if (paramDepth > 0) {
          html += '>';
          --paramDepth;
        }
      } else if (paramDepth > 0) {
        // Inside a parameter other commands become escaped text, since a bare '>' would end the
        // "<?param " construct early. "<param>red</param>" gives "<?param red>". A nested
        // "<param>" lands here too, so paramDepth never exceeds 1.
        html += "&lt;";
        html += name;
        html += "&gt;";
      } else if (name == "param") {
        html += "<?param ";
        ++paramDepth;
      } else {
        html += '<';
        const std::string_view translated = TranslateEnrichedCommand(name);
        if (translated.empty()) {
          html += '?';
          html += name;
        } else {
          html += translated;
        }
        html += '>';
        if (name == "nofill") ++nofillDepth;
        // A stray "</nofill>" must not take the depth below zero, or the test for filled text
        // would fail from then on.
        if (name == "/nofill" && nofillDepth > 0) --nofillDepth;
      }
    } else if (c == '\n' && nofillDepth == 0 && paramDepth == 0) {
      // Filled text: n line breaks in a row stand for n - 1 blank lines.
      int breaks = 0;
      while (i < size && (enriched[i] == '\n' || enriched[i] == '\r')) {
        if (enriched[i] == '\n') ++breaks;
        ++i;
      }
      // Three breaks give two "<br>" and one CR LF; a single break gives only the CR LF, which
      // HTML shows as a space.
      for (int k = 1; k < breaks; ++k) html += "<br>";
      if (i == size) break;
      html += "\r\n";
    } else {
      // Reached for line feeds only inside nofill or a parameter, where each break is kept.
      // Dropping '\r' keeps CR LF input from doubling it.
      if (c == '\n') {
        html += "\r\n";
      } else if (c != '\r') {
        html += c;
      }
      ++i;
    }
  }
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
