#include "core/text/NameMatching.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/AsciiCase.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
std::string LooseNameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !CorvaneStringUtilities::IsValidUTF8(name)) {
    std::string folded(name);
    for (char& c : folded) c = AsciiLower(c);
    return folded;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Decomposed first, so a fold that differs for a precomposed letter folds alike.
  const icu::UnicodeString decomposed = nfd->normalize(text, status);
  // Simple folding, one character for one, as the file systems fold ("ß" stays "ß").
  icu::UnicodeString folded;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    folded.append(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    i += U16_LENGTH(c);
  }
  folded = nfc->normalize(folded, status);
  std::string key;
  if (U_FAILURE(status)) {
    key.assign(name);
    for (char& c : key) c = AsciiLower(c);
    return key;
  }
  folded.toUTF8String(key);
  return key;
}

}  // namespace CorvaneMIMEEngineCommon
