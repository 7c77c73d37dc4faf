// The probe that tells an EML tree from a tree of mbox files for the fronts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"
#include "FormatsTestSupport.h"
#include "core/io/SourceWalk.h"
#include "core/text/AsciiCase.h"
#include "formats/EMLAssetStore.h"
#include "formats/FormatSupport.h"
#include "formats/MailTreeProbe.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  cvtest::WriteFileBytes(p, bytes);
}

}  // namespace

TEST(MailTreeProbe, KindOfTheFolder) {
  const std::string mbox = "From a@b Thu Jan  1 00:00:00 2015\nSubject: s\n\nx\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    MailTreeKind want;
  } cases[] = {
      {"empty folder", [](const fs::path&) {}, MailTreeKind::None},
      {"eml deep down", [](const fs::path& d) { Put(d / "a" / "b" / "m.EML", "Subject: x\n\nb\n"); },
       MailTreeKind::EML},
      {"mbox files only", [&](const fs::path& d) { Put(d / "Inbox", mbox); }, MailTreeKind::MBOX},
      {"eml wins over mbox (both are read: see MixedTree)",
       [&](const fs::path& d) {
         Put(d / "Inbox", mbox);
         Put(d / "z" / "m.eml", "Subject: x\n\nb\n");
       },
       MailTreeKind::EML},
      {"empty mbox file", [](const fs::path& d) { Put(d / "Inbox", ""); }, MailTreeKind::None},
      {"text that is no mbox", [](const fs::path& d) { Put(d / "notes.txt", "hello\n"); },
       MailTreeKind::None},
      {"folder named like an eml", [](const fs::path& d) { fs::create_directories(d / "x.eml"); }, MailTreeKind::None},
      // Links are never followed, to files or folders.
      {"linked eml and folder",
       [](const fs::path& d) {
         Put(d.parent_path() / "outside" / "m.eml", "Subject: x\n\nb\n");
         fs::create_directory_symlink(d.parent_path() / "outside", d / "linked");
         fs::create_symlink(d.parent_path() / "outside" / "m.eml", d / "l.eml");
       },
       MailTreeKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    c.make(root);
    EXPECT_EQ(ProbeMailTree(root.string()), c.want);
  }
  EXPECT_EQ(ProbeMailTree("/nonexistent/corvane-probe"), MailTreeKind::None);
}

// A folder larger than any cap a walk might have still shows every kind of file it holds:
// the contacts below 100,001 mail files are found. The files are made in memory-backed
// /dev/shm where there is one, which keeps the test to a few seconds.
TEST(MailTreeProbe, WholeTreeWhateverItsSize) {
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  cvtest::TempDir dir;
  const fs::path root = shm ? fs::path("/dev/shm") / ("cv-probe-" + std::to_string(::getpid())) : dir / "root";
  fs::create_directories(root / "contacts");
  for (int i = 0; i <= 100000; ++i) {
    const std::string name = root.string() + "/" + std::to_string(i) + ".eml";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Put(root / "contacts" / "a.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n");
  Put(root / "contacts" / "c.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  const FileTreeProbe probe = ProbeFileTree(root.string());
  fs::remove_all(root, ec);
  EXPECT_EQ(probe.mail, MailTreeKind::EML);
  EXPECT_TRUE(probe.contacts);
  EXPECT_TRUE(probe.calendars);
}

// A tree of ".eml" files that also holds mbox files says so, wherever they lie: the front
// reads both kinds.
TEST(MailTreeProbe, MboxFilesBesideEmlFiles) {
  const std::string mbox = "From a@b Thu Jan  1 00:00:00 2015\nSubject: s\n\nx\n";
  cvtest::TempDir dir;
  const fs::path root = dir / "root";
  Put(root / "notes" / "saved.eml", "Subject: x\n\nb\n");
  Put(root / "Inbox.mbox", mbox);
  Put(root / "deep" / "down" / "Work.mbox", mbox);
  FileTreeProbe probe = ProbeFileTree(root.string());
  EXPECT_EQ(probe.mail, MailTreeKind::EML);
  EXPECT_TRUE(probe.mboxFiles);
  fs::remove(root / "Inbox.mbox");
  fs::remove_all(root / "deep");
  probe = ProbeFileTree(root.string());
  EXPECT_EQ(probe.mail, MailTreeKind::EML);
  EXPECT_FALSE(probe.mboxFiles);
}

// The one listing a source walk makes of a directory says what std::filesystem says of it: the
// same entries in the same order under the same paths (a root given with or without its trailing
// "/"), and the same answers to "link?", "folder?" and "regular file?" (links followed, a
// dangling one neither), without "." and "..".
TEST(DirectoryListing, SaysWhatTheFileSystemLibrarySays) {
  cvtest::TempDir dir;
  const fs::path root = dir / "root";
  Put(root / "m.eml", "Subject: x\n\nb\n");
  Put(root / ".hidden" / "h.eml", "Subject: x\n\nb\n");
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directory_symlink(root / "sub", root / "to-folder");
  fs::create_symlink(root / "m.eml", root / "to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  for (const std::string& given : {root.string(), root.string() + "/"}) {
    SCOPED_TRACE(given);
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(given);
    ASSERT_TRUE(listing->opened);
    EXPECT_FALSE(listing->error);
    std::vector<std::string> want;
    for (const fs::directory_entry& e : fs::directory_iterator(given)) {
      want.push_back(e.path().string());
      const auto at = std::find_if(listing->entries.begin(), listing->entries.end(),
                                   [&](const ListedEntry& l) { return l.path == e.path().string(); });
      ASSERT_NE(at, listing->entries.end()) << e.path();
      EXPECT_EQ(at->Name(), e.path().filename().string());
      std::error_code a, b;
      EXPECT_EQ(at->IsLink(a), e.is_symlink(b)) << e.path();
      EXPECT_EQ(at->IsFolder(a), e.is_directory(b)) << e.path();
      EXPECT_EQ(bool(a), bool(b)) << e.path();
      EXPECT_EQ(at->IsRegularFile(a), e.is_regular_file(b)) << e.path();
      EXPECT_EQ(bool(a), bool(b)) << e.path();
    }
    std::vector<std::string> got;
    for (const ListedEntry& l : listing->entries) got.push_back(l.path);
    EXPECT_EQ(got, want);
  }
  const std::shared_ptr<const DirectoryListing> missing = ListDirectory((root / "absent").string());
  EXPECT_FALSE(missing->opened);
  EXPECT_TRUE(missing->error == std::errc::no_such_file_or_directory);
  EXPECT_TRUE(missing->entries.empty());
  const std::shared_ptr<const DirectoryListing> file = ListDirectory((root / "m.eml").string());
  EXPECT_FALSE(file->opened);
  EXPECT_TRUE(file->error == std::errc::not_a_directory);
}

// A directory whose entries take many reads of the kernel's listing is listed whole, each entry
// once, with its type; as is an empty one.
TEST(DirectoryListing, ADirectoryOfManyReadsIsListedWhole) {
  cvtest::TempDir dir;
  const fs::path root = dir / "many";
  fs::create_directories(root);
  std::set<std::string> want;
  // About 200 KB of records: several reads of 32 KiB.
  for (int i = 0; i < 2500; ++i) {
    const std::string name = std::string(60, 'n') + std::to_string(i) + (i % 500 == 0 ? "" : ".eml");
    if (i % 500 == 0) fs::create_directory(root / name);
    else Put(root / name, "x");
    want.insert(name);
  }
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(root.string());
  ASSERT_TRUE(listing->opened);
  EXPECT_FALSE(listing->error);
  std::set<std::string> got;
  size_t folders = 0;
  for (const ListedEntry& e : listing->entries) {
    got.insert(e.Name());
    std::error_code ec;
    if (e.IsFolder(ec)) ++folders;
    EXPECT_EQ(e.path, (root / e.Name()).string());
  }
  EXPECT_EQ(listing->entries.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(folders, 5u);
  fs::create_directory(dir / "empty");
  const std::shared_ptr<const DirectoryListing> empty = ListDirectory((dir / "empty").string());
  EXPECT_TRUE(empty->opened);
  EXPECT_FALSE(empty->error);
  EXPECT_TRUE(empty->entries.empty());
}

// The listings an opening lends a store serve its load: a directory listed while the source was
// looked at is not listed again (what changed on disk since is not seen). Once the store is open
// it has let them go, and a count lists the folder anew.
TEST(DirectoryListing, AStoreLoadsFromTheListingsItsOpeningLentThenLetsThemGo) {
  cvtest::TempDir dir;
  const fs::path root = dir / "root";
  Put(root / "box" / "a.eml", "Subject: x\n\nb\n");
  const auto listings = std::make_shared<SourceListings>();
  ASSERT_EQ(ProbeFileTree(root.string(), listings.get()).mail, MailTreeKind::EML);
  const auto openBox = [&](std::shared_ptr<EMLAssetStore>& store) -> std::shared_ptr<IAssetFolder> {
    store = std::make_shared<EMLAssetStore>(root.string(), L"", 0, ":memory:");
    store->LendSourceListings(listings);
    if (cvformatstest::OpenStore(store, false) != 0) return nullptr;
    for (const auto& child : store->GetRootFolder(kFolderTypeRoot)->GetSubFolders())
      if (child->GetDisplayName() == L"box") return child;
    return nullptr;
  };
  Put(root / "box" / "b.eml", "Subject: x\n\nb\n");
  std::shared_ptr<EMLAssetStore> store;
  const std::shared_ptr<IAssetFolder> box = openBox(store);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->GetItemCount(), 1);
  std::dynamic_pointer_cast<IAssetFolderMutable>(box)->UpdateItemCount();
  EXPECT_EQ(box->GetItemCount(), 2);
  // Another store of the same opening loads from the same listings.
  std::shared_ptr<EMLAssetStore> second;
  const std::shared_ptr<IAssetFolder> again = openBox(second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetItemCount(), 1);
}

// The extension rule the stores and the probe share: the last component's extension as the file
// system library reads it, in any case; a name that is all extension has none.
TEST(HasExtensionIgnoringCase, ReadsTheLastComponentAsThePathLibraryDoes) {
  const char* const paths[] = {
      "a.eml", "A.EML", "dir/x.Eml", "dir/x.eml/", "dir/x.eml//", ".eml", "dir/.eml", "..eml", "x..eml",
      "x.eml.txt", "x.emlx", "x.em", "eml", "", "/", "//", ".", "..", "dir/.", "dir/..", "...", "a/.e",
      "x.eml/y", "dir.eml/", "/x.mbox", "x.MBOX/", "x.", ".x", "a b.eml",
  };
  for (const char* path : paths) {
    for (const char* extension : {".eml", ".mbox", ".", ".e"}) {
      const std::string stripped = StripTrailingSlashes(path);
      const bool want = EqualsIgnoreCase(fs::path(stripped).extension().string(), extension);
      EXPECT_EQ(HasExtensionIgnoringCase(path, extension), want) << '"' << path << "\" " << extension;
    }
  }
}
