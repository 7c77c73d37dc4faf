#include "core/text/ItemTexts.h"

#include "core/text/DateTimeUtils.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

std::wstring MailPreviewText(const std::wstring& rawFrom, const std::wstring& rawDate, const std::wstring& rawSubject) {
  // Each field on its own line whatever it holds: the preview is only ever shown. Every
  // message has one: the fields are escaped straight into it.
  std::wstring text;
  text.reserve(32 + rawFrom.size() + rawDate.size() + rawSubject.size());
  text += L"From : ";
  AppendEscaped(text, rawFrom);
  text += L"\r\nDate : ";
  AppendEscaped(text, rawDate);
  text += L"\r\nSubject : ";
  AppendEscaped(text, rawSubject);
  return text;
}

std::string MBOXSeparatorLine(std::int64_t seconds) {
  char date[64];
  FormatCTimeDate(&seconds, date, sizeof date, nullptr);
  return std::string("From - ") + date;
}

}  // namespace CorvaneMIMEEngineCommon
