#include "core/text/ItemTexts.h"

#include "core/text/DateTimeUtils.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

std::wstring MailPreviewText(const std::wstring& rawFrom, const std::wstring& rawDate, const std::wstring& rawSubject) {
  // Each field on its own line whatever it holds: the preview is only ever shown.
  const std::wstring from = EscapeControlCharacters(rawFrom);
  const std::wstring date = EscapeControlCharacters(rawDate);
  const std::wstring subject = EscapeControlCharacters(rawSubject);
  std::wstring text;
  text.reserve(32 + from.size() + date.size() + subject.size());
  text += L"From : ";
  text += from;
  text += L"\r\nDate : ";
  text += date;
  text += L"\r\nSubject : ";
  text += subject;
  return text;
}

std::string MBOXSeparatorLine(std::int64_t seconds) {
  char date[64];
  FormatCTimeDate(&seconds, date, sizeof date, nullptr);
  return std::string("From - ") + date;
}

}  // namespace CorvaneMIMEEngineCommon
