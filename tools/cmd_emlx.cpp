// corvane-dev emlx: reads one Apple Mail message file and writes it as MIME or as an mbox entry.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "DevCommand.h"
#include "DevJSON.h"
#include "DevStreamFiles.h"
#include "applemail/EMLXEmailAsset.h"
#include "core/io/DataStream.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Opens one message file as an asset, prints its fields as a single JSON line, then runs the
// requested writers, each into a file of its own. WriteNewFile wraps both writers: it creates the
// target first, lets the writer open it by path, and removes it again if the writer reports
// failure. The JSON line is printed before any writing, so it appears even when the exit code is
// 1.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev emlx FILE [--mime OUT] [--mbox OUT]\n\n"
               "Prints the item as one JSON object (path, size, flags, read, incomplete, item_id,\n"
               "file_title, summary); --mime writes the MIME message, --mbox one mbox entry.\n"
               "OUT must not exist. Exits 1 when a writer answers false (its OUT is removed).\n");
  return code;
}

using corvane_dev::JSONString;

std::string Wide(const std::wstring& text) { return JSONString(text); }

// Runs one writer into a new file; false (and the file removed) when it answers false.
template <class Write>
bool WriteNewFile(const std::string& out, Write&& write) {
  if (!corvane_dev::CreateNewFile(out)) {
    std::fprintf(stderr, "corvane-dev emlx: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return false;
  }
  if (write()) return true;
  // The error code overload keeps a failed removal from throwing; the write failure is what gets
  // reported.
  std::error_code ec;
  std::filesystem::remove(out, ec);
  std::fprintf(stderr, "corvane-dev emlx: writing %s failed\n", out.c_str());
  return false;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  std::string file, mime, mbox;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only a double dash is refused as FILE, so a name such as -x.emlx is accepted.
    if (args[i] == "--mime" && i + 1 < args.size()) mime = args[++i];
    else if (args[i] == "--mbox" && i + 1 < args.size()) mbox = args[++i];
    else if (file.empty() && !args[i].starts_with("--")) file = args[i];
    else return Usage(stderr, 64);
  }
  if (file.empty()) return Usage(stderr, 64);

  EMLXEmailAsset item(file);
  const uint16_t flags = item.GetAssetFlags();
  std::printf("{\"path\": %s, \"size\": %llu, \"flags\": %u, \"read\": %s, \"incomplete\": %s, \"item_id\": %s, "
              "\"file_title\": %s, \"summary\": %s}\n",
              JSONString(file).c_str(), static_cast<unsigned long long>(item.GetSize()), flags,
              (flags & kAssetFlagRead) ? "true" : "false", (flags & kAssetFlagIncomplete) ? "true" : "false",
              JSONString(item.GetItemId()).c_str(), Wide(item.GetFileTitle()).c_str(), Wide(item.GetPreviewText()).c_str());

  bool ok = true;
  if (!mime.empty())
    ok = WriteNewFile(mime, [&] { return item.WriteMIME(MakeSharedFileData(mime)); }) && ok;
  // The writer stands to the left of && ok, so the mbox entry is still attempted after a failed
  // MIME write; the other order would skip it.
  if (!mbox.empty())
    ok = WriteNewFile(mbox, [&] {
      // Append mode opens the empty file that WriteNewFile has just created. Flushing inside the
      // result makes buffered data that cannot be written count as a failure.
      std::ofstream out(mbox, std::ios::binary | std::ios::app);
      return item.WriteMBOXEntry(out) && out.flush();
    }) && ok;
  return ok ? 0 : 1;
}

corvane_dev::DevCommandRegistrar reg({"emlx", "read an Apple Mail .emlx file; write it as MIME or an mbox entry", Run});

}  // namespace
