#pragma once
// Small text codecs shared by the item converters and writers: RFC 2047 encoded words,
// base64, quoted-printable, mailbox formatting and the TEXT escaping of vCard/iCalendar values.
// None of them keeps state between calls.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// Appends the text to `out` as one header word: ASCII text as it is (in double quotes, with
// inner quotes and backslashes escaped, when `quote` is set); text with characters outside
// printable ASCII (CR and LF included) as UTF-8 "B" encoded words. Answers true when the text
// was written without encoding. An empty text leaves `out` as it was.
bool EncodeHeaderWord(std::wstring_view text, bool quote, std::string& out);

// Replaces a UTF-8 header value by encoded words when it holds bytes outside ASCII or
// control bytes that must not reach a header (CR, LF, NUL). Answers true when left unchanged.
bool EncodeHeaderValueInPlace(std::string& value);

// RFC 4648 base64 with '=' padding and no line breaks.
std::string EncodeBase64(const void* data, std::size_t length);

// Base64 decoding as mail readers do it: characters outside the alphabet (line ends, blanks,
// damage) are skipped; the first '=' ends the data, a partial group before it giving its whole
// bytes. Text that ends in an unfinished group without '=' was cut short: the group's whole
// bytes are kept too, and `cut` is set. Writes the bytes to `out`, which may be `text` itself,
// else must have room for length / 4 * 3 + 3 bytes; answers how many there are.
std::size_t DecodeBase64(const unsigned char* text, std::size_t length, unsigned char* decoded, bool* cut = nullptr);

// False when text said to be base64 is plainly something else: fewer than half of the lines
// with text in its first 4 KiB are base64 lines (alphabet characters, '=' padding at the end,
// no blank inside). Such text is kept as it is, as mail readers keep it.
bool LooksLikeBase64(const char* text, std::size_t length);
// How much of text said to be base64 is base64 to decode: all of it when LooksLikeBase64 says
// so by its lines, save a footer at the end of a text longer than its sample
// (Base64EndBeforeFooter); else the run of base64 lines it begins with, when that run is of whole
// groups of four (at least two) and lines that are no base64 follow (a footer appended to the
// body); else 0 (kept as it is).
std::size_t Base64TextLength(const char* text, std::size_t length);
// A body longer than that sample has its footer at its end: it is looked for in the last
// kFooterWindow bytes only (footers and disclaimers are a few lines; a body of any size is judged
// by a bounded read). Answers where the base64 ends when text follows its last base64 line to the
// end, else 0. The window's first line, cut by its start, is not judged (pass one byte more to
// have it judged); the base64 lines seen must be of whole groups of four, as encoders write
// them, so that what is left out is no part of the data.
inline constexpr std::size_t kFooterWindow = 4096;
std::size_t Base64EndBeforeFooter(const char* text, std::size_t length);

// The charset label of a text attachment written from a PST: `stored` (the attachment's charset
// property) when it is a plain token; else what the bytes `readBytes` gives prove: "utf-16" after
// a UTF-16 byte-order mark, "utf-8" for valid UTF-8 that is not all ASCII; "" when none is needed
// (ASCII) or none is known, which sets `unknown` for the latter. The bytes are read only when no
// charset is stored.
std::string TextAttachmentCharset(const std::string& stored,
                                  const std::function<std::vector<unsigned char>()>& readBytes, bool& unknown);

// Base64 in lines of 76 characters (groups of 57 bytes); `newline` goes between lines only.
void WriteBase64Lines(const void* data, std::size_t length, std::ostream& out, std::string_view newline);

// Appends an address as it goes between '<' and '>': UTF-8, never encoded words, without
// control characters.
void AppendAddressText(std::wstring_view address, std::string& out);

// Appends "name <address>" for a recipient or sender. The address is the e-mail address when
// its type is empty or "SMTP", else the SMTP address, else the fallback when it looks like an
// address; with none of them only the name is written. An empty name is replaced by the address.
// Only the name is encoded.
void FormatMailboxAddress(const std::wstring& displayName, const std::wstring& emailAddress,
                          const std::wstring& addressType, const std::wstring& smtpAddress,
                          const std::wstring& fallback, std::string& out);

// True when the text holds an '@' and, somewhere after the first one, a '.'.
bool LooksLikeEmailAddress(const char* text);
bool LooksLikeEmailAddress(const wchar_t* text);  // a null pointer answers false
bool LooksLikeEmailAddress(std::wstring_view text);  // the whole text, NUL characters included

// Length of the well-formed UTF-8 sequence at data[i], or 1 for ASCII and for bytes that do
// not start one (those are then handled one by one).
std::size_t UTF8SequenceLength(std::string_view data, std::size_t i);

// Quoted-printable output lines: each token (a literal byte, or the escapes of one whole
// character) is appended after a soft break "=\r\n" when it would pass the 76th column.
class QuotedPrintableLines {
 public:
  void Put(std::string_view token, std::string& out);
  // "=XX" (upper-case hexadecimal) for every byte, appended to token.
  static void AppendEscapes(std::string_view bytes, std::string& token);

 private:
  std::size_t column_ = 0;
};

// Quoted-printable of UTF-8 text as one logical line: CR is dropped and LF becomes "=0D=0A";
// soft breaks "=\r\n" keep every line within 76 characters and never split the encoding of
// one UTF-8 character.
void WriteQuotedPrintable(std::string_view utf8, std::ostream& out);

// TEXT escaping of vCard and iCalendar values on UTF-8 bytes: a line break (CR LF, LF or CR)
// becomes "\n", and ',', ';' and '\' get a backslash. With `fold`, "\r\n " is inserted so that
// no segment of the value exceeds 74 bytes (75 with the space that starts a folded line); a
// fold never splits an escape or a UTF-8 character.
void AppendContentLineText(std::string_view utf8, bool fold, std::string& out);

// The same escaping and folding over a value that arrives in pieces: the fold column and a CR
// whose LF opens the next piece carry over.
class ContentLineTextWriter {
 public:
  explicit ContentLineTextWriter(bool fold) : fold_(fold) {}
  void Append(std::string_view utf8, std::string& out);

 private:
  void Emit(std::string_view token, std::string& out);
  bool fold_;
  std::size_t column_ = 0;
  bool afterCR_ = false;
};

// Content lines (each already escaped, separated by CR LF) written with every physical line
// longer than 75 bytes folded by "\r\n "; a fold never splits a UTF-8 character. Lines whose
// values were folded on their own pass through unchanged.
void WriteFoldedContentLines(std::string_view lines, std::ostream& out);

// The UTF-8 form of the text, escaped and folded as above, appended to `out`.
void EscapeICalendarText(std::wstring_view text, std::string& out);

// Undoes the TEXT escaping: "\\" gives '\', "\n" or "\N" gives LF, '\' and any other character
// gives that character; a trailing '\' is dropped.
std::string UnescapeContentLineValue(std::string_view value);

// Splits a structured value at unescaped ';' and unescapes every piece (the last included;
// an empty input gives one empty piece).
std::vector<std::string> SplitContentLineValueList(std::string_view value);

}  // namespace CorvaneMIMEEngineCommon
