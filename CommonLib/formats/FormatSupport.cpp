#include "formats/FormatSupport.h"

#include <filesystem>

#include "core/AsciiCase.h"
#include "core/OutputNaming.h"
#include "core/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

bool HasExtensionIgnoringCase(const std::string& path, const char* extension) {
  // The extension as the file system library sees it: "x.eml" has one, ".eml" has none.
  return EqualsIgnoreCase(std::filesystem::path(StripTrailingSlashes(path)).extension().string(), extension);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::wstring SafeFolderName(const std::wstring& requested) {
  return MakeSafePathComponent(MakeASCIIFileName(requested));
}

std::wstring LimitUTF8Bytes(std::wstring text, size_t maxBytes) {
  while (!text.empty() && CorvaneStringUtilities::WStringToUTF8(text).size() > maxBytes)
    text.pop_back();
  return text;
}

}  // namespace CorvaneMIMEEngineCommon
