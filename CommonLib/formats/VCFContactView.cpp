// The vCard contact view and the contact item of one ".vcf" file.
#include "formats/VCFContactView.h"

#include <cstring>
#include <filesystem>

#include "convert/MailTextCodecs.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

using CorvaneStringUtilities::UTF8ToWString;

namespace {

std::string JoinNonEmpty(const std::vector<std::string>& parts, const std::vector<size_t>& order, const char* separator) {
  std::string joined;
  for (size_t index : order) {
    if (index >= parts.size() || parts[index].empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += parts[index];
  }
  return joined;
}

}  // namespace

void VCFToContactViewConverter::Reset() {
  VCFParser::Reset();
  displayName.clear();
  addresses.clear();
  phones.clear();
  emailAddresses.clear();
  note.clear();
  organisation.clear();
  title.clear();
  allText.clear();
  uniqueIdentifier.clear();
  textView.clear();
}

// The longer of the names met wins. Lengths are compared in characters on both sides, so a
// name with non-ASCII letters is not taken again (and listed twice) for being longer in bytes.
void VCFToContactViewConverter::TakeDisplayName(const std::string& utf8) {
  std::wstring name = UTF8ToWString(utf8);
  if (displayName.size() >= name.size()) return;
  displayName = name;
  allText += displayName + L"\n";
  textView += L"Name: " + displayName + L"\n";
}

void VCFToContactViewConverter::OnProperty(const ContentLineRecord& record, const std::string& value) {
  if (record.kind != 2) return;
  const std::string& name = record.name;
  if (content_line_equals_no_case(name, "FN")) {
    TakeDisplayName(UnescapeContentLineValue(value));
  } else if (content_line_equals_no_case(name, "UID")) {
    uniqueIdentifier = value;
  } else if (content_line_equals_no_case(name, "N")) {
    // prefix, given name, additional names, family name, suffix
    TakeDisplayName(JoinNonEmpty(SplitContentLineValueList(value), {3, 1, 2, 0, 4}, " "));
  } else if (content_line_equals_no_case(name, "TEL")) {
    std::wstring number = UTF8ToWString(UnescapeContentLineValue(value));
    phones[GetTypeParameter(record.parameters)].push_back(number);
    allText += number + L"\n";
    textView += L"Phone: " + number + L"\n";
  } else if (content_line_equals_no_case(name, "ADR")) {
    std::vector<std::string> parts = SplitContentLineValueList(value);
    std::vector<size_t> order(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) order[i] = i;
    std::wstring address = UTF8ToWString(JoinNonEmpty(parts, order, "\n"));
    addresses[GetTypeParameter(record.parameters)].push_back(address);
    allText += address + L"\n";
  } else if (content_line_equals_no_case(name, "NOTE")) {
    note = UTF8ToWString(UnescapeContentLineValue(value));
    allText += note + L"\n";
  } else if (content_line_equals_no_case(name, "EMAIL")) {
    std::wstring address = UTF8ToWString(UnescapeContentLineValue(value));
    emailAddresses[GetTypeParameter(record.parameters)].push_back(address);
    textView += L"E-Mail: " + address + L"\n";
    allText += address + L"\n";
  } else if (content_line_equals_no_case(name, "ORG")) {
    std::vector<std::string> parts = SplitContentLineValueList(value);
    if (!parts.empty()) organisation = UTF8ToWString(parts[0]);
  } else if (content_line_equals_no_case(name, "TITLE")) {
    title = UTF8ToWString(UnescapeContentLineValue(value));
  }
}

VCFContactAsset::VCFContactAsset(const std::string& path) {
  fileTitle_ = PathStringToWString(std::filesystem::path(path).filename().string());
  ReadFile(path);
  if (readFailed_) return;
  // Each card closed, so that none swallows the cards after it where files are joined.
  bool calendar = false;
  if (CloseCards(text_, repairs_, &calendar) == 0)
    emptyReason_ = calendar ? "it holds no vCard card, only calendar data" : "it holds no vCard card";
}

}  // namespace CorvaneMIMEEngineCommon
