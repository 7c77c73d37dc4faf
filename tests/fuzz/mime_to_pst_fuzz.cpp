// The MIME-to-PST converter on arbitrary message bytes: the message is converted into a new
// PST made from the blank template, the file is committed, then opened again and walked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "pststore/BlankPST.h"
#include "formats/MBOXEmailAsset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaneMIMEEngineCommon;
  cvfuzz::Startup();
  static const std::filesystem::path path = cvfuzz::ScratchDir() / "output.pst";
  // The blank file once; every input starts from a copy of its bytes.
  static const std::string blank = [] {
    if (!CreatePSTFromTemplate(path.string())) std::abort();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  cvfuzz::WriteFile(path, blank.data(), blank.size());

  // A conversion that throws is caught at its item by the export (a failed item): fine here too.
  try {
    cvpst::shared_db_ptr db = cvpst::open_database(path.string(), false);
    auto file = std::make_shared<cvpst::pst>(db);
    auto top = cvpst::open_root_folder(db)->open_sub_folder(L"Top of Personal Folders");
    auto folder = cvpst::create_folder(top, L"Imported", L"IPF.Note");
    auto message = cvpst::create_message(folder, L"IPM.Note");
    MBOXEmailAsset item(std::string_view(reinterpret_cast<const char*>(data), size));
    item.CopyToPST(file, message);
    cvpst::save_message(*message);
    file->get_name_id_map().save();
    db->commit(true);
  } catch (const std::exception&) {
    return 0;
  }
  // What was written must read back: a failure here is a finding, so nothing is caught.
  cvpst::shared_db_ptr reread = cvpst::open_database(path.string(), true);
  if (!reread) std::abort();
  auto folder = cvpst::open_root_folder(reread)->open_sub_folder(L"Top of Personal Folders")->open_sub_folder(L"Imported");
  cvfuzz::WalkMessage(folder->message_from_row(0));
  return 0;
}
