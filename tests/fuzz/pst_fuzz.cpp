// The PST node database and property/table layer on arbitrary file bytes: the file is opened
// and walked as a reader walks it. Damage must end in an exception, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvfuzz::Startup();
  static const std::filesystem::path path = cvfuzz::ScratchDir() / "input.pst";
  cvfuzz::WriteFile(path, data, size);
  try {
    cvpst::shared_db_ptr db = cvpst::open_database(path.string(), true);
    if (db) cvfuzz::WalkPST(db);
  } catch (const std::exception&) {
  }
  return 0;
}
