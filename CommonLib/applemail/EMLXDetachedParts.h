#pragma once
// The bodies Apple Mail keeps outside an .emlx file: a part marked with the detached header
// gets its body back from "{stem}.{part path}.emlxpart" beside the message, or from the
// mailbox's "Attachments/{stem}/{part path}/" folder, where a folder attachment is packed into
// a zip first. Nothing is read from outside the folder the caller names. GMime stays out of
// this header.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace CorvaneMIMEEngineCommon {

// The header on a part whose body Apple Mail keeps outside the message file.
inline constexpr char kDetachedHeader[] = "X-Apple-Content-Length";

// Where the detached bodies of one message are looked for: the stem of its file name, its
// folder and the folder nothing is read from outside of. Worked out when the first detached
// part is met; most messages have none.
class DetachedPlaces {
 public:
  struct Places {
    std::string stem;
    std::filesystem::path messageDir;
    std::string root;
  };
  explicit DetachedPlaces(std::function<Places()> find) : find_(std::move(find)) {}
  const Places& Get() {
    if (!places_) places_ = find_();
    return *places_;
  }

 private:
  std::function<Places()> find_;
  std::optional<Places> places_;
};

// Puts back the detached bodies below `part` (`partPath`: 0-based positions from the top-level
// part, as it was again on return) and removes their headers; true when some detached part
// was not restored. `touched` is set when some part was detached (and so the message no
// longer matches its bytes).
bool RestoreParts(GMimeObject* part, std::vector<int>& partPath, DetachedPlaces& places, bool& touched);

// Without a library root, detached parts are held to the folder that holds both the
// message folder and its "Attachments" folder.
std::string DetachedPartsRoot(const std::filesystem::path& messageDir);

// Puts back the detached bodies below `part` (`partPath`: 0-based positions from the top-level
// part), looking in `messageDir` for "{stem}.{part path}.emlxpart" and in
// "{parent of messageDir}/Attachments/{stem}/{part path}/", never through a link that leads
// out of the parent of messageDir. True when some detached part was not restored.
bool ParseEmlxPartialParts(GMimeObject* part, const std::vector<int>& partPath, const std::wstring& stem,
                           const std::wstring& messageDir);

}  // namespace CorvaneMIMEEngineCommon
