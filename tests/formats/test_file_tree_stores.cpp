// The vCard, iCalendar and text-note stores, their items, and the archive package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include "FormatsTestSupport.h"
#include "core/text/ICalendarEnvelope.h"
#include "formats/ContentLineFile.h"
#include "formats/EMLAssetStore.h"
#include "formats/ICSAssetStore.h"
#include "formats/ICSAssets.h"
#include "formats/MSEAssetStore.h"
#include "formats/TextNoteAssetStore.h"
#include "formats/VCFAssetStore.h"
#include "formats/VCFContactView.h"
#include "core/text/TextEncoding.h"

namespace cvformatstest {
namespace {

// Items whose title, text and success the test chooses.
template <class Base>
class FakeItem : public Base {
 public:
  FakeItem(std::wstring title, std::string text, bool ok = true) : text_(std::move(text)), ok_(ok) {
    this->fileTitle_ = std::move(title);
  }
  bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return false; }
  void ConvertToXML() override {}
  uint64_t GetSize() override { return 1; }

 protected:
  bool Write(std::ostream& out) {
    if (!ok_) return false;
    out << text_;
    return true;
  }
  std::string text_;
  bool ok_;
};

class FakeContact : public FakeItem<ContactAssetBase> {
 public:
  using FakeItem::FakeItem;
  bool WriteVCF(std::ostream& out) override { return Write(out); }
};
class FakeEvent : public FakeItem<CalendarAssetBase> {
 public:
  using FakeItem::FakeItem;
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>&) override { return Write(out); }
};
// An event in a zone of its own: the VTIMEZONE goes to the file's zone set, not among the
// components.
class ZonedEvent : public FakeItem<CalendarAssetBase> {
 public:
  ZonedEvent(const std::string& uid, const std::string& zone, bool ok = true)
      : FakeItem(L"z", "", ok), uid_(uid), zone_(zone) {}
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>&) override {
    ICalendarTimeZones zones;
    return WriteICSComponents(out, zones) && (out << zones.Pending(), true);
  }
  bool WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) override {
    const std::string tzid =
        zones.Add(zone_, [](const std::string& id) { return "BEGIN:VTIMEZONE\r\nTZID:" + id + "\r\nEND:VTIMEZONE\r\n"; });
    if (!ok_) return false;
    out << "BEGIN:VEVENT\r\nUID:" << uid_ << "\r\nDTSTART;TZID=" << tzid << ":20240101T100000\r\nEND:VEVENT\r\n";
    return true;
  }

 private:
  std::string uid_, zone_;
};
// An event whose conversion throws part way: `stop` as a stopped run does (RunCanceled).
class ThrowingEvent : public FakeItem<CalendarAssetBase> {
 public:
  explicit ThrowingEvent(bool stop) : FakeItem(L"Throws", ""), stop_(stop) {}
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>&) override { return Throw(out); }
  bool WriteICSComponents(std::ostream& out, ICalendarTimeZones&) override { return Throw(out); }

 private:
  bool Throw(std::ostream& out) {
    out << "BEGIN:VEVENT\r\nUID:half";
    if (stop_) throw RunCanceled();
    throw std::runtime_error("the item cannot be read");
  }
  bool stop_;
};
class FakeTask : public FakeItem<TaskAssetBase> {
 public:
  using FakeItem::FakeItem;
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>&) override { return Write(out); }
};
class FakeNote : public FakeItem<NoteAssetBase> {
 public:
  using FakeItem::FakeItem;
  bool WriteTextNote(std::ostream& out) override { return Write(out); }
  void ConvertToXML() override {}
};

std::string Card(const std::string& name) { return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nEND:VCARD\r\n"; }
std::string Event(const std::string& uid) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:x\r\nDTSTART:20240101T100000Z\r\nEND:VEVENT\r\n";
}

int32_t Add(const std::shared_ptr<IAssetFolderMutable>& folder, const std::shared_ptr<IAsset>& item) {
  return folder->AddAsset(item, nullptr, nullptr, nullptr, "").code;
}

// A calendar store writing one file at dir/Single, and its default folder (empty when the store
// does not open).
std::shared_ptr<IAssetFolderMutable> OpenSingleCalendar(const fs::path& dir, std::shared_ptr<ICSAssetStore>& store) {
  const std::string single = (dir / "Single").string();
  store = std::make_shared<ICSAssetStore>(single, single, L"", true, ":memory:", false);
  if (OpenStore(store, true) != 0) return nullptr;
  return store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileTreeStores, DisplayNamesTypesAndDefaults) {
  cvtest::TempDir dir;
  const std::string at = (dir / "out").string();
  struct Case {
    std::shared_ptr<FileTreeAssetStore> store;
    std::wstring name;
    int32_t storeType;
    int32_t defaultKind;
    int32_t folderType;  // of the default folder once it holds an item
  };
  const Case cases[] = {
      {std::make_shared<VCFAssetStore>(at, at, L"", 0, false, ":memory:"), L"VCF Store", 11, 3, 2},
      {std::make_shared<VCFAssetStore>(at, at, L"My Cards", 0, false, ":memory:"), L"My Cards", 11, 3, 2},
      {std::make_shared<TextNoteAssetStore>(at, at, L"", false, ":memory:"), L"Notes Store", 11, 6, 5},
      {std::make_shared<ICSAssetStore>(at, at, L"", false, ":memory:", false), L"Calendar Store", 12, 4, 1},
      {std::make_shared<ICSAssetStore>(at, at, L"", false, ":memory:", true), L"Tasks Store", 12, 5, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.store->GetDisplayName(), c.name);
    EXPECT_EQ(c.store->GetStoreType(), c.storeType);
    // Nothing exists yet: no default folder without `create`, none for a kind of another store.
    EXPECT_EQ(c.store->GetDefaultFolderMutable(c.defaultKind, false), nullptr);
    ASSERT_EQ(OpenStore(c.store, true), 0);
    EXPECT_EQ(c.store->GetDefaultFolderMutable(kAssetTypeEmail, true), nullptr);
    auto folder = c.store->GetDefaultFolderMutable(c.defaultKind, true);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(c.store->GetDefaultFolderMutable(c.defaultKind, true), folder);
    // Locations are fixed once the store is open.
    EXPECT_EQ(c.store->SetStoreLocations({std::make_shared<StorageLocation>("/elsewhere")}), 2);
    c.store->Close(nullptr, nullptr);
    fs::remove_all(at);
  }
  auto store = std::make_shared<ICSAssetStore>(at, at, L"", false, ":memory:", true);
  EXPECT_FALSE(store->SupportsFolderType(kFolderTypeTasks));
  EXPECT_TRUE(store->SupportsFolderType(kFolderTypeCalendar));
}

TEST(FileTreeStores, PerItemFilesGetTheirOwnNames) {
  cvtest::TempDir dir;
  const std::string at = (dir / "Contacts").string();
  fs::create_directories(at);
  cvtest::WriteFileBytes(dir / "Contacts" / "Ann.vcf", "keep me");
  auto store = std::make_shared<VCFAssetStore>(at, at, L"", 0, false, ":memory:");
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeContact, true);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"Ann", Card("Ann"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"Ann", Card("Ann 2"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"Bob.vcf", Card("Bob"))), 0);
  // Names from content stay inside the folder.
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"../../evil", Card("E"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"..", Card("D"))), 0);
  // Other kinds are skipped, a failed conversion leaves no file.
  EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"E", Event("1"))), 2);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"Fail", Card("F"), false)), 3);
  EXPECT_EQ(Names(at), (std::vector<std::string>{".._.._evil.vcf", "Ann (1).vcf", "Ann (2).vcf", "Ann.vcf",
                                                  "Bob.vcf", "_...vcf"}));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Contacts" / "Ann.vcf"), "keep me");
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Contacts" / "Ann (1).vcf"), Card("Ann"));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Contacts" / "Ann (2).vcf"), Card("Ann 2"));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Contacts" / "Bob.vcf"), Card("Bob"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"Contacts"}));
  EXPECT_EQ(folder->GetFolderType(), kFolderTypeContacts);
}

// Contacts and calendar folders are named by the rule mail folders are (PlaceChildFolder):
// source folders whose names come out of the safe-name helper alike ("a:b", "a?b") keep a
// folder each, named as an EML tree names them, and the same name asked again finds its own.
TEST(FileTreeStores, ChildFoldersNamedAsMailFoldersAre) {
  cvtest::TempDir dir;
  const std::string cards = (dir / "Contacts").string();
  const std::string events = (dir / "Calendars").string();
  auto vcf = std::make_shared<VCFAssetStore>(cards, cards, L"", 0, false, ":memory:");
  auto ics = std::make_shared<ICSAssetStore>(events, events, L"", false, ":memory:", false);
  auto eml = std::make_shared<EMLAssetStore>((dir / "Mail").string(), L"", 1, ":memory:");
  ASSERT_EQ(OpenStore(vcf, true), 0);
  ASSERT_EQ(OpenStore(ics, true), 0);
  ASSERT_EQ(OpenStore(eml, true), 0);
  std::vector<std::vector<std::string>> made;
  for (const std::shared_ptr<IAssetStoreMutable>& store :
       std::vector<std::shared_ptr<IAssetStoreMutable>>{vcf, ics, eml}) {
    auto root = store->GetRootFolderMutable();
    ASSERT_TRUE(root);
    auto colon = root->CreateAssetFolder(L"a:b", kFolderTypeContacts, "");
    auto question = root->CreateAssetFolder(L"a?b", kFolderTypeContacts, "");
    ASSERT_TRUE(colon);
    ASSERT_TRUE(question);
    EXPECT_NE(colon, question);
    EXPECT_NE(colon->GetFolderPath(), question->GetFolderPath());
    EXPECT_EQ(root->CreateAssetFolder(L"a:b", kFolderTypeContacts, ""), colon);
    EXPECT_EQ(root->CreateAssetFolder(L"a?b", kFolderTypeContacts, ""), question);
    EXPECT_EQ(root->FindSubFolderByNameMutable(L"a?b"), question);
    made.push_back({fs::path(colon->GetFolderPath()).filename().string(),
                    fs::path(question->GetFolderPath()).filename().string()});
  }
  EXPECT_EQ(made[0], (std::vector<std::string>{"a_b", "a_b (1)"}));
  EXPECT_EQ(made[1], made[0]);
  EXPECT_EQ(made[2], made[0]);
}

TEST(FileTreeStores, CalendarZonesOncePerFile) {
  cvtest::TempDir dir;
  size_t found = 0;
  auto count = [&found](const std::string& text, const std::string& what) {
    found = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++found;
    return found;
  };
  // One file per item: each holds the zone it names, before the event.
  const std::string at = (dir / "PerItem").string();
  auto store = std::make_shared<ICSAssetStore>(at, at, L"", false, ":memory:", false);
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  EXPECT_EQ(Add(folder, std::make_shared<ZonedEvent>("1", "Berlin")), 0);
  EXPECT_EQ(Add(folder, std::make_shared<ZonedEvent>("2", "Berlin")), 0);
  for (const char* name : {"z_1.ics", "z_2.ics"}) {
    const std::string text = cvtest::ReadFileBytes(dir / "PerItem" / name);
    EXPECT_EQ(text.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n"
                         "BEGIN:VTIMEZONE\r\nTZID:Berlin\r\n", 0), 0u) << text;
    EXPECT_EQ(count(text, "BEGIN:VTIMEZONE"), 1u) << text;
  }

  // One file for the folder: each zone once, before the first event that names it; a failed
  // item leaves its zone for the next one that is written.
  const std::string single = (dir / "Single").string();
  auto singleStore = std::make_shared<ICSAssetStore>(single, single, L"", true, ":memory:", false);
  ASSERT_EQ(OpenStore(singleStore, true), 0);
  auto one = singleStore->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  EXPECT_EQ(Add(one, std::make_shared<ZonedEvent>("1", "Berlin")), 0);
  EXPECT_EQ(Add(one, std::make_shared<ZonedEvent>("2", "Tokyo", false)), 3);
  EXPECT_EQ(Add(one, std::make_shared<ZonedEvent>("3", "Berlin")), 0);
  EXPECT_EQ(Add(one, std::make_shared<ZonedEvent>("4", "Tokyo")), 0);
  const std::string text = cvtest::ReadFileBytes(dir / "Single" / "Single.ics");
  EXPECT_EQ(count(text, "TZID:Berlin\r\n"), 1u) << text;
  EXPECT_EQ(count(text, "TZID:Tokyo\r\n"), 1u) << text;
  EXPECT_LT(text.find("TZID:Berlin\r\n"), text.find("UID:1"));
  EXPECT_LT(text.find("TZID:Tokyo\r\n"), text.find("UID:4"));
  EXPECT_EQ(count(text, "BEGIN:VCALENDAR"), 1u);
  EXPECT_EQ(text.substr(text.size() - 15), "END:VCALENDAR\r\n");
}

TEST(FileTreeStores, CalendarFilesPerItemAndSingle) {
  cvtest::TempDir dir;
  const std::string at = (dir / "Calendar").string();
  auto store = std::make_shared<ICSAssetStore>(at, at, L"", false, ":memory:", false);
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"Meeting", Event("1"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"Meeting", Event("2"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"", Event("3"))), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeTask>(L"T", "BEGIN:VTODO\r\nEND:VTODO\r\n")), 2);
  EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"Bad", Event("4"), false)), 3);
  EXPECT_EQ(Names(at), (std::vector<std::string>{"Meeting_1.ics", "Meeting_2.ics", "_3.ics"}));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Calendar" / "Meeting_2.ics"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n" + Event("2") +
                "END:VCALENDAR\r\n");

  // Single-file mode over several batches, on the default folder and on another one, and on
  // a folder whose file existed before the run.
  const std::string single = (dir / "Single").string();
  fs::create_directories(dir / "Single" / "Old");
  cvtest::WriteFileBytes(dir / "Single" / "Old" / "Old.ics", "not ours");
  auto singleStore = std::make_shared<ICSAssetStore>(single, single, L"", true, ":memory:", false);
  ASSERT_EQ(OpenStore(singleStore, true), 0);
  auto byDefault = singleStore->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  auto root = singleStore->GetRootFolderMutable();
  auto other = root->CreateAssetFolder(L"Work", kFolderTypeCalendar, "");
  auto old = root->FindSubFolderByNameMutable(L"Old");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(old, nullptr);
  int uid = 0;
  for (int batch = 0; batch < 3; ++batch) {
    for (const auto& f : {byDefault, other, old}) {
      f->BeginAddAssets(nullptr, nullptr, nullptr);
      EXPECT_EQ(Add(f, std::make_shared<FakeEvent>(L"x", Event(std::to_string(++uid)))), 0);
      EXPECT_EQ(Add(f, std::make_shared<FakeEvent>(L"x", Event(std::to_string(++uid)))), 0);
      f->EndAddAssets(nullptr, nullptr, nullptr);
    }
  }
  const std::string expectedEnd = "END:VCALENDAR\r\n";
  for (const fs::path& file : {dir / "Single" / "Single.ics", dir / "Single" / "Work" / "Work.ics",
                               dir / "Single" / "Old" / "Old (1).ics"}) {
    const std::string text = cvtest::ReadFileBytes(file);
    EXPECT_EQ(text.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", 0), 0u) << file;
    EXPECT_EQ(text.find(expectedEnd), text.size() - expectedEnd.size()) << file;
    size_t events = 0;
    for (size_t p = text.find("BEGIN:VEVENT"); p != std::string::npos; p = text.find("BEGIN:VEVENT", p + 1)) ++events;
    EXPECT_EQ(events, 6u) << file;
  }
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / "Old" / "Old.ics"), "not ours");
  // The real readers take every file as one calendar with all six events.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 for the readers";
  const std::string script =
      "import sys, icalendar, vobject\n"
      "for p in sys.argv[1:]:\n"
      "    t = open(p, encoding='utf-8').read()\n"
      "    c = icalendar.Calendar.from_ical(t)\n"
      "    v = list(vobject.readComponents(t))\n"
      "    assert len(c.walk('VEVENT')) == 6 and len(v) == 1 and len(v[0].contents['vevent']) == 6, p\n";
  cvtest::WriteFileBytes(dir / "check.py", script);
  const std::string command = "/usr/bin/python3 '" + (dir / "check.py").string() + "' '" +
                              (dir / "Single" / "Single.ics").string() + "' '" +
                              (dir / "Single" / "Work" / "Work.ics").string() + "' '" +
                              (dir / "Single" / "Old" / "Old (1).ics").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// An item whose conversion throws (a failure, or a stop) goes on up and leaves the output as it
// was: no file of its own, nothing in the folder's one file, no descriptor kept open.
TEST(FileTreeStores, AnItemThatThrowsLeavesNothingBehind) {
  const auto openFds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (const bool single : {false, true}) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::string(single ? "one file" : "a file per item") + (stop ? ", a stop" : ", a failure"));
      cvtest::TempDir dir;
      const std::string at = (dir / "Calendar").string();
      auto store = std::make_shared<ICSAssetStore>(at, at, L"", single, ":memory:", false);
      ASSERT_EQ(OpenStore(store, true), 0);
      auto folder = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
      EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"Before", Event("1"))), 0);
      const auto fds = openFds();
      if (stop)
        EXPECT_THROW(Add(folder, std::make_shared<ThrowingEvent>(true)), RunCanceled);
      else
        EXPECT_THROW(Add(folder, std::make_shared<ThrowingEvent>(false)), std::runtime_error);
      EXPECT_EQ(openFds(), fds);
      EXPECT_EQ(Add(folder, std::make_shared<FakeEvent>(L"After", Event("2"))), 0);
      store->Close(nullptr, nullptr);
      std::string all;
      for (const auto& e : fs::recursive_directory_iterator(at))
        if (e.is_regular_file()) all += e.path().filename().string() + "\n" + cvtest::ReadFileBytes(e.path());
      EXPECT_EQ(all.find("half"), std::string::npos) << all;
      EXPECT_EQ(all.find("Throws"), std::string::npos) << all;
      EXPECT_NE(all.find("UID:1\r\n"), std::string::npos) << all;
      EXPECT_NE(all.find("UID:2\r\n"), std::string::npos) << all;
      const std::vector<std::string> files = single ? std::vector<std::string>{"Calendar.ics"}
                                                    : std::vector<std::string>{"After_2.ics", "Before_1.ics"};
      EXPECT_EQ(Names(at), files);
    }
  }
}

TEST(FileTreeStores, NotesPerItemAndSingle) {
  cvtest::TempDir dir;
  const std::string at = (dir / "Notes").string();
  auto store = std::make_shared<TextNoteAssetStore>(at, at, L"", false, ":memory:");
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeNote, true);
  EXPECT_EQ(Add(folder, std::make_shared<FakeNote>(L"Shopping", "milk")), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeNote>(L"Shopping", "eggs")), 0);
  EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"c", Card("c"))), 2);
  EXPECT_EQ(Names(at), (std::vector<std::string>{"Shopping_1.txt", "Shopping_2.txt"}));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Notes" / "Shopping_2.txt"), "\xEF\xBB\xBF" "eggs");
  EXPECT_EQ(folder->GetFolderType(), kFolderTypeNotes);

  const std::string single = (dir / "One").string();
  auto singleStore = std::make_shared<TextNoteAssetStore>(single, single, L"", true, ":memory:");
  ASSERT_EQ(OpenStore(singleStore, true), 0);
  auto one = singleStore->GetDefaultFolderMutable(kAssetTypeNote, true);
  EXPECT_EQ(Add(one, std::make_shared<FakeNote>(L"a", "a")), 0);
  EXPECT_EQ(Add(one, std::make_shared<FakeNote>(L"b", "b")), 0);
  const std::string heading = "Note:\r\n" + std::string(46, '=') + "\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "One" / "One.txt"),
            "\xEF\xBB\xBF" + heading + "a\r\n\r\n\r\n\r\n" + heading + "b\r\n\r\n\r\n\r\n");
}

TEST(FileTreeStores, UnwritableFolderGivesWriteFailed) {
  cvtest::TempDir dir;
  const std::string at = (dir / "Cards").string();
  for (bool single : {false, true}) {
    auto store = std::make_shared<VCFAssetStore>(at, at, L"", 0, single, ":memory:");
    ASSERT_EQ(OpenStore(store, true), 0);
    auto folder = store->GetDefaultFolderMutable(kAssetTypeContact, true);
    // The folder's directory has become a file: nothing can be made in it.
    fs::remove_all(at);
    cvtest::WriteFileBytes(at, "a file");
    EXPECT_EQ(Add(folder, std::make_shared<FakeContact>(L"Ann", Card("Ann"))), 4) << single;
    EXPECT_EQ(folder->GetItemCount(), 0);
    EXPECT_EQ(cvtest::ReadFileBytes(at), "a file");
    fs::remove_all(at);
  }
}

TEST(FileTreeStores, ReadsTreesOfFiles) {
  cvtest::TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directories(dir / "empty");
  cvtest::WriteFileBytes(dir / "a" / "b" / "c" / "deep.vcf", Card("Deep"));
  cvtest::WriteFileBytes(dir / "a.VCF", Card("Top"));
  cvtest::WriteFileBytes(dir / "._a.vcf", "junk");
  cvtest::WriteFileBytes(dir / ".hidden.vcf", "junk");
  cvtest::WriteFileBytes(dir / "x.vcf.txt", "no");
  cvtest::WriteFileBytes(dir / "empty" / "note.txt", "no");
  fs::create_directories(dir / "dir.vcf");
  auto store = std::make_shared<VCFAssetStore>(dir.path().string(), dir.path().string(), L"", 0, false, ":memory:");
  ASSERT_EQ(OpenStore(store, false), 0);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetItemCount(), 1);
  EXPECT_EQ(root->GetFolderType(), kFolderTypeContacts);
  auto c = Child(Child(Child(root, L"a"), L"b"), L"c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Child(root, L"empty"), nullptr);
  EXPECT_EQ(Child(root, L"dir.vcf"), nullptr);
  auto items = IterateAll(root);
  ASSERT_EQ(items.size(), 1u);
  std::ostringstream text;
  std::dynamic_pointer_cast<IContactAsset>(items[0].asset)->WriteVCF(text);
  EXPECT_EQ(text.str(), Card("Top"));
  EXPECT_EQ(IterateAll(c).size(), 1u);
  EXPECT_EQ(root->CreateAssetIterator(1, nullptr, nullptr, nullptr), nullptr);
}

TEST(ICSItems, KeepEveryComponentAndDecodeMarks) {
  cvtest::TempDir dir;
  const std::string tz = "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string alarm = "BEGIN:VEVENT\r\nUID:a\r\nDESCRIPTION:long\r\n  folded\r\nBEGIN:VALARM\r\n"
                            "ACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  const std::string todo = "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n";
  const std::string calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//y\r\n X-FOLDED\r\n" + tz + alarm +
                               Event("b") + "END:VCALENDAR\r\n";
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  for (char ch : calendar) {
    utf16le += ch;
    utf16le += '\0';
    utf16be += '\0';
    utf16be += ch;
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    bool task;
  };
  const Case cases[] = {
      {"two events and their zone", calendar, tz + alarm + Event("b"), false},
      {"UTF-8 mark, LF lines", "\xEF\xBB\xBF" "begin:vcalendar\nBEGIN:VEVENT\nUID:c\nEND:VEVENT\nEND:VCALENDAR\n",
       "BEGIN:VEVENT\r\nUID:c\r\nEND:VEVENT\r\n", false},
      {"UTF-16 little-endian", utf16le, tz + alarm + Event("b"), false},
      {"UTF-16 big-endian", utf16be, tz + alarm + Event("b"), false},
      {"two calendars in one file", "BEGIN:VCALENDAR\r\n" + Event("1") + "END:VCALENDAR\r\nBEGIN:VCALENDAR\r\n" +
                                        Event("2") + "END:VCALENDAR\r\n",
       Event("1") + Event("2"), false},
      {"tasks only", "BEGIN:VCALENDAR\r\n" + tz + todo + "END:VCALENDAR\r\n", tz + todo, true},
      {"not a calendar", "BEGIN:VEVENT\r\nEND:VEVENT\r\n", "BEGIN:VEVENT\r\nEND:VEVENT\r\n", false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "e.ics";
    cvtest::WriteFileBytes(path, c.bytes);
    EXPECT_EQ(ICSFileHoldsOnlyTasks(path.string()), c.task) << c.what;
    ICSCalendarEventAsset event(path.string());
    ICSTaskAsset task(path.string());
    std::ostringstream e, t;
    EXPECT_TRUE(event.WriteICS(e, nullptr));
    EXPECT_TRUE(task.WriteICS(t, nullptr));
    EXPECT_EQ(e.str(), c.text) << c.what;
    EXPECT_EQ(t.str(), c.text) << c.what;
    EXPECT_FALSE(event.ReadFailed());
  }
  // A task written into a tasks folder stands directly inside the folder's VCALENDAR.
  ICSCalendarEventAsset missing((dir / "none.ics").string());
  EXPECT_TRUE(missing.ReadFailed());
  // A source is opened for reading only: a read-only file is read.
  const fs::path readOnly = dir / "ro.ics";
  cvtest::WriteFileBytes(readOnly, "BEGIN:VCALENDAR\r\n" + Event("r") + "END:VCALENDAR\r\n");
  fs::permissions(readOnly, fs::perms::owner_read);
  ICSCalendarEventAsset ro(readOnly.string());
  EXPECT_FALSE(ro.ReadFailed());
  std::ostringstream roText;
  EXPECT_TRUE(ro.WriteICS(roText, nullptr));
  EXPECT_EQ(roText.str(), Event("r"));
}

// The parts of a calendar text come from its parsed lines: each calendar object with its own
// lines and components wherever they stand, no nested or doubled VCALENDAR, and what was
// mended said.
TEST(ICSItems, SplitCalendarKeepsEveryObject) {
  const std::string todo = "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n";
  const std::string journal = "BEGIN:VJOURNAL\r\nUID:j\r\nEND:VJOURNAL\r\n";
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//a//b\r\nMETHOD:PUBLISH\r\nX-WR-CALNAME:Home\r\n";
  const std::string props = "PRODID:-//a//b\r\nMETHOD:PUBLISH\r\nX-WR-CALNAME:Home\r\n";
  auto method = [](const char* m) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//a//b\r\nMETHOD:" + std::string(m) + "\r\n";
  };
  auto methodProps = [](const char* m) { return "PRODID:-//a//b\r\nMETHOD:" + std::string(m) + "\r\n"; };
  const std::string end = "END:VCALENDAR\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<CalendarObject> objects;
    std::string repairs;
  } cases[] = {
      {"components after END:VCALENDAR", head + Event("1") + end + Event("2") + todo + journal,
       {{"2.0", props, Event("1") + Event("2") + todo + journal}}, ""},
      {"between two calendar objects",
       head + Event("1") + end + journal + "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other\r\nX-WR-CALNAME:Other\r\n" +
           Event("2") + end,
       {{"2.0", props, Event("1") + journal}, {"2.0", "PRODID:-//other\r\nX-WR-CALNAME:Other\r\n", Event("2")}}, ""},
      {"an iTIP stream", method("REQUEST") + Event("m") + end + method("REPLY") + Event("m") + end + method("CANCEL") +
                             Event("m") + todo + end,
       {{"2.0", methodProps("REQUEST"), Event("m")},
        {"2.0", methodProps("REPLY"), Event("m")},
        {"2.0", methodProps("CANCEL"), Event("m") + todo}},
       ""},
      {"blank first line, blanks after the words",
       "\r\n  \r\nBEGIN:VCALENDAR \r\nVERSION:2.0\t\r\n" + Event("1") + "END:VCALENDAR  \r\n\r\n", {{"2.0", "", Event("1")}},
       ""},
      {"component left open before END:VCALENDAR",
       head + "BEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VCALENDAR\r\n",
       {{"2.0", props, "BEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\nEND:VEVENT\r\n"}},
       "VALARM left open, closed; VEVENT left open, closed"},
      {"component left open at the end", "BEGIN:VEVENT\r\nUID:1\r\n",
       {{"", "", "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"}}, "VEVENT left open, closed"},
      {"END closes what was left open inside", "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VEVENT\r\nEND:VTODO\r\n",
       {{"", "", "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n"}},
       "VALARM left open, closed; END:VTODO that closes nothing, dropped"},
      {"stray END lines, counted", end + head + Event("1") + "END:VEVENT\r\nEND:VEVENT\r\n" + end,
       {{"2.0", props, Event("1")}},
       "END:VCALENDAR that closes nothing, dropped; END:VEVENT that closes nothing, dropped (2 times)"},
      {"calendar object never closed", head + Event("1") + head + Event("2"),
       {{"2.0", props, Event("1")}, {"2.0", props, Event("2")}}, "VCALENDAR left open, closed (2 times)"},
      {"an object without components among others", head + Event("1") + end + head + end,
       {{"2.0", props, Event("1")}}, "calendar object without components, left out"},
      {"vCalendar 1.0 with folded lines",
       "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nTZ:+01\r\nBEGIN:VEVENT\r\nSUMMARY;ENCODING=QUOTED-PRINTABLE:K=C3=\r\n "
       "B6ln\r\nRRULE:W1 MO #5\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {{"1.0", "TZ:+01\r\n",
         "BEGIN:VEVENT\r\nSUMMARY;ENCODING=QUOTED-PRINTABLE:K=C3=\r\n B6ln\r\nRRULE:W1 MO #5\r\nEND:VEVENT\r\n"}},
       ""},
      {"a calendar inside a component", "BEGIN:VEVENT\r\nUID:1\r\n" + head + Event("2") + end,
       {{"", "", "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"}, {"2.0", props, Event("2")}}, "VEVENT left open, closed"},
      {"nothing at all", "", {}, ""},
      {"a calendar object without components", head + end, {{"2.0", props, ""}}, ""},
      {"folded markers and VERSION, read unfolded",
       "BEGIN:VCAL\r\n ENDAR\r\nVERSION\r\n :1.0\r\nPROD\r\n ID:-//f\r\nBEGIN:\r\n VEVENT\r\nUID:1\r\n"
       "SUMMARY:a\r\n b\r\nEND:VEV\r\n ENT\r\nEND:VCALENDAR\r\n",
       {{"1.0", "PROD\r\n ID:-//f\r\n", "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:a\r\n b\r\nEND:VEVENT\r\n"}}, ""},
      {"text outside, NUL bytes and a vCard card left out",
       "X-WR-CALNAME:Above\r\n" + head + Event("1") + end + "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n" +
           std::string(5, '\0') + "\r\n",
       {{"2.0", props, Event("1")}},
       "text outside any calendar object, left out; a vCard card, left out; NUL bytes, left out"},
      {"an event whose BEGIN line is damaged, outside any object",
       "BEGN:VEVENT\r\nUID:0\r\nEND:VEVENT\r\n" + head + Event("1") + end, {{"2.0", props, Event("1")}},
       "a VEVENT without its BEGIN line, left out"},
      {"an event whose BEGIN line is damaged, inside an object",
       head + Event("1") + "BEGN:VEVENT\r\nUID:2\r\nEND:VEVENT\r\n" + end,
       {{"2.0", props + "BEGN:VEVENT\r\nUID:2\r\n", Event("1")}}, "a VEVENT without its BEGIN line, left out"},
      {"a blank line inside a fold goes, the fold goes on",
       "BEGIN:VCALENDAR\r\nVERSION\r\n\r\n :2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nSUMMARY:a\r\n\r\n\r\n b\r\nEND:VEVENT\r\n" + end,
       {{"2.0", "", "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:a\r\n b\r\nEND:VEVENT\r\n"}},
       "a blank line inside a folded line, dropped (2 times)"},
      {"NULs before BEGIN:VEVENT", head + std::string(9, '\0') + Event("1") + end, {{"2.0", props, Event("1")}},
       "NUL bytes, left out"},
      {"NULs after END:VEVENT, the next event on that line",
       head + "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT" + std::string(300, '\0') + Event("2") + end,
       {{"2.0", props, "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n" + Event("2")}}, "NUL bytes, left out"},
      {"NULs inside a value go", head + "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:a" + std::string(2, '\0') + "b\r\nEND:VEVENT\r\n" + end,
       {{"2.0", props, "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:ab\r\nEND:VEVENT\r\n"}}, "NUL bytes, left out"},
      {"an END:VCALENDAR after lines left out ends an object whose BEGIN line was lost",
       "PRODID:-//lost\r\nX-WR-CALNAME:Lost\r\nEND:VCALENDAR\r\n" + head + Event("1") + end, {{"2.0", props, Event("1")}},
       "a VCALENDAR without its BEGIN line, left out"},
      {"lines left out before an object kept are not what a later stray END lost",
       "junk\r\n" + head + Event("1") + end + "END:VTODO\r\n", {{"2.0", props, Event("1")}},
       "text outside any calendar object, left out; END:VTODO that closes nothing, dropped"},
      {"markers with parameters are markers, written without them",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN;X-A=\"a:b\":STANDARD\r\nTZOFFSETTO:+0100\r\n"
       "END;X-ODD=1:STANDARD\r\nEND:VTIMEZONE\r\n" + Event("1") + end,
       {{"2.0", "", "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
                        Event("1")}},
       "BEGIN line with parameters, written without them; END line with parameters, written without them"},
  };
  for (const Case& c : cases) {
    const CalendarParts parts = SplitCalendar(c.text);
    ASSERT_EQ(parts.objects.size(), c.objects.size()) << c.what;
    for (size_t i = 0; i < c.objects.size(); ++i) {
      EXPECT_EQ(parts.objects[i].version, c.objects[i].version) << c.what << " " << i;
      EXPECT_EQ(parts.objects[i].properties, c.objects[i].properties) << c.what << " " << i;
      EXPECT_EQ(parts.objects[i].components, c.objects[i].components) << c.what << " " << i;
    }
    EXPECT_EQ(parts.repairs, c.repairs) << c.what;
    bool holds = false;
    for (const CalendarObject& o : c.objects) holds = holds || !o.components.empty();
    EXPECT_EQ(parts.HoldsComponents(), holds) << c.what;
  }
  // Deep nesting is a stack, not recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "BEGIN:X\r\n";
  EXPECT_EQ(CalendarComponents(deep).size(), 100000u * (9 + 7));
  EXPECT_EQ(SplitCalendar(deep).repairs, "X left open, closed (100000 times)");
}

// Every card of a vCard text stands alone after it is read: a card cut short is closed where
// the next begins or the text ends, an END that closes nothing is dropped, a vCard 2.1 AGENT's
// card stays inside its card, a quoted-printable value's soft line breaks are no lines, but a
// value cut at one ends before a card's marker line and before the END given to a cut card;
// lines are read unfolded, and text outside the cards is left out.
TEST(VCFItems, CloseCardsMakesEachCardWhole) {
  const std::string cut = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut\r\n";
  const std::string agent = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Boss\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\n"
                            "FN:Helper\r\nEND:VCARD\r\nEND:VCARD\r\n";
  const std::string qp = "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=\r\nBEGIN:VCARD2=\r\nb\r\n"
                         "FN:Q\r\nEND:VCARD\r\n";
  const std::string qpHead = "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a";
  struct Case {
    const char* what;
    std::string text, mended;
    size_t cards;
    std::string repairs;
  } cases[] = {
      {"whole cards", Card("A") + Card("B"), Card("A") + Card("B"), 2, ""},
      {"a cut card before whole ones", Card("A") + cut + Card("B"), Card("A") + cut + "END:VCARD\r\n" + Card("B"), 3,
       "a card without END:VCARD, closed"},
      {"a cut card at the end", Card("A") + cut, Card("A") + cut + "END:VCARD\r\n", 2, "a card without END:VCARD, closed"},
      {"cut twice", cut + cut + Card("B"), cut + "END:VCARD\r\n" + cut + "END:VCARD\r\n" + Card("B"), 3,
       "a card without END:VCARD, closed (2 times)"},
      {"a stray END", "END:VCARD\r\n" + Card("A") + "end:vcard\r\n", Card("A"), 1,
       "END:VCARD that closes nothing, dropped (2 times)"},
      {"an agent's card inside its card", agent, agent, 1, ""},
      {"soft line breaks", qp, qp, 1, ""},
      {"folded lines are no markers", "BEGIN:VCARD\r\nNOTE:x\r\n BEGIN:VCARD\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nNOTE:x\r\n BEGIN:VCARD\r\nEND:VCARD\r\n", 1, ""},
      {"a value cut before the next card", qpHead + "=\r\n" + Card("B"), qpHead + "\r\nEND:VCARD\r\n" + Card("B"), 2,
       "a quoted-printable value cut at a soft line break, ended; a card without END:VCARD, closed"},
      {"a value cut before its END", qpHead + "=\r\nEND:VCARD\r\n", qpHead + "\r\nEND:VCARD\r\n", 1,
       "a quoted-printable value cut at a soft line break, ended"},
      {"a value cut at the end", qpHead + "=\r\n", qpHead + "\r\nEND:VCARD\r\n", 1,
       "a quoted-printable value cut at a soft line break, ended; a card without END:VCARD, closed"},
      {"folded markers", "BEGIN:VC\r\n ARD\r\nFN:F\r\nEND:\r\n VCARD\r\n" + Card("B"),
       "BEGIN:VC\r\n ARD\r\nFN:F\r\nEND:\r\n VCARD\r\n" + Card("B"), 2, ""},
      {"text between cards", Card("A") + "junk\r\n folded junk\r\n" + Card("B") + std::string(9, '\0') + "\r\n",
       Card("A") + Card("B"), 2, "text outside any card, left out; NUL bytes, left out"},
      {"a card whose BEGIN line is damaged", Card("A") + "BEGN:VCARD\r\nFN:B\r\nEND:VCARD\r\n" + Card("C") + "junk\r\n",
       Card("A") + Card("C"), 2, "a card without its BEGIN line, left out; text outside any card, left out"},
      {"a blank line inside a fold", "BEGIN:VCARD\r\nVERSION\r\n\r\n :3.0\r\nFN:F\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION\r\n :3.0\r\nFN:F\r\nEND:VCARD\r\n", 1, "a blank line inside a folded line, dropped"},
      // vCard's grammar has no parameters on BEGIN:VCARD and END:VCARD: written without them,
      // as a calendar's markers are.
      {"a marker with parameters", "BEGIN;X-B=2:VCARD\r\nFN:P\r\nEND;X-A=1:VCARD\r\n" + Card("B"),
       "BEGIN:VCARD\r\nFN:P\r\nEND:VCARD\r\n" + Card("B"), 2,
       "BEGIN line with parameters, written without them; END line with parameters, written without them"},
      // Lines left out before a card kept are not what a later stray END lost.
      {"a stray END after whole cards", "junk\r\n" + Card("A") + "END:VCARD\r\n", Card("A"), 1,
       "text outside any card, left out; END:VCARD that closes nothing, dropped"},
      // What a crash and a later append leave: NUL padding around markers.
      {"NULs before a card", std::string(6, '\0') + Card("A") + Card("B"), Card("A") + Card("B"), 2,
       "NUL bytes, left out"},
      {"NULs after END:VCARD, the next card on that line",
       "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD" + std::string(2048, '\0') + Card("B"),
       "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n" + Card("B"), 2, "NUL bytes, left out"},
      {"NULs after END:VCARD, then its line end", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD" + std::string(3, '\0') + "\r\n" + Card("B"),
       "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n" + Card("B"), 2, "NUL bytes, left out"},
      {"a blank line inside a folded END:VCARD", "BEGIN:VCARD\r\nFN:A\r\nEND:VC\r\n\r\n ARD\r\n" + Card("B"),
       "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n" + Card("B"), 2, "a blank line inside a folded line, dropped"},
      {"a calendar among the cards",
       Card("A") + "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nEND:VALARM\r\n"
                   "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:2\r\nEND:VEVENT\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n" +
           Card("B"),
       Card("A") + Card("B"), 2, "an event of a calendar, left out (2 times); a task of a calendar, left out"},
      {"no card", "hello\r\n", "", 0, "text outside any card, left out"},
      {"nothing", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text, repairs;
    EXPECT_EQ(CloseCards(text, repairs), c.cards) << c.what;
    EXPECT_EQ(text, c.mended) << c.what;
    EXPECT_EQ(repairs, c.repairs) << c.what;
  }
}

// The zones of one file, each TZID standing for one set of rules: a name taken by other rules
// gets " (2)", the blocks not yet in the file come in the order they were registered, and a
// zone an item wrote itself is found by its TZID.
TEST(FileTreeStores, TheZonesOfAFileByTzid) {
  const auto rules = [](const std::string& offset) {
    return [offset](const std::string& id) { return "BEGIN:VTIMEZONE\r\nTZID:" + id + "\r\nX:" + offset + "\r\nEND:VTIMEZONE\r\n"; };
  };
  ICalendarTimeZones zones;
  EXPECT_EQ(zones.Add("A", rules("+01")), "A");
  EXPECT_EQ(zones.Add("B", rules("+02")), "B");
  EXPECT_EQ(zones.Add("A", rules("+01")), "A");
  EXPECT_EQ(zones.Add("A", rules("+03")), "A (2)");
  EXPECT_EQ(zones.Pending(), rules("+01")("A") + rules("+02")("B") + rules("+03")("A (2)"));
  zones.MarkWritten();
  EXPECT_EQ(zones.Pending(), "");
  zones.AddWritten("C", rules("+04")("C"));
  EXPECT_EQ(zones.Find("C", rules("+04")("C")), ICalendarTimeZones::Match::Same);
  EXPECT_EQ(zones.Find("C", rules("+05")("C")), ICalendarTimeZones::Match::Other);
  EXPECT_EQ(zones.Find("A (2)", rules("+03")("A (2)")), ICalendarTimeZones::Match::Same);
  EXPECT_EQ(zones.Find("D", ""), ICalendarTimeZones::Match::None);
  EXPECT_EQ(zones.Add("C", rules("+05")), "C (2)");
  EXPECT_EQ(zones.Add("B", rules("+02")), "B");
  EXPECT_EQ(zones.Pending(), rules("+05")("C (2)"));
}

// What joins a merged file is UTF-8: a UTF-8 line passes as it is; another is transcoded from
// the charset its CHARSET parameter names (which then names UTF-8), else from windows-1252,
// which is said; folds stay where they were.
TEST(FileTreeStores, LinesJoinAMergedFileAsUTF8) {
  struct Case {
    const char* what;
    std::string in, out;
    bool guessed;
  } cases[] = {
      {"UTF-8 as it is", "FN:J\xC3\xBCrgen\r\nN:A;B\r\n", "FN:J\xC3\xBCrgen\r\nN:A;B\r\n", false},
      {"Latin-1 without a name", "FN:Zo\xEB\r\nNOTE:ok\r\n", "FN:Zo\xC3\xAB\r\nNOTE:ok\r\n", true},
      {"windows-1252 quotes", "NOTE:\x93q\x94\r\n", "NOTE:\xE2\x80\x9Cq\xE2\x80\x9D\r\n", true},
      {"named ISO-8859-1", "FN;CHARSET=ISO-8859-1:\xC5sa\r\n", "FN;CHARSET=UTF-8:\xC3\x85sa\r\n", false},
      {"named ISO-8859-2", "FN;CHARSET=iso-8859-2:\xA3\xF3" "d\xBC\r\n", "FN;CHARSET=UTF-8:\xC5\x81\xC3\xB3" "d\xC5\xBA\r\n",
       false},
      {"named, 8-bit on a continuation", "NOTE;CHARSET=ISO-8859-1:a\r\n b\xE9\r\nFN:x\r\n",
       "NOTE;CHARSET=UTF-8:a\r\n b\xC3\xA9\r\nFN:x\r\n", false},
      {"a fold inside the parameter", "NOTE;CHAR\r\n SET=ISO-8859-1:\xE9\r\n", "NOTE;CHARSET=UTF-8:\xC3\xA9\r\n", false},
      {"named UTF-8 that is not", "FN;CHARSET=UTF-8:\xE9t\xE9\r\n", "FN;CHARSET=UTF-8:\xC3\xA9t\xC3\xA9\r\n", true},
      {"a name nothing knows", "FN;CHARSET=x-none:\xE9\r\n", "FN;CHARSET=UTF-8:\xC3\xA9\r\n", true},
      {"no line end at the end", "FN:\xE9", "FN:\xC3\xA9", true},
      // Judged unfolded: a fold inside a UTF-8 sequence is no other charset; the line is
      // folded again between characters.
      {"a fold inside a UTF-8 sequence", "FN:J\xC3\r\n \xBCrgen\r\nN:x\r\n", "FN:J\xC3\xBCrgen\r\nN:x\r\n", false},
      {"a long line folded inside a sequence", "NOTE:" + std::string(70, 'a') + "\xC3\r\n \xBC" + "b\r\n",
       "NOTE:" + std::string(70, 'a') + "\r\n \xC3\xBC" + "b\r\n", false},
      {"a 7-bit charset named", "FN;CHARSET=ISO-2022-JP:\x1B$B$3$s$K$A$O\x1B(B\r\n",
       "FN;CHARSET=UTF-8:\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\r\n", false},
      {"a 7-bit charset folded inside an escape", "FN;CHARSET=ISO-2022-JP:\x1B$B$3$s\r\n $K$A$O\x1B(B\r\n",
       "FN;CHARSET=UTF-8:\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\r\n", false},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    UTF8ContentLines lines(out);
    {
      std::ostream in(&lines);
      // Written in small pieces, as an item's parts come.
      for (size_t i = 0; i < c.in.size(); i += 3) in << c.in.substr(i, 3);
    }
    EXPECT_TRUE(lines.Finish()) << c.what;
    EXPECT_EQ(out.str(), c.out) << c.what;
    EXPECT_EQ(lines.Guessed(), c.guessed) << c.what;
  }
}

// A file that holds nothing writes nothing and fails with its reason; a repaired one is written
// with a warning that says what was repaired; a whole one is written as it was.
TEST(FileTreeStores, FilesHoldingNothingOrRepaired) {
  cvtest::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
    std::string reason;
  } cases[] = {
      {"empty.vcf", "", 3, "Not written, it holds no vCard card"},
      {"bom.vcf", "\xEF\xBB\xBF", 3, "Not written, it holds no vCard card"},
      {"nul.vcf", std::string(64, '\0'), 3, "Not written, it holds no vCard card"},
      {"cut.vcf", Card("A") + "BEGIN:VCARD\r\nFN:B\r\n", 1, "Written repaired (a card without END:VCARD, closed)"},
      {"whole.vcf", Card("A"), 0, ""},
      {"empty.ics", "", 3, "Not written, it holds no calendar component"},
      {"bom.ics", "\xFE\xFF", 3, "Not written, it holds no calendar component"},
      {"object.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", 3,
       "Not written, it holds no calendar component"},
      {"open.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VCALENDAR\r\n", 1,
       "Written repaired (VEVENT left open, closed)"},
      {"whole.ics", "BEGIN:VCALENDAR\r\n" + Event("1") + "END:VCALENDAR\r\n", 0, ""},
  };
  for (bool single : {false, true}) {
    const fs::path out = dir / (single ? "single" : "per-item");
    auto cards = std::make_shared<VCFAssetStore>((out / "c").string(), (out / "c").string(), L"", 0, single, ":memory:");
    auto events = std::make_shared<ICSAssetStore>((out / "e").string(), (out / "e").string(), L"", single, ":memory:",
                                                  false);
    ASSERT_EQ(OpenStore(cards, true), 0);
    ASSERT_EQ(OpenStore(events, true), 0);
    auto cardFolder = cards->GetDefaultFolderMutable(kAssetTypeContact, true);
    auto eventFolder = events->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
    size_t written = 0;
    for (const Case& c : cases) {
      const fs::path source = dir / c.name;
      cvtest::WriteFileBytes(source, c.bytes);
      const bool card = fs::path(c.name).extension() == ".vcf";
      const std::shared_ptr<IAsset> item =
          card ? std::shared_ptr<IAsset>(std::make_shared<VCFContactAsset>(source.string()))
               : ReadICSItem(source.string(), false);
      const AssetWriteResult result = (card ? cardFolder : eventFolder)->AddAsset(item, nullptr, nullptr, nullptr, "");
      EXPECT_EQ(result.code, c.code) << c.name;
      EXPECT_EQ(result.reason, c.reason) << c.name;
      if (c.code != 3) ++written;
    }
    // The objects kept apart wait beside the single file until the files are finished.
    EXPECT_TRUE(events->FinishSingleFiles().empty());
    EXPECT_TRUE(cards->FinishSingleFiles().empty());
    size_t files = 0;
    for (const char* sub : {"c", "e"})
      for (const auto& e : fs::directory_iterator(out / sub)) {
        ++files;
        EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
      }
    EXPECT_EQ(files, single ? 2u : written) << single;
  }
}

// A file of its own keeps the calendar object its source came with; a folder's single file is
// a 2.0 object of ours, with each vCalendar 1.0 item as an object of its own after it.
TEST(FileTreeStores, CalendarObjectsOfTheirSources) {
  cvtest::TempDir dir;
  const std::string v2 = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nMETHOD:REQUEST\r\n"
                         "X-WR-CALNAME:Home\r\n" + Event("a") + "END:VCALENDAR\r\n";
  const std::string v1 = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:old\r\nRRULE:D1 #2\r\n"
                         "END:VEVENT\r\nEND:VCALENDAR\r\n";
  cvtest::WriteFileBytes(dir / "v2.ics", v2);
  cvtest::WriteFileBytes(dir / "v1.ics", v1);
  cvtest::WriteFileBytes(dir / "bare.ics", Event("b"));
  const std::string ours = "PRODID:-//Corvane//Corvane Mail Export//EN\r\n";

  const std::string perItem = (dir / "PerItem").string();
  auto store = std::make_shared<ICSAssetStore>(perItem, perItem, L"", false, ":memory:", false);
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  for (const char* name : {"v2.ics", "v1.ics", "bare.ics"})
    EXPECT_EQ(Add(folder, ReadICSItem((dir / name).string(), false)), 0) << name;
  std::vector<std::string> texts;
  for (const auto& name : Names(perItem)) texts.push_back(cvtest::ReadFileBytes(dir / "PerItem" / name));
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected{"BEGIN:VCALENDAR\r\nVERSION:1.0\r\n" + ours + v1.substr(30), v2,
                                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + ours + Event("b") + "END:VCALENDAR\r\n"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);

  const std::string single = (dir / "Single").string();
  auto singleStore = std::make_shared<ICSAssetStore>(single, single, L"", true, ":memory:", false);
  ASSERT_EQ(OpenStore(singleStore, true), 0);
  auto merged = singleStore->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  merged->BeginAddAssets(nullptr, nullptr, nullptr);
  for (const char* name : {"v2.ics", "v1.ics", "bare.ics", "v1.ics"})
    EXPECT_EQ(Add(merged, ReadICSItem((dir / name).string(), false)), 0) << name;
  EXPECT_EQ(Add(merged, std::make_shared<FakeEvent>(L"Bad", Event("bad"), false)), 3);
  merged->EndAddAssets(nullptr, nullptr, nullptr);
  // The objects kept apart join the file when the store finishes it.
  EXPECT_TRUE(singleStore->FinishSingleFiles().empty());
  const std::string old = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\n" + ours + v1.substr(30);
  // The source with calendar properties of its own (METHOD, X-WR-CALNAME) keeps them in an
  // object of its own too.
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / "Single.ics"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + ours + Event("b") + "END:VCALENDAR\r\n" + v2 + old + old);
}

// The shared object of a single file never holds two VTIMEZONE blocks of one TZID nor one UID
// from two sources: a source that would bring either stands as an object of its own after it,
// as do sources of several objects; a zone the shared object holds already is not repeated,
// and a zone made here that meets a source's TZID with other rules gets a TZID of its own.
TEST(FileTreeStores, SharedCalendarObjectNeverMixesSources) {
  cvtest::TempDir dir;
  auto zone = [](const std::string& id, const std::string& offset) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + id + "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + offset +
           "\r\nTZOFFSETTO:" + offset + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  auto cal = [](const std::string& body, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nCALSCALE:GREGORIAN\r\n" + extra + body +
           "END:VCALENDAR\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"a.ics", cal(zone("Z", "+0100") + Event("a1"))},
      {"b.ics", cal(zone("Z", "+0100") + Event("b1"))},                  // agrees with a: shares its block
      {"c.ics", cal(zone("Z", "-0500") + Event("c1"))},                  // Z with other rules
      {"d.ics", cal(Event("a1"))},                                       // a's UID
      {"e.ics", cal(Event("e1"), "METHOD:REQUEST\r\n") + cal(Event("e1"), "METHOD:REPLY\r\n")},
      {"f.ics", cal(Event("f1"), "X-WR-TIMEZONE:Europe/Berlin\r\n")},   // a property of its own
  };
  std::shared_ptr<ICSAssetStore> store;
  auto folder = OpenSingleCalendar(dir.path(), store);
  ASSERT_TRUE(folder);
  for (const auto& [name, text] : sources) {
    cvtest::WriteFileBytes(dir / name, text);
    EXPECT_EQ(Add(folder, ReadICSItem((dir / name).string(), false)), 0) << name;
  }
  EXPECT_EQ(Add(folder, std::make_shared<ZonedEvent>("p", "Z")), 0);
  EXPECT_TRUE(store->FinishSingleFiles().empty());
  const std::string ours = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / "Single.ics"),
            ours + zone("Z", "+0100") + Event("a1") + Event("b1") +
                "BEGIN:VTIMEZONE\r\nTZID:Z (2)\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VEVENT\r\nUID:p\r\nDTSTART;TZID=Z (2):20240101T100000\r\nEND:VEVENT\r\n"
                "END:VCALENDAR\r\n" +
                sources[2].second + sources[3].second + sources[4].second + sources[5].second);
}

// The objects kept apart join the single file once; a join that fails leaves the file as it
// was (every item that went into the shared object still there) and names each item whose
// objects are not in it, with the reason; later joins have nothing left to put.
TEST(FileTreeStores, AFailedJoinNamesTheItemsKeptApart) {
  cvtest::TempDir dir;
  const std::string published = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nMETHOD:PUBLISH\r\n" +
                                Event("m") + "END:VCALENDAR\r\n";
  cvtest::WriteFileBytes(dir / "m.ics", published);
  cvtest::WriteFileBytes(dir / "p.ics", Event("p"));
  const std::string single = (dir / "Single").string();
  auto store = std::make_shared<ICSAssetStore>(single, single, L"", true, ":memory:", false);
  ASSERT_EQ(OpenStore(store, true), 0);
  auto folder = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  EXPECT_EQ(Add(folder, ReadICSItem((dir / "m.ics").string(), false)), 0);
  EXPECT_EQ(Add(folder, ReadICSItem((dir / "p.ics").string(), false)), 0);
  const std::string shared =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n" + Event("p") + "END:VCALENDAR\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / "Single.ics"), shared);
  // The file's name now stands for a link: the join cannot open it.
  fs::rename(dir / "Single" / "Single.ics", dir / "kept.ics");
  fs::create_symlink(dir / "kept.ics", dir / "Single" / "Single.ics");
  const std::vector<OutputItemLost> lost = store->FinishSingleFiles();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].name, PathStringToWString((dir / "m.ics").string()));
  EXPECT_EQ(lost[0].file, PathStringToWString((dir / "Single" / "Single.ics").string()));
  EXPECT_FALSE(lost[0].reason.empty());
  EXPECT_FALSE(lost[0].warned);
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "kept.ics"), shared);
  EXPECT_TRUE(store->FinishSingleFiles().empty());
}

// A source that needed repairs stands apart from the object the sound sources share, as often
// as it comes: what its damage left never reaches that object.
TEST(FileTreeStores, ARepairedSourceStandsApartFromTheSharedObject) {
  cvtest::TempDir dir;
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string zoned = "BEGIN:VEVENT\r\nUID:c1\r\nDTSTART;TZID=Z:20240101T100000\r\nEND:VEVENT\r\n";
  const std::string damaged = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Y\r\n"
                              "BEGIN:STANDARD\r\nTZOFFSETTO:+0200\r\nEND;X-ODD=1:STANDARD\r\nEND:VTIMEZONE\r\n"
                              "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;TZID=Y:20240101T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"c1.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\n" + zone + zoned + "END:VCALENDAR\r\n"},
      {"d1.ics", damaged},
      {"c2.ics", Event("c2")},
      {"d2.ics", damaged},
  };
  std::shared_ptr<ICSAssetStore> store;
  auto folder = OpenSingleCalendar(dir.path(), store);
  ASSERT_TRUE(folder);
  for (const auto& [name, text] : sources) {
    cvtest::WriteFileBytes(dir / name, text);
    EXPECT_EQ(Add(folder, ReadICSItem((dir / name).string(), false)), name[0] == 'd' ? 1 : 0) << name;
  }
  EXPECT_TRUE(store->FinishSingleFiles().empty());
  const std::string apart = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Y\r\n"
                            "BEGIN:STANDARD\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                            "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;TZID=Y:20240101T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / "Single.ics"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n" + zone + zoned +
                Event("c2") + "END:VCALENDAR\r\n" + apart + apart);
}

// A join that meets a full disk (here a file size limit, which no room given back lifts) puts
// the last objects in place first, a batch at a time, halving a batch that does not fit; the
// file ends with the last whole object, and what did not fit stays whole in the waiting file,
// which is kept and named in each failure's reason: every object in one file.
TEST(FileTreeStores, AJoinThatMeetsAFullDiskKeepsTheWholeObjectsThatFit) {
  cvtest::TempDir dir;
  std::vector<std::string> apart;
  for (int i = 0; i < 3; ++i) {
    apart.push_back(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nMETHOD:PUBLISH\r\n") +
                    "BEGIN:VEVENT\r\nUID:m" + std::to_string(i) + "\r\nDESCRIPTION:" + std::string(2000, 'x') +
                    "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    cvtest::WriteFileBytes(dir / ("m" + std::to_string(i) + ".ics"), apart.back());
  }
  cvtest::WriteFileBytes(dir / "p.ics", Event("p"));
  std::shared_ptr<ICSAssetStore> store;
  auto folder = OpenSingleCalendar(dir.path(), store);
  ASSERT_TRUE(folder);
  EXPECT_EQ(Add(folder, ReadICSItem((dir / "p.ics").string(), false)), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Add(folder, ReadICSItem((dir / ("m" + std::to_string(i) + ".ics")).string(), false)), 0);
  const fs::path merged = dir / "Single" / "Single.ics";
  const std::string shared =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n" + Event("p") + "END:VCALENDAR\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(merged), shared);
  EXPECT_TRUE(fs::exists(dir / "Single" / ".Single.ics.waiting"));
  // Room for two of the three objects and half of the third.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = shared.size() + apart[0].size() + apart[1].size() + apart[2].size() / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const std::vector<OutputItemLost> lost = store->FinishSingleFiles();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  const fs::path waiting = dir / "Single" / ".Single.ics.waiting";
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].name, PathStringToWString((dir / "m0.ics").string()));
  EXPECT_EQ(lost[0].path, merged.string());
  EXPECT_NE(lost[0].reason.find("; the object waits whole in " + waiting.string()), std::string::npos) << lost[0].reason;
  EXPECT_EQ(cvtest::ReadFileBytes(merged), shared + apart[2] + apart[1]);
  ASSERT_TRUE(fs::exists(waiting));
  EXPECT_EQ(cvtest::ReadFileBytes(waiting), apart[0]);
  // The files are whole as they stand: the record of the join in place is gone.
  EXPECT_FALSE(fs::exists(dir / "Single" / ".Single.ics.joining"));
  // A later join starts a waiting file of its own and leaves the kept one alone.
  EXPECT_TRUE(store->FinishSingleFiles().empty());
  EXPECT_EQ(cvtest::ReadFileBytes(waiting), apart[0]);
}

// Objects that all stand apart, joined in place (a disk with room for one of them at a time):
// the empty main object the file was made with is written over and what stood past the first
// batch goes, the objects stand the last ones first, and once the files stand as the join's
// record says, the record goes with the waiting file.
TEST(FileTreeStores, AJoinInPlaceOfObjectsAloneWritesOverTheEmptyMainObject) {
  cvtest::TempDir dir;
  std::vector<std::string> apart;
  for (int i = 0; i < 3; ++i) {
    apart.push_back(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nMETHOD:PUBLISH\r\n") +
                    "BEGIN:VEVENT\r\nUID:a" + std::to_string(i) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    cvtest::WriteFileBytes(dir / ("a" + std::to_string(i) + ".ics"), apart.back());
  }
  std::shared_ptr<ICSAssetStore> store;
  auto folder = OpenSingleCalendar(dir.path(), store);
  ASSERT_TRUE(folder);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Add(folder, ReadICSItem((dir / ("a" + std::to_string(i) + ".ics")).string(), false)), 0);
  const fs::path merged = dir / "Single" / "Single.ics";
  // The join's record was made with the waiting file, empty, its room had while there was room
  // (where the file system keeps room for a file).
  struct stat record {};
  ASSERT_EQ(::stat((dir / "Single" / ".Single.ics.joining").c_str(), &record), 0);
  EXPECT_EQ(record.st_size, 0);
  const int probe = ::open((dir / "probe").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(probe, 0);
  if (::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 100) == 0) {
    EXPECT_GT(record.st_blocks, 0);
  }
  ::close(probe);
  fs::remove(dir / "probe");
  SetJoinRoomForTests(apart[0].size() + 8);
  const std::vector<OutputItemLost> lost = store->FinishSingleFiles();
  SetJoinRoomForTests(0);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(cvtest::ReadFileBytes(merged), apart[2] + apart[1] + apart[0]);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "Single")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Single.ics"});
}

// The last batch joined in place, the waiting file that cannot give it up (append only) nor go:
// the record stays, saying the merged file holds every object and the waiting file none, for
// as long as the waiting file, which holds the batch too, is there. Needs the right to set the
// file's flags (root).
TEST(FileTreeStores, AJoinInPlaceKeepsItsRecordWhileTheWaitingFileHoldsTheLastBatch) {
  cvtest::TempDir dir;
  std::vector<std::string> apart;
  for (int i = 0; i < 2; ++i) {
    apart.push_back(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//src//EN\r\nMETHOD:PUBLISH\r\n") +
                    "BEGIN:VEVENT\r\nUID:w" + std::to_string(i) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    cvtest::WriteFileBytes(dir / ("w" + std::to_string(i) + ".ics"), apart.back());
  }
  cvtest::WriteFileBytes(dir / "p.ics", Event("p"));
  std::shared_ptr<ICSAssetStore> store;
  auto folder = OpenSingleCalendar(dir.path(), store);
  ASSERT_TRUE(folder);
  EXPECT_EQ(Add(folder, ReadICSItem((dir / "p.ics").string(), false)), 0);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Add(folder, ReadICSItem((dir / ("w" + std::to_string(i) + ".ics")).string(), false)), 0);
  const fs::path merged = dir / "Single" / "Single.ics";
  const fs::path waiting = dir / "Single" / ".Single.ics.waiting";
  const std::string shared = cvtest::ReadFileBytes(merged);
  const int fd = ::open(waiting.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the waiting file cannot be made append only here";
  }
  // Room for both objects in one batch, not for a copy of the merged file beside them.
  SetJoinRoomForTests(shared.size() + apart[0].size() + apart[1].size() - 1);
  const std::vector<OutputItemLost> lost = store->FinishSingleFiles();
  SetJoinRoomForTests(0);
  flags &= ~FS_APPEND_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(cvtest::ReadFileBytes(merged), shared + apart[0] + apart[1]);
  EXPECT_EQ(cvtest::ReadFileBytes(waiting), apart[0] + apart[1]);
  const auto line = [](size_t n, const std::string& name) {
    const std::string number = std::to_string(n);
    return std::string(20 - number.size(), ' ') + number + " " + name + "\n";
  };
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Single" / ".Single.ics.joining"),
            line(shared.size() + apart[0].size() + apart[1].size(), "Single.ics") + line(0, ".Single.ics.waiting"));
}

// A file that cannot be read is named with its path and the reason.
TEST(ICSItems, UnreadableFilesAreNamed) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "real.ics", Event("1"));
  fs::create_symlink(dir / "real.ics", dir / "link.ics");
  fs::create_symlink(dir / "gone", dir / "dangling.ics");
  ASSERT_EQ(::mkfifo((dir / "pipe.ics").c_str(), 0600), 0);
  auto store = std::make_shared<ICSAssetStore>(dir.path().string(), dir.path().string(), L"", false, ":memory:", false);
  ASSERT_EQ(OpenStore(store, false), 0);
  std::vector<std::string> failures;
  auto it = store->GetRootFolderMutable()->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  for (it->First(); it->HasCurrent(); it->Increment()) {
    auto result = it->GetCurrent();
    if (result->GetStatus() == 2) failures.push_back(CorvaneStringUtilities::WStringToUTF8(result->GetReadFailure()));
  }
  std::sort(failures.begin(), failures.end());
  const std::string at = dir.path().string() + "/";
  EXPECT_EQ(failures, (std::vector<std::string>{at + "dangling.ics: it is a symbolic link, which is not followed",
                                                at + "link.ics: it is a symbolic link, which is not followed",
                                                at + "pipe.ics: it is not a regular file"}));
}

TEST(ICSItems, CalendarFolderYieldsEventsAndTasks) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "a.ics", "BEGIN:VCALENDAR\r\n" + Event("1") + "END:VCALENDAR\r\n");
  cvtest::WriteFileBytes(dir / "B.ICS", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  cvtest::WriteFileBytes(dir / "c.txt", "x");
  cvtest::WriteFileBytes(dir / ".hidden.ics", "x");
  auto store = std::make_shared<ICSAssetStore>(dir.path().string(), dir.path().string(), L"", false, ":memory:", false);
  ASSERT_EQ(OpenStore(store, false), 0);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetItemCount(), 2);
  std::vector<int32_t> kinds;
  for (const auto& item : IterateAll(root)) {
    EXPECT_EQ(item.status, 0);
    kinds.push_back(item.asset->GetAssetType());
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<int32_t>{4, 5}));
  // A file that vanished after it was listed is reported, not handed on.
  auto it = root->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  it->First();
  fs::remove(dir / "a.ics");
  fs::remove(dir / "B.ICS");
  EXPECT_EQ(it->GetCurrent()->GetStatus(), 2);
  EXPECT_EQ(it->GetCurrent()->GetAsset(), nullptr);
}

TEST(ArchivePackage, LayoutNamesAndMapping) {
  cvtest::TempDir dir;
  const fs::path pkg = dir / "Apple Mail Export.rge";
  auto store = std::make_shared<MSEAssetStore>(pkg.string(), L"", ":memory:");
  EXPECT_EQ(store->GetDisplayName(), L"Entourage Archive");
  EXPECT_EQ(store->GetStoreType(), 2);
  EXPECT_TRUE(store->SupportsFolderType(1));
  EXPECT_TRUE(store->SupportsFolderType(2));
  EXPECT_FALSE(store->SupportsFolderType(4));
  ASSERT_EQ(OpenStore(store, true), 0);
  EXPECT_EQ(Names(pkg), (std::vector<std::string>{"Archive.xml", "Calendar", "Contacts", "Contents", "Mail"}));
  EXPECT_EQ(Names(pkg / "Contents"), (std::vector<std::string>{"Info.plist", "PkgInfo"}));

  auto contacts = store->GetDefaultFolderMutable(kAssetTypeContact, true);
  auto calendar = store->GetDefaultFolderMutable(kAssetTypeCalendarEvent, true);
  auto mail = store->GetDefaultFolderMutable(kAssetTypeEmail, true);
  ASSERT_TRUE(contacts && calendar && mail);
  EXPECT_EQ(Add(contacts, std::make_shared<FakeContact>(L"Ann", Card("Ann"))), 0);
  EXPECT_EQ(Add(contacts, std::make_shared<FakeContact>(L"Bob", Card("Bob"))), 0);
  EXPECT_EQ(Add(calendar, std::make_shared<FakeEvent>(L"E", Event("1"))), 0);
  EXPECT_EQ(Names(pkg / "Contacts"),
            (std::vector<std::string>{"OUTLOOKEXPORTEDADR0000000A", "OUTLOOKEXPORTEDADR0000000B"}));
  EXPECT_EQ(cvtest::ReadFileBytes(pkg / "Calendar" / "OUTLOOKEXPORTEDCAL0000000A"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\n" + Event("1") +
                "END:VCALENDAR\r\n");

  // Mail folders are directories inside their parent holding "<name>.mbox"; folders made
  // under the package root stay inside the package.
  auto inbox = mail->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  auto work = inbox->CreateAssetFolder(L"Work.2024", kFolderTypeMail, "");
  auto top = store->GetRootFolderMutable()->CreateAssetFolder(L"Top", kFolderTypeMail, "");
  ASSERT_TRUE(inbox && work && top);
  EXPECT_TRUE(fs::is_regular_file(pkg / "Mail" / "Inbox" / "Inbox.mbox"));
  EXPECT_TRUE(fs::is_regular_file(pkg / "Mail" / "Inbox" / "Work.2024" / "Work.2024.mbox"));
  EXPECT_TRUE(fs::is_regular_file(pkg / "Top" / "Top.mbox"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"Apple Mail Export.rge"}));

  // Opened again, the package keeps its description files and reads its mail folders.
  const std::string plist = cvtest::ReadFileBytes(pkg / "Contents" / "Info.plist");
  cvtest::WriteFileBytes(pkg / "Archive.xml", "changed");
  store->Close(nullptr, nullptr);
  auto again = std::make_shared<MSEAssetStore>(pkg.string(), L"Mine", ":memory:");
  ASSERT_EQ(OpenStore(again, true), 0);
  EXPECT_EQ(cvtest::ReadFileBytes(pkg / "Archive.xml"), "changed");
  EXPECT_EQ(cvtest::ReadFileBytes(pkg / "Contents" / "Info.plist"), plist);
  auto againMail = again->GetDefaultFolderMutable(kAssetTypeEmail, false);
  ASSERT_NE(againMail, nullptr);
  EXPECT_NE(Child(Child(againMail, L"Inbox"), L"Work.2024"), nullptr);
  EXPECT_EQ(again->GetDefaultFolderMutable(kAssetTypeContact, false)->GetItemCount(), 2);
}

TEST(ArchivePackage, ItemNames) {
  const struct {
    int64_t count;
    const wchar_t* name;
  } cases[] = {
      {0, L"OUTLOOKEXPORTEDADR0000000A"},       {1, L"OUTLOOKEXPORTEDADR0000000B"},
      {12, L"OUTLOOKEXPORTEDADR000000BC"},      {1234567, L"OUTLOOKEXPORTEDADR0BCDEFGH"},
      {9999999, L"OUTLOOKEXPORTEDADR0JJJJJJJ"}, {10000000, L"OUTLOOKEXPORTEDADR10000000"},
      {123456789, L"OUTLOOKEXPORTEDADR123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageItemName(L"OUTLOOKEXPORTEDADR00000000", c.count), c.name) << c.count;
}

}  // namespace
}  // namespace cvformatstest
