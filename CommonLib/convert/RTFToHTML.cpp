// Our own RTF reader: it keeps the text, paragraphs, line breaks, tables and basic character
// styles of an RTF document and writes them as a small UTF-8 HTML document. Font, colour,
// stylesheet and information tables and ignorable destinations are skipped (the font table is
// read only for the code page of each font). HTML that Outlook encapsulated in RTF
// (MS-OXRTFEX, \fromhtml1) is unwrapped to the original HTML instead.
#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>

#include "convert/BodyConverters.h"
#include "core/text/HexDigit.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr int kMaxGroupDepth = 256;  // deeper groups share their parent's state

// Windows code page of an RTF font charset (\fcharsetN); 0 means the document's code page.
int CodePageOfCharset(int charset) {
  // Charsets without a code page of their own, 0 among them, give 0, which CurrentCodePage reads
  // as "use the document's". So \fcharset204 gives 1251, while \fcharset0 leaves the choice to
  // \ansicpg, \ansi and the like.
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;
  }
}

// Characters that RTF writes as control words.
char32_t SpecialCharacter(std::string_view word) {
  struct Entry {
    std::string_view word;
    char32_t c;
  };
  static constexpr Entry kTable[] = {
      {"emdash", 0x2014},    {"endash", 0x2013},    {"bullet", 0x2022},  {"lquote", 0x2018},
      {"rquote", 0x2019},    {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003},
      {"enspace", 0x2002},   {"qmspace", 0x2005},   {"zwj", 0x200D},     {"zwnj", 0x200C},
      {"zwbo", 0x200B},      {"ltrmark", 0x200E},   {"rtlmark", 0x200F},
  };
  for (const Entry& e : kTable) {
    if (e.word == word) return e.c;
  }
  // 0 doubles as "not a character word": it makes the test in ControlWord false, so its chain goes
  // on to the paragraph and style words.
  return 0;
}

// Destinations whose content is not document text.
bool IsSkippedDestination(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "colortbl", "stylesheet", "info", "pict", "header", "headerl", "headerr", "headerf",
      "footer", "footerl", "footerr", "footerf", "footnote", "xe", "tc", "fldinst", "objdata",
      "objclass", "objname", "themedata", "colorschememapping", "latentstyles", "datastore",
      "listtable", "listoverridetable", "rsidtbl", "revtbl", "generator", "xmlnstbl", "mmathPr",
      "filetbl", "pgdsctbl", "bkmkstart", "bkmkend", "nonshppict", "shpinst", "template",
      "mhtmltag", "htmlbase", "userprops", "docvar", "wgrffmtfilter", "fchars", "lchars"};
  // The match is exact and case-sensitive. ControlWord tests fonttbl and htmltag before it asks
  // here, since those two need their own handling.
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Text runs from TextByte into pendingBytes_, is decoded by FlushBytes and goes through Character
// into para_ (or original_ for encapsulated HTML). EndParagraph moves para_ into cell_ or body_,
// and EndRow turns the collected cells into a table row in body_. Whatever changes formatting or
// destination has to flush the pending bytes first, because they are judged by the state of the
// current group when they are decoded.
class RTFToHTMLConverter {
 public:
  explicit RTFToHTMLConverter(std::string_view rtf) : rtf_(rtf) {}

  // One object converts one document: no member is reset at the start. Answers false, with html
  // untouched, when the input does not begin as RTF.
  bool Convert(std::string& html);

 private:
  // HTMLTag holds markup of the encapsulated HTML and is as visible as Text there. FontTable shows
  // nothing, but its \f, \fcharset and \cpg words are still read; in Skip, control words have no
  // effect.
  enum class Destination { Text, Skip, FontTable, HTMLTag };
  struct Style {
    bool bold = false, italic = false, underline = false, strike = false;
    int vertical = 0;  // 1 superscript, 2 subscript
    bool operator==(const Style&) const = default;
  };
  // Everything that a closing brace must undo. OpenGroup copies the whole struct, so a nested
  // group inherits it, a Skip destination included. Font -1 is never a key of fontCodePages_ and
  // thus means the document's code page.
  struct Group {
    Destination destination = Destination::Text;
    Style style;
    int font = -1;
    int unicodeSkip = 1;     // \ucN
    bool suppressed = false;  // \htmlrtf: RTF-only content of encapsulated HTML
  };

  void OpenGroup();
  void CloseGroup();
  void ControlWord(std::string_view word, bool hasValue, int value);
  void ControlSymbol(char c);
  void TextByte(unsigned char byte);
  void Character(char32_t c);
  void FlushBytes();
  int CurrentCodePage() const;
  bool Visible() const;

  void FlushWideRun();
  void OpenStyle();
  void CloseStyle();
  void EndParagraph(bool cellEnd);
  void EndRow();
  void CloseTable();
  // Guards \fromhtml: once the mode is on, Convert returns original_ alone, so paragraphs already
  // gathered in the other buffers would be lost.
  bool NothingWritten() const { return body_.empty() && para_.empty() && cell_.empty() && row_.empty(); }

  // A view of the caller's buffer, which must outlive the converter.
  std::string_view rtf_;
  std::size_t pos_ = 0;
  std::vector<Group> groups_;
  int overflowDepth_ = 0;
  bool ignorableNext_ = false;  // "\*" seen: the next control word names an optional destination
  int unicodeSkipLeft_ = 0;
  char16_t highSurrogate_ = 0;

  int documentCodePage_ = 1252;
  int defaultFont_ = 0;
  // The font whose entry in the font table is being read; -1 until a \f has named one.
  int fontTableFont_ = -1;
  std::map<int, int> fontCodePages_;
  bool fromHTML_ = false;

  std::string pendingBytes_;  // bytes of the code page below, decoded together (DBCS pairs)
  int pendingCodePage_ = 0;

  // HTML being built (plain RTF).
  std::string body_, para_, cell_;
  std::wstring wideRun_;  // characters outside ASCII not yet added to para_
  std::vector<std::string> row_;
  bool tableOpen_ = false;
  // The tags now open in para_, as opposed to the style wanted by the current group. OpenStyle
  // brings the two together when a character arrives.
  Style openStyle_;
  bool paraHasText_ = false;
  bool lastWasSpace_ = false;
  bool inTable_ = false;  // \intbl
  // Points at string literals only, so it needs no storage of its own. Empty means left-aligned
  // and writes no style attribute.
  std::string_view align_;
  // The original HTML (encapsulated HTML).
  std::string original_;
};

int RTFToHTMLConverter::CurrentCodePage() const {
  const auto it = fontCodePages_.find(groups_.back().font);
  return it != fontCodePages_.end() && it->second != 0 ? it->second : documentCodePage_;
}

bool RTFToHTMLConverter::Visible() const {
  // Needs a non-empty groups_, as CurrentCodePage does; the loop in Convert stops as soon as the
  // document group is closed.
  const Group& g = groups_.back();
  if (g.destination == Destination::Skip || g.destination == Destination::FontTable) return false;
  // \htmlrtf counts only here: in plain RTF the suppressed flag is ignored.
  if (fromHTML_) return !g.suppressed;
  return g.destination == Destination::Text;
}

void RTFToHTMLConverter::OpenGroup() {
  FlushBytes();
  unicodeSkipLeft_ = 0;
  // Groups past the limit are merely counted, so that their closing braces still pair up. With 258
  // groups open, 256 are stored and 2 counted, and the next two '}' just lower the count.
  if (groups_.size() >= kMaxGroupDepth) {
    ++overflowDepth_;
    return;
  }
  groups_.push_back(groups_.back());
}

void RTFToHTMLConverter::CloseGroup() {
  // Must come before the pop: the bytes belong to the group that ends, with its style and
  // visibility.
  FlushBytes();
  unicodeSkipLeft_ = 0;
  ignorableNext_ = false;
  if (overflowDepth_ > 0) {
    --overflowDepth_;
    return;
  }
  groups_.pop_back();
}

void RTFToHTMLConverter::FlushBytes() {
  if (pendingBytes_.empty()) return;
  if (std::all_of(pendingBytes_.begin(), pendingBytes_.end(), [](char b) { return (b & 0x80) == 0; })) {
    const std::string ascii = std::move(pendingBytes_);  // every ASCII-based code page agrees here
    // Character calls FlushBytes again, so pendingBytes_ has to be empty before the loop; the
    // clear is needed because a moved-from string has no guaranteed content.
    pendingBytes_.clear();
    for (char b : ascii) Character(static_cast<char32_t>(b));
    return;
  }
  std::wstring text;
  auto decode = [&](int codePage) {
    auto encoding = CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(codePage);
    if (!encoding || !encoding->available) return false;
    try {
      text = CorvaneStringUtilities::MultiBytesToWString(
          std::vector<unsigned char>(pendingBytes_.begin(), pendingBytes_.end()), encoding);
    } catch (const std::runtime_error&) {
      return false;  // nothing lost: read as windows-1252, like a code page the table lacks
    }
    return true;
  };
  // The bytes are decoded as one run since a character may take two of them: \'82\'a0 in a font of
  // charset 128 is read as code page 932 and gives the single character U+3042.
  if (!decode(pendingCodePage_)) decode(1252);
  pendingBytes_.clear();
  for (wchar_t c : text) Character(static_cast<char32_t>(c));
}

void RTFToHTMLConverter::TextByte(unsigned char byte) {
  if (unicodeSkipLeft_ > 0) {
    --unicodeSkipLeft_;
    return;
  }
  if (!Visible()) return;
  const int codePage = CurrentCodePage();
  // A run holds bytes of one code page, so a change of code page decodes what came before.
  if (!pendingBytes_.empty() && codePage != pendingCodePage_) FlushBytes();
  pendingCodePage_ = codePage;
  pendingBytes_ += static_cast<char>(byte);
}

void RTFToHTMLConverter::Character(char32_t c) {
  // Characters that bypass TextByte, such as \~ or \emdash, would otherwise overtake bytes still
  // waiting to be decoded.
  FlushBytes();
  if (!Visible()) return;
  // A lone surrogate is no character and has no valid UTF-8 form or numeric reference, so U+FFFD
  // stands in for it.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (fromHTML_) {
    // The original HTML may declare any charset; characters outside ASCII are written as
    // references, which mean the same under every one of them.
    if (c < 0x80) {
      original_ += static_cast<char>(c);
    } else {
      original_ += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
    }
    return;
  }
  // Control characters are dropped from plain RTF. Encapsulated HTML has returned above, which is
  // how the CR and LF written for \par get through.
  if (c < 0x20 && c != '\t') return;
  // Tags are opened when a character needs them, so style words with no text between them leave no
  // empty elements.
  OpenStyle();
  if (c >= 0x80) {
    wideRun_ += static_cast<wchar_t>(c);  // converted in one go by FlushWideRun
    lastWasSpace_ = false;
    paraHasText_ = true;
    return;
  }
  FlushWideRun();
  if (c == ' ') {
    // HTML collapses runs of spaces and drops one that starts a paragraph, so those become
    // non-breaking: "a  b" is written as "a &nbsp;b".
    para_ += (!paraHasText_ || lastWasSpace_) ? "&nbsp;" : " ";
    lastWasSpace_ = true;
    paraHasText_ = true;
    return;
  }
  lastWasSpace_ = false;
  paraHasText_ = true;
  switch (c) {
    case '&': para_ += "&amp;"; break;
    case '<': para_ += "&lt;"; break;
    case '>': para_ += "&gt;"; break;
    case '"': para_ += "&quot;"; break;
    case '\t': para_ += "<span style=\"white-space:pre\">\t</span>"; break;
    default: para_ += static_cast<char>(c);
  }
}

void RTFToHTMLConverter::FlushWideRun() {
  if (wideRun_.empty()) return;
  // Code that appends to para_ directly must call this first, or the waiting characters would land
  // after the new text.
  para_ += CorvaneStringUtilities::WStringToUTF8(wideRun_);
  wideRun_.clear();
}

void RTFToHTMLConverter::OpenStyle() {
  const Style& want = groups_.back().style;
  if (want == openStyle_) return;
  // All open tags are closed and the wanted ones reopened, which keeps them properly nested: going
  // from bold to bold italic writes "</b><b><i>".
  CloseStyle();
  if (want.bold) para_ += "<b>";
  if (want.italic) para_ += "<i>";
  if (want.underline) para_ += "<u>";
  if (want.strike) para_ += "<s>";
  if (want.vertical == 1) para_ += "<sup>";
  if (want.vertical == 2) para_ += "<sub>";
  openStyle_ = want;
}

void RTFToHTMLConverter::CloseStyle() {
  FlushWideRun();
  // The reverse of the order in OpenStyle; a tag added there needs its counterpart at the mirrored
  // place here.
  if (openStyle_.vertical == 2) para_ += "</sub>";
  if (openStyle_.vertical == 1) para_ += "</sup>";
  if (openStyle_.strike) para_ += "</s>";
  if (openStyle_.underline) para_ += "</u>";
  if (openStyle_.italic) para_ += "</i>";
  if (openStyle_.bold) para_ += "</b>";
  openStyle_ = Style();
}

void RTFToHTMLConverter::EndParagraph(bool cellEnd) {
  FlushBytes();
  CloseStyle();
  std::string content;
  // para_ and paraHasText_ are cleared before CloseTable runs below. Otherwise EndRow would see
  // the text and put this paragraph into the table's last row as a cell.
  content.swap(para_);
  paraHasText_ = false;
  lastWasSpace_ = false;
  if (inTable_ || cellEnd) {
    // Paragraphs of one cell are joined by a break: "A\par B\cell" gives "A<br>B". An empty
    // paragraph adds nothing.
    if (!cell_.empty() && !content.empty()) cell_ += "<br>";
    cell_ += content;
    if (cellEnd) {
      // An empty cell is pushed too, so the cells after it keep their columns.
      row_.push_back(std::move(cell_));
      cell_.clear();
    }
    return;
  }
  // A paragraph outside the table ends it, so that its <p> does not fall between rows.
  CloseTable();
  body_ += "<p";
  if (!align_.empty()) body_ += " style=\"text-align:" + std::string(align_) + "\"";
  // Appended piece by piece: GCC 12 warns of an overlapping copy in ">" + a new string
  // (-Wrestrict, a false positive).
  body_ += '>';
  // An element without content would have no height; the break keeps a blank line visible.
  body_ += content.empty() ? std::string_view("<br>") : std::string_view(content);
  body_ += "</p>\n";
}

void RTFToHTMLConverter::EndRow() {
  // Text after the last \cell still becomes a cell of its own. Pending bytes must have been
  // flushed by now, as paraHasText_ does not know of them.
  if (paraHasText_) EndParagraph(true);
  // Holds paragraphs that were ended by \par inside the row with no \cell after them.
  if (!cell_.empty()) {
    row_.push_back(std::move(cell_));
    cell_.clear();
  }
  if (row_.empty()) return;
  // The table is opened by its first row, and rows that follow without a plain paragraph between
  // them share it.
  if (!tableOpen_) body_ += "<table border=\"1\">\n";
  tableOpen_ = true;
  body_ += "<tr>";
  for (const std::string& c : row_) body_ += "<td>" + c + "</td>";
  body_ += "</tr>\n";
  row_.clear();
}

void RTFToHTMLConverter::CloseTable() {
  // Leftover cells go first, because EndRow may itself open the table that is closed below.
  if (!row_.empty() || !cell_.empty()) EndRow();
  if (tableOpen_) body_ += "</table>\n";
  tableOpen_ = false;
}

void RTFToHTMLConverter::ControlSymbol(char c) {
  switch (c) {
    case '\\': case '{': case '}':
      TextByte(static_cast<unsigned char>(c));
      break;
    case '~': Character(0xA0); break;
    case '_': Character(0x2011); break;
    case '*': ignorableNext_ = true; break;
    // A backslash before a line end means \par. With CR LF the CR makes the paragraph and the loop
    // in Convert drops the LF, so there is just one.
    case '\r': case '\n': ControlWord("par", false, 0); break;
    default: break;  // \- (optional hyphen), \| and \: (formulas and index entries)
  }
}

void RTFToHTMLConverter::ControlWord(std::string_view word, bool hasValue, int value) {
  FlushBytes();  // the text so far has the formatting before this word
  Group& g = groups_.back();
  const bool ignorable = ignorableNext_;
  ignorableNext_ = false;
  if (unicodeSkipLeft_ > 0 && word != "bin") {
    // A whole control word counts as one fallback character and is not carried out.
    --unicodeSkipLeft_;
    return;
  }
  // Just the closing brace leaves a skipped destination, by going back to the parent group's
  // state.
  if (g.destination == Destination::Skip) return;

  // Destinations.
  if (word == "fonttbl") {
    g.destination = Destination::FontTable;
    return;
  }
  if (word == "htmltag" && fromHTML_) {
    FlushBytes();
    g.destination = Destination::HTMLTag;
    return;
  }
  // "\*" marks a destination that readers may ignore if they do not know it. The htmltag test
  // stands above, so {\*\htmltag ...} is kept in encapsulated HTML and skipped in plain RTF.
  if (IsSkippedDestination(word) || ignorable) {
    FlushBytes();
    g.destination = Destination::Skip;
    return;
  }
  if (g.destination == Destination::FontTable) {
    if (word == "f") fontTableFont_ = value;
    if (word == "fcharset" && fontTableFont_ >= 0) {
      int& cp = fontCodePages_[fontTableFont_];
      // \cpg names the code page outright and wins over \fcharset in either order: it overwrites
      // the entry, while \fcharset fills it only when it is 0.
      if (cp == 0) cp = CodePageOfCharset(value);
    }
    if (word == "cpg" && fontTableFont_ >= 0 && value > 0) fontCodePages_[fontTableFont_] = value;
    return;
  }

  // Document settings.
  if (word == "ansicpg" && value > 0) documentCodePage_ = value;
  else if (word == "ansi") documentCodePage_ = 1252;
  else if (word == "mac") documentCodePage_ = 10000;
  else if (word == "pc") documentCodePage_ = 437;
  else if (word == "pca") documentCodePage_ = 850;
  else if (word == "deff") defaultFont_ = value, g.font = value;
  else if (word == "fromhtml" && (!hasValue || value != 0) && NothingWritten()) fromHTML_ = true;
  else if (word == "htmlrtf") g.suppressed = !hasValue || value != 0;
  else if (word == "uc") g.unicodeSkip = std::clamp(value, 0, 16);
  else if (word == "u") {
    FlushBytes();
    const char16_t unit = value >= -32768 && value <= 65535 ? static_cast<char16_t>(value) : 0xFFFD;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      highSurrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate_) {
      Character(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      highSurrogate_ = 0;
    } else {
      highSurrogate_ = 0;
      Character(unit);
    }
    unicodeSkipLeft_ = g.unicodeSkip;
  }
  // Characters and breaks.
  else if (word == "par" || word == "page" || word == "sect") {
    // Character checks visibility, so a \par between \htmlrtf and \htmlrtf0 writes no line end.
    if (fromHTML_) Character('\r'), Character('\n');
    else if (g.destination == Destination::Text) EndParagraph(false);
  } else if (word == "line") {
    if (fromHTML_) Character('\r'), Character('\n');
    else if (Visible()) FlushBytes(), OpenStyle(), FlushWideRun(), para_ += "<br>", paraHasText_ = true, lastWasSpace_ = false;
  } else if (word == "tab") {
    Character('\t');
  } else if (char32_t special = SpecialCharacter(word)) {
    Character(special);
  }
  // Paragraphs and tables (plain RTF only).
  else if (fromHTML_ || g.destination != Destination::Text) {
    // Formatting inside encapsulated HTML or a tag is not ours to render.
  } else if (word == "pard") {
    FlushBytes();
    // \pard resets paragraph properties, table membership included, so the next paragraph is in
    // the table only if \intbl follows. Character styles stay as they are.
    inTable_ = false;
    align_ = {};
  } else if (word == "intbl") {
    inTable_ = true;
  } else if (word == "cell" || word == "nestcell") {
    // Nested cells and rows are treated like outer ones, so a nested table is flattened into rows
    // of the same table.
    EndParagraph(true);
  } else if (word == "row" || word == "nestrow") {
    FlushBytes();
    EndRow();
  } else if (word == "ql") {
    align_ = {};
  } else if (word == "qc") {
    align_ = "center";
  } else if (word == "qr") {
    align_ = "right";
  } else if (word == "qj") {
    align_ = "justify";
  }
  // Character formatting.
  else {
    // "\b" and "\b1" switch on, "\b0" switches off.
    const bool on = !hasValue || value != 0;
    Style& s = g.style;
    if (word == "f") FlushBytes(), g.font = value;
    else if (word == "plain") FlushBytes(), s = Style(), g.font = defaultFont_;
    else if (word == "b") s.bold = on;
    else if (word == "i") s.italic = on;
    else if (word == "ul" || word == "uld" || word == "uldash" || word == "uldb" || word == "ulw" ||
             word == "ulth" || word == "ulwave")
      s.underline = on;
    else if (word == "ulnone") s.underline = false;
    else if (word == "strike" || word == "striked") s.strike = on;
    else if (word == "super") s.vertical = 1;
    else if (word == "sub") s.vertical = 2;
    else if (word == "nosupersub") s.vertical = 0;
  }
}

bool RTFToHTMLConverter::Convert(std::string& html) {
  std::size_t start = 0;
  while (start < rtf_.size() && (rtf_[start] == ' ' || rtf_[start] == '\r' || rtf_[start] == '\n' || rtf_[start] == '\t')) ++start;
  if (rtf_.substr(start, 5) != "{\\rtf") return false;
  pos_ = start + 1;
  // Pushed directly because OpenGroup copies the last group and there is none yet. The brace was
  // passed above, and "\rtf1" is then read as a control word without effect.
  groups_.push_back(Group());

  const std::size_t size = rtf_.size();
  while (pos_ < size && !groups_.empty()) {
    const char c = rtf_[pos_];
    if (c == '{') {
      ++pos_;
      OpenGroup();
    } else if (c == '}') {
      ++pos_;
      CloseGroup();
    } else if (c == '\\') {
      if (++pos_ >= size) break;
      const char d = rtf_[pos_];
      if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
        const std::size_t wordStart = pos_;
        while (pos_ < size && pos_ - wordStart < 32 &&
               ((rtf_[pos_] >= 'a' && rtf_[pos_] <= 'z') || (rtf_[pos_] >= 'A' && rtf_[pos_] <= 'Z')))
          ++pos_;
        const std::string_view word = rtf_.substr(wordStart, pos_ - wordStart);
        bool negative = false, hasValue = false;
        int64_t value = 0;
        if (pos_ < size && rtf_[pos_] == '-') negative = true, ++pos_;
        while (pos_ < size && rtf_[pos_] >= '0' && rtf_[pos_] <= '9') {
          // Growth stops once the value reaches 100000000000, so no number of digits can overflow
          // it; the remaining digits are still consumed and the result is clamped to 32 bits
          // below.
          if (value < 100000000000LL) value = value * 10 + (rtf_[pos_] - '0');
          hasValue = true;
          ++pos_;
        }
        // One space after a control word is its delimiter and not text; a second one is.
        if (pos_ < size && rtf_[pos_] == ' ') ++pos_;
        value = std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX);
        if (word == "bin") {
          // Binary data is never text; its length is bounded by what is left of the input.
          const std::size_t skip = static_cast<std::size_t>(std::max<int64_t>(value, 0));
          // The raw bytes are jumped over here because braces or backslashes among them would
          // upset the group structure.
          pos_ += std::min(skip, size - pos_);
          continue;
        }
        ControlWord(word, hasValue, static_cast<int>(value));
      } else if (d == '\'') {
        auto hex = [](char h) { return HexDigitValue(static_cast<unsigned char>(h)); };
        ++pos_;
        const int hi = pos_ < size ? hex(rtf_[pos_]) : -1;
        const int lo = pos_ + 1 < size ? hex(rtf_[pos_ + 1]) : -1;
        // After a malformed escape only the backslash and apostrophe are gone; the characters
        // behind them are read again as ordinary input.
        if (hi < 0 || lo < 0) continue;
        pos_ += 2;
        if (groups_.back().destination == Destination::Skip) continue;
        TextByte(static_cast<unsigned char>(hi * 16 + lo));
      } else {
        ++pos_;
        if (groups_.back().destination != Destination::Skip) ControlSymbol(d);
      }
    } else {
      ++pos_;
      // Bare line ends in RTF merely wrap the source; breaks in the text are control words.
      if (c == '\r' || c == '\n' || c == '\0') continue;
      if (groups_.back().destination == Destination::FontTable) continue;
      TextByte(static_cast<unsigned char>(c));
    }
  }
  if (groups_.empty()) {
    groups_.push_back(Group());  // the document group closed
  } else {
    // Truncated input is not an error: what was read up to the cut is still converted.
    FlushBytes();  // the document ended inside a group
  }

  if (fromHTML_) {
    html = std::move(original_);
    return true;
  }
  // Text after the last \par becomes a paragraph as well. If it was in a table it goes to cell_,
  // and CloseTable then writes it out, so the order matters.
  if (paraHasText_) EndParagraph(false);
  CloseTable();
  html = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n</head>\n<body>\n" + body_ +
         "</body>\n</html>\n";
  return true;
}

}  // namespace

bool ConvertRTFToHTML(const std::string& rtf, std::string& html) {
  std::string result;
  // The result is built in a local string, so html keeps its old content when the conversion
  // answers false or throws.
  if (!RTFToHTMLConverter(rtf).Convert(result)) return false;
  html.swap(result);
  return true;
}

bool ConvertRTFToHTMLBytes(const std::vector<unsigned char>& rtf, std::vector<unsigned char>& html) {
  std::string result;
  const std::string_view text(reinterpret_cast<const char*>(rtf.data()), rtf.size());
  if (!RTFToHTMLConverter(text).Convert(result)) return false;
  // The bytes are UTF-8 for plain RTF. Unwrapped HTML is pure ASCII, since Character writes the
  // rest as numeric references.
  html.assign(result.begin(), result.end());
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
