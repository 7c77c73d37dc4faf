// corvane-dev pst2mime: writes every message of a PST as an EML file, or every folder as an
// mbox file, so the PST-to-MIME converter can be checked by outside readers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "convert/PSTMessageToMIMEConverter.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"

using namespace cvpst;

namespace {

// Converts the messages of a PST, folder by folder, either to one file per message or to one mbox
// file per folder. Run parses the arguments and walks the tree with a recursive lambda, which
// converts a folder's messages before it visits the subfolders. In mbox mode the converter writes
// straight into the folder's open file; otherwise its text is collected in memory and then written
// out. A converter answer other than 0 raises the final status to 1 and the walk goes on, whereas
// an exception ends it with status 2.
const char* kHelp =
    "usage: corvane-dev pst2mime PST OUTDIR [--mbox]\n\n"
    "Writes every message of every folder of PST into OUTDIR (created; it must not hold the\n"
    "files already): one file \"<nid>.eml\" per message (CR LF line ends), or with --mbox one\n"
    "file \"<folder nid>.mbox\" per folder that holds messages. Prints one line per message:\n"
    "  FOLDER_NID NID -> FILE result=N\n"
    "where result is the converter's answer (0 written, 1 written with problems). Exit status 0\n"
    "when every message was written whole, 1 when some had problems, 2 when the PST cannot be\n"
    "read or a file cannot be written.\n";

int Run(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool mbox = false;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // The switch may stand anywhere among the arguments; what remains must be exactly the PST and
    // the directory.
    if (a == "--mbox")
      mbox = true;
    else
      rest.push_back(a);
  }
  if (rest.size() != 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path outDir(rest[1]);
  std::error_code ec;
  fs::create_directories(outDir, ec);
  int status = 0;
  try {
    shared_db_ptr db = open_database(rest[0], true);
    pst file(db);
    bool unicode = db->get_header_values().wVer >= 20;
    auto encoding = db->get_text_encoding_info();
    int codePage = encoding ? encoding->codePage : 1252;
    std::function<void(const std::shared_ptr<folder>&)> walk = [&](const std::shared_ptr<folder>& f) {
      // Folders without a contents or hierarchy table (the root, search folders) count as empty.
      auto rows = [](auto open) -> cvpst::ulonglong {
        // A table that does not exist gives zero rows, so such a folder writes no file and the
        // walk still reaches its neighbours.
        try {
          auto t = open();
          return t ? t->size() : 0;
        } catch (const cvpst::key_not_found<cvpst::node_id>&) {
          return 0;
        }
      };
      cvpst::ulonglong count = rows([&] { return f->get_contents_table(); });
      std::ofstream mboxFile;
      // File names carry the id in decimal while the printed line shows it in hex: folder 0x8082
      // is written to 32898.mbox.
      std::string mboxName = std::to_string(f->get_id()) + ".mbox";
      // The file is created only for a folder with rows, so empty folders leave nothing behind.
      if (mbox && count > 0) {
        // Opening for output would empty an existing file, hence the test before it.
        if (fs::exists(outDir / mboxName)) throw std::runtime_error(mboxName + " exists already");
        mboxFile.open(outDir / mboxName, std::ios::binary);
        if (!mboxFile) throw std::runtime_error("cannot write " + mboxName);
      }
      for (cvpst::ulonglong r = 0; r < count; ++r) {
        std::shared_ptr<message> m = f->message_from_row(r);
        CorvaneMIMEEngineCommon::PSTMessageToMIMEConverter converter(mbox, mbox, unicode, codePage);
        int result;
        std::string name;
        if (mbox) {
          result = converter.Convert(mboxFile, m);
          name = mboxName;
        } else {
          // The text is complete before the file is created, so a conversion that throws leaves no
          // partial file.
          std::ostringstream text;
          result = converter.Convert(text, m);
          name = std::to_string(m->get_id()) + ".eml";
          if (fs::exists(outDir / name)) throw std::runtime_error(name + " exists already");
          std::ofstream eml(outDir / name, std::ios::binary);
          eml << text.str();
          // Flushing before the test brings out write errors that would otherwise surface in the
          // destructor, where nobody sees them. It covers a failed open too.
          if (!eml.flush()) throw std::runtime_error("cannot write " + name);
        }
        std::printf("0x%x 0x%x -> %s result=%d\n", static_cast<unsigned>(f->get_id()),
                    static_cast<unsigned>(m->get_id()), name.c_str(), result);
        // The status moves from 0 to 1 once and never back, so one message with problems is enough
        // to mark the run.
        if (result != 0 && status == 0) status = 1;
      }
      // Write errors of the folder's messages are looked for here, once for the whole file. The
      // stream itself lives until the subfolders are done, so nested folders with messages keep
      // one file open per level.
      if (mboxFile.is_open() && !mboxFile.flush()) throw std::runtime_error("cannot write " + mboxName);
      for (cvpst::ulonglong r = 0, n = rows([&] { return f->get_hierarchy_table(); }); r < n; ++r)
        walk(f->folder_from_row(r));
    };
    walk(open_root_folder(db));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pst2mime: %s: %s\n", rest[0].c_str(), e.what());
    return 2;
  }
  return status;
}

corvane_dev::DevCommandRegistrar registrar({"pst2mime", "write the messages of a PST as EML or mbox files", Run});

}  // namespace
