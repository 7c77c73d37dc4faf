#include "core/text/ItemTexts.h"

#include "core/text/DateTimeUtils.h"

namespace CorvaneMIMEEngineCommon {

std::wstring MailPreviewText(const std::wstring& from, const std::wstring& date, const std::wstring& subject) {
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
