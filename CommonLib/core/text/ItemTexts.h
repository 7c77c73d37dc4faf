#pragma once
// Texts that describe a mail item the same way wherever it comes from (an Apple Mail message, a
// MIME file, a PST message): the export log's preview and the line that starts its mbox entry.
#include <cstdint>
#include <string>

namespace CorvaneMIMEEngineCommon {

// The general words for an item written incomplete that gives no reason of its own.
inline constexpr wchar_t kWrittenIncompleteReason[] = L"Written incomplete, part of it could not be read";

// "From : <from>\r\nDate : <date>\r\nSubject : <subject>", the preview the log shows, each
// field with its control characters escaped (EscapeControlCharacters).
std::wstring MailPreviewText(const std::wstring& from, const std::wstring& date, const std::wstring& subject);

// "From - Thu Jan 01 00:00:00 1970", the mbox separator of a message of that time (seconds since
// 1970, in the default zone), without a line end.
std::string MBOXSeparatorLine(std::int64_t seconds);

}  // namespace CorvaneMIMEEngineCommon
