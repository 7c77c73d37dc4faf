/*
 * Makes a blank PST file by streaming a zstd-compressed template, built into the program, through
 * a decompression filter into a new file.
 */
#include "export/pst/BlankPST.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "EmptyPSTTemplate.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/ZStdFilters.h"

namespace CorvaneMIMEEngineCommon {

bool CreatePSTFromTemplate(const std::string& path) {
  using Frame = std::array<unsigned char, kEmptyPSTTemplateSize>;
  // The array is static: the stream only borrows it.
  std::shared_ptr<Frame> frame(const_cast<Frame*>(&EmptyPSTTemplate), [](Frame*) {});
  bool ok = false;
  std::error_code ec;
  // Asked before the file is opened below, so that a file made by this call is not mistaken for an
  // earlier one.
  const bool existed = std::filesystem::exists(path, ec);
  try {
    auto source = std::make_shared<CVFixedArrayData<kEmptyPSTTemplateSize>>(frame);
    auto filter = std::make_shared<ZStdDecompressionFilter>(source, 0);
    auto file = MakeSharedFileData(path);
    // With `existed` set the copy is never started, and ok stays false.
    ok = !existed && CopyDataStream(filter, file);
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: CreatePSTFromTemplate - %s\n", e.what());
  }
  if (!ok) {
    // Only a path that was not there before is removed, clearing a partly written file.
    if (existed)
      ErrorPrintf("ERROR: CreatePSTFromTemplate - %s exists already\n", path.c_str());
    else
      std::filesystem::remove(path, ec);
    ErrorPrintf("ERROR: CreatePSTFromTemplate - cannot write the blank PST %s\n", path.c_str());
  }
  return ok;
}

}  // namespace CorvaneMIMEEngineCommon
