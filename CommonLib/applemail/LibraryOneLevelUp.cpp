#include "applemail/LibraryOneLevelUp.h"

#include <filesystem>
#include <system_error>

#include "applemail/AppleMailStoreHelper.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

std::string UnusedLibraryBelow(const std::string& sourcePath) {
  if (sourcePath.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::is_directory(sourcePath, ec)) return {};
  const std::string mail = (std::filesystem::path(sourcePath) / "Mail").lexically_normal().string();
  if (!std::filesystem::is_directory(mail, ec)) return {};
  int version = 0;
  std::string found;
  // The source's own index, if any, is read: it is a library, not one level above one.
  AppleMailStoreHelper::LocateEnvelopeIndex(sourcePath, version, found);
  if (version != 0) return {};
  // An index below, readable or not, is one the source's reading leaves aside.
  AppleMailStoreHelper::LocateEnvelopeIndex(mail, version, found);
  if (version == 0) return {};
  return mail;
}

std::wstring UnusedLibraryBelowNote(const std::string& sourcePath) {
  const std::string mail = UnusedLibraryBelow(sourcePath);
  if (mail.empty()) return {};
  return LibraryBelowNote(mail);
}

std::wstring LibraryBelowNote(const std::string& mail) {
  const std::wstring shown = CorvaneStringUtilities::UTF8ToWString(EscapeControlCharactersUTF8(mail));
  return shown + L" holds an Apple Mail library whose Envelope Index was not used, so account names and messages "
                 L"kept only in the database are missing; give " +
         shown + L" as the source to read it whole";
}

}  // namespace CorvaneMIMEEngineCommon
