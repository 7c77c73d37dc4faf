#pragma once
// mboxrd quoting: on writing, every line made of zero or more '>' and "From " gets one more
// '>'; on reading one is taken away again. Also the Received line synthesized in front of a
// message whose headers hold a Received-SPF field before any Received field.
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "convert/MimeHeaderText.h"
#include "core/io/DataStream.h"
#include "core/text/TextEncoding.h"

typedef struct _GMimeMessage GMimeMessage;

namespace CorvaneMIMEEngineCommon {

// Writes "Received: (Synthesized by Corvane MIME Converter ...); <Date>\n" when the first
// Received or Received-SPF field of the message is a Received-SPF field and it has a date.
void WriteSynthesizedReceived(GMimeMessage* message, std::ostream& os);
// That line ("" when none is due), for a writer that no longer has the parsed message.
std::string SynthesizedReceivedLine(GMimeMessage* message);
// The same from the fields of a plain header block (SplitPlainHeaderBlock).
std::string SynthesizedReceivedLine(const std::vector<HeaderFieldText>& fields);
// The same for message text: only its header block is parsed.
void WriteSynthesizedReceivedForText(const char* begin, const char* end, std::ostream& os);
// Appends the header block of the text (up to the first empty line) with CR LF line ends.
void SplitLines(const char* begin, const char* end, std::vector<unsigned char>& out);

// Copies a stored MIME message into an mbox file's stream: the synthesized Received line when
// due, then every line with LF ends and "From " lines quoted. A last line without a line end
// gets none. In a message that holds an LF a CR is a line end only right before an LF; in one
// without, CR ends lines. `message` is the parsed message or null (then the header block is
// parsed here). Answers whether what was written ends in a line end (or is empty), for
// EndMBOXEntry.
bool WriteMessageToMBOX(const std::shared_ptr<CVDataStreamIn>& source, GMimeMessage* message, std::ostream& os);
// The same for a message held in memory.
bool WriteMessageToMBOX(const unsigned char* data, std::size_t size, GMimeMessage* message, std::ostream& os);
// The same with the synthesized Received line made already (SynthesizedReceivedLine of the
// parsed message, maybe ""): the parsed message may have been freed since.
bool WriteMessageToMBOX(const unsigned char* data, std::size_t size, const std::string& received, std::ostream& os);
// Ends an entry, whatever its source: its last line gets its line end, then the empty line
// that goes before the next separator. Readers take that empty line off again: the message
// reads as it was written.
void EndMBOXEntry(bool endsInLineEnd, std::ostream& os);

// State of QuoteFromLines over the chunks of one text.
struct MBOXQuoteState {
  MBOXQuoteState() { pendingLine.reserve(512); }
  bool atLineStart = true;   // the current line may still become a "From " line
  bool lineEnded = false;    // a line end was seen and not yet written
  bool quoteNeeded = false;  // the pending line gets a '>'
  unsigned char previous = '\n';
  std::string pendingLine;   // bytes of the current line not yet written
};

// Quotes one chunk of a text (any of LF, CR, CR LF end a line; LF is written). Pass the last
// chunk, or an empty one after it, with `flush` set. A line end at the very end of the text is
// not written. Flushes and answers `os`.
std::ostream& QuoteFromLines(const char* data, std::size_t length, bool flush, MBOXQuoteState& state,
                             std::ostream& os);

// A whole value from the start of `source`, converted from one code page to another and quoted.
void WriteMBOXQuotedStream(std::istream& source, const CorvaneStringUtilities::TextEncodingInfoPtr& sourceEncoding,
                           std::ostream& os, const CorvaneStringUtilities::TextEncodingInfoPtr& targetEncoding);
// The same without conversion.
void WriteMBOXQuotedRawStream(std::istream& source, std::ostream& os);

// The length, line end included, of the mbox envelope line ("From sender date") the text
// begins with; 0 when it begins otherwise. The envelope line belongs to the mailbox the message
// was taken from, not to the message: no output writes it. A field in the obsolete form
// "From  : name" is no envelope line. With `atEnd` unset the text may be only the start of
// the message: a first line without its line end is then not taken.
std::size_t EnvelopeLineLength(const char* text, std::size_t length, bool atEnd = true);

// The number of blanks between "From" and the colon of a header line in the obsolete form
// "From  : name" (RFC 5322 4.5.2: white space before the colon means nothing); 0 for any
// other line. Such a field is written "From:" in an mbox entry: quoted, as a line beginning
// "From " must be there, it would be no field for any reader, and the header block would end.
std::size_t ObsoleteFromBlanks(const char* line, std::size_t length);

// Writes the text of an mbox entry that is quoted already (read from an mbox file), its
// header's obsolete From field, quoted there, in the form "From:". Answers whether the text
// ends in a line end (or is empty), for EndMBOXEntry.
bool WriteQuotedEntryText(const char* text, std::size_t size, std::ostream& os);

// True for a line of one or more '>' followed by "From ".
bool IsQuotedFromLine(const char* line, std::size_t length);

// Writes an mbox entry's text as a message: CR LF line ends, one '>' taken from quoted
// "From " lines. False when the destination did not take every byte.
bool CopyMBOXMessageUnquoted(const char* text, std::size_t length, const std::shared_ptr<CVDataStreamOut>& destination);

}  // namespace CorvaneMIMEEngineCommon
