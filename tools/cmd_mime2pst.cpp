// corvane-dev mime2pst: converts MIME files into the messages of one folder of a new PST, so
// the MIME-to-PST converter can be checked end to end by outside readers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevNewPST.h"
#include "DevCommand.h"
#include "convert/GMimeToPSTMessageConverter.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace {

const char* kHelp =
    "usage: corvane-dev mime2pst OUT.pst FILE...\n\n"
    "Creates OUT.pst (which must not exist) from the program's blank PST, with a record key of\n"
    "its own, adds the folder \"Imported\" under \"Top of Personal Folders\" and converts every\n"
    "FILE (a MIME message) into one message of class \"IPM.Note\" there, in the order given.\n"
    "Prints one line per file:\n"
    "  FILE -> nid=0xNNNN result=N\n"
    "where result is the converter's answer (0 converted, 1 converted with problems, 2 no\n"
    "message) or -1 when the file could not be read. Exit status 0 when every file converted,\n"
    "1 when some did not, 2 when the PST cannot be written.\n";

// The bytes of a file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& bytes) {
  // Binary mode keeps line endings as they are on disk, so the converter gets the exact bytes of
  // the message.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is the normal way out, so only a real read error counts as
  // failure; an empty file gives true and no bytes.
  return !in.bad();
}

// Returns the exit status; args[0] is the PST to create and the rest are the MIME files. A help
// flag wins at any position, even after file names.
int Run(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  if (args.size() < 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string& out = args[0];
  // With an error_code, exists() reports trouble without throwing, which matters because this
  // check stands outside the try block.
  std::error_code ec;
  if (std::filesystem::exists(out, ec)) {
    std::fprintf(stderr, "mime2pst: %s exists already\n", out.c_str());
    return 2;
  }
  bool allConverted = true;
  try {
    shared_db_ptr db = corvane_dev::CreateNewPST(out);
    pst file(db);
    auto top = open_root_folder(db)->open_sub_folder(L"Top of Personal Folders");
    auto folder = create_folder(top, L"Imported", L"IPF.Note");
    for (size_t i = 1; i < args.size(); ++i) {
      std::string bytes;
      int result = -1;  // no file read
      node_id nid = 0;
      if (ReadFile(args[i], bytes)) {
        // The message is created only after a successful read, so an unreadable file adds nothing
        // to the folder and prints nid=0x0 result=-1.
        auto m = create_message(folder, L"IPM.Note");
        nid = m->get_id();
        result = static_cast<int>(CorvaneMIMEEngineCommon::ConvertMIMEBytes(bytes, &file, m));
        // Saved whatever the result, so even a file answered with 2 leaves its message in the
        // folder.
        save_message(*m);
      }
      std::printf("%s -> nid=0x%x result=%d\n", args[i].c_str(), static_cast<unsigned int>(nid), result);
      // Results 0, 1 and -1 for three files give exit status 1, yet all three are processed.
      if (result != static_cast<int>(CorvaneMIMEEngineCommon::ConvertResult::kOK)) allConverted = false;
    }
    folder->save();
    file.get_name_id_map().save();
    // The commit comes after the messages, folder and name map are saved; an exception earlier
    // skips it and also ends the loop for the remaining files.
    db->commit(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mime2pst: %s: %s\n", out.c_str(), e.what());
    return 2;
  }
  return allConverted ? 0 : 1;
}

corvane_dev::DevCommandRegistrar registrar({"mime2pst", "convert MIME files into one folder of a new PST", Run});

}  // namespace
