#pragma once
// Header text of parsed MIME objects read through the engine's own decoder (convert/HeaderText.h)
// rather than GMime's, which loses text of consecutive encoded words. GMime stays out of this
// header.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeHeaderList GMimeHeaderList;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _InternetAddressList InternetAddressList;

namespace CorvaneMIMEEngineCommon {

// The raw value (folding and line end kept) of the first header of that name, ASCII case
// ignored; false without one.
bool FirstHeaderRaw(GMimeObject* object, const char* name, std::string& value);
// The same value unfolded.
bool FirstHeaderValue(GMimeObject* object, const char* name, std::string& value);
// The decoded text of the first header of that name; empty without one.
std::wstring DecodedHeaderText(GMimeObject* object, const char* name);

// The file name of a part: the Content-Disposition "filename", else the Content-Type "name"
// parameter, with RFC 2231 sections and encoded words decoded; empty without either. The
// parameters are read from the raw fields, so a type without a subtype keeps its name.
std::wstring PartFileName(GMimeObject* part);

// An address list parsed by GMime from a value whose runs of encoded words were first joined
// into single words; never null (an empty list for unparsable text). The caller unrefs it.
InternetAddressList* ParseAddressListValue(const std::string& value);
// The addresses of every header of that name (", "-joined), parsed as above; never null.
InternetAddressList* AddressListOfHeaders(GMimeObject* object, const char* name);

// The header lines of a list as GMime writes them (g_mime_header_list_to_string): each parsed
// line as it was read, "Name:" and its raw value with folding and line end. Empty for null.
std::string HeaderBlockText(GMimeHeaderList* list);
// The header block of a message as it was mailed: its own fields and the Content-* fields GMime
// files under its top part, each in the place it was read from (HeaderBlockText of both lists).
// Empty for null.
std::string MessageHeaderBlockText(GMimeMessage* message);

// The addresses of the first header of that name, parsed as above; null without one.
InternetAddressList* AddressListOfFirstHeader(GMimeObject* object, const char* name);

// A Date value as Unix time: the RFC 5322 grammar, its obsolete forms and common variants
// (a zone against the time, a time with dots, "-600") read by core/text/DateTimeUtils.h; other
// forms (ctime's) by GMime, taken only when it kept the time of day the text holds. False for
// a value that cannot be read whole.
bool DecodeDateValue(const std::string& value, std::int64_t& unixTime);
// The first Date field of the message, unfolded and decoded, read as above; false without one,
// for an empty one, and for one that cannot be read whole (`unreadable` set then).
bool MessageDate(GMimeObject* message, std::int64_t& unixTime, bool* unreadable = nullptr);

// "Name <address>, ..." of the From header, else the Sender header, names decoded; empty
// without either. For item summaries and the log.
std::string MessageSenderText(GMimeObject* message);

// One field of a header block read without GMime: its name and its raw value (the text after
// the colon, folding and line end kept), views into the block.
struct HeaderFieldText {
  std::string_view name;
  std::string_view raw;
};

// The fields of a plain header block (its bytes up to and with the empty line that ends it, as
// read from the start of a message): LF line ends, printable ASCII and tabs only, under
// kMaxHeaderLineBytes, every line a field whose name (letters, digits, '-', '_') is followed
// at once by its colon, or a folded line with text that continues one; no mbox "From " line.
// The bounds leave such a block as it is, and GMime's parser reads it into exactly these names
// and raw values, so the texts below give for it what the GMimeObject ones give for the parsed
// message, without the parser's objects. False for any other block (for the parser).
bool SplitPlainHeaderBlock(std::string_view block, std::vector<HeaderFieldText>& fields);
// As DecodedHeaderText, MessageDate and MessageSenderText of the message parsed from the
// block the fields come from.
std::wstring DecodedHeaderText(const std::vector<HeaderFieldText>& fields, const char* name);
bool MessageDate(const std::vector<HeaderFieldText>& fields, std::int64_t& unixTime);
std::string MessageSenderText(const std::vector<HeaderFieldText>& fields);
// The message's id: the first Message-Id field's value, decoded and read as GMime reads a
// message id; false without one. The first, as for Subject and Date: a message that repeats
// the field is known by one id everywhere (GMime's own message keeps the last).
bool MessageIdText(const std::vector<HeaderFieldText>& fields, std::string& id);
bool MessageIdText(GMimeObject* message, std::string& id);

}  // namespace CorvaneMIMEEngineCommon
