#pragma once
// Bounds on the header blocks a MIME parser is given. GMime grows its buffer for one header
// line step by step: a damaged message with a huge header line costs it many times the line's
// size in memory, whether the line is in the message's own header, in a part's header or
// in the header of an attached message. Such a header is damage, cut before the parser sees it.
#include <cstdint>

struct _GMimeStream;

namespace CorvaneMIMEEngineCommon {

// A header line longer than this is left out; in one header block, header lines after this
// many bytes of header are left out.
constexpr uint64_t kMaxHeaderLineBytes = 1u << 20;
constexpr uint64_t kMaxHeaderBlockBytes = 4u << 20;

// The note an item's summary (and so the export log) carries when its header was cut.
inline constexpr wchar_t kDamagedHeaderWarning[] =
    L"\r\n(Warning: This email's header is damaged: header lines longer than 1 MB, or after its "
    L"first 4 MB, were left out.)";

// The stream to parse in place of `message` (seekable, read from its current position, which
// is restored): `message` itself (a new reference) when every header block is within bounds
// and its end needs nothing (below); else the same bytes without each header line longer
// than kMaxHeaderLineBytes and without the header lines that follow the first
// kMaxHeaderBlockBytes of a header block, and `cut` is set.
// The header blocks are the message's own, those of the parts of its multiparts (found by their
// boundaries) and those of attached messages (message/rfc822, message/news, message/global, and
// the parts of a multipart/digest without a type of their own), at any depth; body lines are
// never cut. Whatever the header, a message whose last line is a boundary line without a line
// break, after a line ending in CR LF, is given the CR LF it lacks: the line break before a
// boundary belongs to the boundary (RFC 2046 section 5.1.1), and GMime's parser drops the CR
// of it only when the boundary line ends in CR LF too. The caller releases the returned
// reference.
_GMimeStream* BoundHeaderBlock(_GMimeStream* message, bool& cut);

// The same, and a header read the lenient way (as Python's e-mail reader does) is given the
// parser in the form it reads right, and sets `repaired`: in any header block, a line that is
// no field and no folded continuation begins the body (an empty line is put before it; a
// message with no header at all is all body); folded lines at the start of a block continue no
// field and are left out; a message whose lines end in CR alone is read with LF ends. An mbox
// separator line at the start of the message is no such line.
_GMimeStream* BoundHeaderBlock(_GMimeStream* message, bool& cut, bool& repaired);

// The note an item's summary carries when its header was read the lenient way.
inline constexpr wchar_t kLenientHeaderWarning[] =
    L"\r\n(Warning: This email's header is not well formed: a line that is no header field was read as "
    L"the start of the text, or its line ends were read as CR alone.)";
// The same as an error line of a conversion.
inline constexpr char kLenientHeaderError[] =
    "ERROR: MIME : the message's header is not well formed: a line that is no header field was read as the "
    "start of the text, or its line ends were read as CR alone\n";

}  // namespace CorvaneMIMEEngineCommon
