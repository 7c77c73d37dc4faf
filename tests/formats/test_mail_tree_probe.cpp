// The probe that tells an EML tree from a tree of mbox files for the fronts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "TestSupport.h"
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
