// corvane-dev pst2ics: writes every appointment and task of a PST as an iCalendar file, so the
// appointment converter can be checked by outside readers.
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "convert/PSTAppointmentToICS.h"
#include "core/text/ICalendarEnvelope.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"

using namespace cvpst;

namespace {

// Walks the folder tree of a PST depth first from the root folder and turns each appointment or
// task it meets into a calendar file. Run checks the arguments and opens the file; a recursive
// lambda then handles a folder's own rows before it descends into the subfolders. For a matching
// item a new converter fills a text stream with events and a collection with the time zones they
// use, and the envelope joins the two into one calendar. An exception on the way, a failed write
// included, ends the whole walk with status 2, while files written before it stay.
const char* kHelp =
    "usage: corvane-dev pst2ics PST OUTDIR\n\n"
    "Writes every appointment (message class IPM.Appointment...) and task (IPM.Task...) of\n"
    "every folder of PST into OUTDIR (created): one iCalendar file per item, named after its\n"
    "subject made safe (\"Untitled\" without one; \" (n)\" added when the name is taken), holding\n"
    "one VCALENDAR with the item's VEVENT and one VEVENT per modified instance (a task's\n"
    "VTODO). Times are written in the item's own zone (a TZID with its VTIMEZONE; UTC when the\n"
    "item stores no zone), whatever the host's zone. Prints one line per item:\n"
    "  FOLDER_NID NID -> FILE result=N\n"
    "Exit status 0 when every item was written, 2 when the PST cannot be read or a file cannot\n"
    "be written.\n";

// The length test comes first because it keeps text[i] in range. Both sides are lowered before
// they are compared, so "ipm.appointment.Team" matches "IPM.Appointment", while "IPM" alone does
// not.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

int Run(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    rest.push_back(a);
  }
  if (rest.size() != 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string outDir = rest[1];
  std::error_code ec;
  // The overload with an error code does not throw. A directory that could not be made shows up
  // later, when the first item's file fails to write.
  fs::create_directories(outDir, ec);
  try {
    shared_db_ptr db = open_database(rest[0], true);
    pst file(db);
    const bool unicode = db->get_header_values().wVer >= 20;
    auto encoding = db->get_text_encoding_info();
    // A file that gives no encoding information is read as code page 1252.
    const int codePage = encoding ? encoding->codePage : 1252;
    const CorvaneMIMEEngineCommon::ICalendarEnvelope envelope;  // 2.0 with our PRODID
    // A std::function rather than auto, because the lambda has to call itself by name. It captures
    // locals of Run by reference, so it must not outlive this block.
    std::function<void(const std::shared_ptr<folder>&)> walk = [&](const std::shared_ptr<folder>& f) {
      // Folders without a contents or hierarchy table (the root, search folders) count as empty.
      auto rows = [](auto open) -> ulonglong {
        // The missing-table exception alone is turned into zero rows; other exceptions pass on to
        // the handler at the end of Run and stop the command.
        try {
          auto t = open();
          return t ? t->size() : 0;
        } catch (const key_not_found<node_id>&) {
          return 0;
        }
      };
      for (ulonglong r = 0, n = rows([&] { return f->get_contents_table(); }); r < n; ++r) {
        std::shared_ptr<message> m = f->message_from_row(r);
        property_bag& bag = m->get_property_bag();
        // A message without a class yields the empty string, which matches neither prefix, so it
        // is skipped.
        const std::wstring cls = bag.prop_exists(pr_message_class) ? read_prop<std::wstring>(bag, pr_message_class) : L"";
        if (!StartsWithNoCase(cls, L"IPM.Appointment") && !StartsWithNoCase(cls, L"IPM.Task")) continue;
        // The converter is built anew per item, and the named properties are resolved against this
        // file before Convert runs.
        CorvaneMIMEEngineCommon::PSTAppointmentToICSConverter converter(false, unicode, codePage);
        converter.ResolveNamedProperties(file);
        // The events are held in memory because the zones are complete only after Convert, and
        // Whole needs both at once.
        std::ostringstream events;
        CorvaneMIMEEngineCommon::ICalendarTimeZones zones;
        const int result = converter.Convert(events, m, &zones);
        const std::wstring subject = bag.prop_exists(pr_subject) ? read_prop<std::wstring>(bag, pr_subject) : L"";
        const std::string path = CorvaneMIMEEngineCommon::MakeUniqueOutputPath(outDir, subject, L"ics");
        // Binary mode keeps the line ends as the envelope made them on platforms that would
        // translate them.
        std::ofstream out(path, std::ios::binary);
        out << envelope.Whole(events.str(), zones);
        // The flush pushes buffered bytes out, so a full disk is noticed here; a file that could
        // not be opened fails the same test.
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
        // The converter's result is only reported; it does not change the exit status.
        std::printf("0x%x 0x%x -> %s result=%d\n", static_cast<unsigned>(f->get_id()),
                    static_cast<unsigned>(m->get_id()), fs::path(path).filename().c_str(), result);
      }
      for (ulonglong r = 0, n = rows([&] { return f->get_hierarchy_table(); }); r < n; ++r)
        walk(f->folder_from_row(r));
    };
    walk(open_root_folder(db));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pst2ics: %s: %s\n", rest[0].c_str(), e.what());
    return 2;
  }
  return 0;
}

corvane_dev::DevCommandRegistrar registrar({"pst2ics", "write the appointments and tasks of a PST as iCalendar files",
                                            Run});

}  // namespace
