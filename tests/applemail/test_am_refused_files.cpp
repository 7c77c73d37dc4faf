// Message files the Envelope Index names that are there but cannot be read: each is named in
// the export log with its path and the real reason, and a message Apple Mail never finished
// downloading keeps the words that say so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "AppleMailDBTestSupport.h"

using namespace amdbtest;
namespace fs = std::filesystem;

namespace {

constexpr int kFull = 0;

// Runs `check` in a child without root's privileges when the tests run as root; its answer.
template <class Check>
bool RunUnprivileged(Check&& check) {
  if (geteuid() != 0) return check();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Emlx(const std::string& subject) {
  const std::string mime = "From: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject +
                           "@corvane.test>\n\nBody.\n";
  return std::to_string(mime.size()) + "\n" + mime;
}

// Everything below `top` readable (and folders enterable) by every user.
void OpenToAll(const fs::path& top) {
  fs::permissions(top, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(),
                    entry.is_directory() ? fs::perms::all
                                         : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  }
}

}  // namespace

TEST(RefusedMessageFiles, LogNamesEachPathAndItsReason) {
  GeneratedCase lib("db_v7");
  AccountsFolderScope accounts(lib.Accounts());
  // A mailbox of our own: its messages are the cases below, by number.
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "INSERT INTO mailboxes (url) VALUES ('local://Mailboxes/Refused');"
             "INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) SELECT 9000 + n, "
             "'refused-' || n || '@corvane.test', (SELECT ROWID FROM mailboxes WHERE url = "
             "'local://Mailboxes/Refused'), 1704103200, 1704103200 FROM (SELECT 1 AS n UNION SELECT 2 UNION SELECT 3 "
             "UNION SELECT 4 UNION SELECT 5);");
  fs::create_directories(lib.Path("V7/Mailboxes/Refused.mbox"));
  auto store = MakeStore(lib);
  ASSERT_EQ(OpenStore(store), 0);
  std::shared_ptr<AppleMailAssetFolderSQLITE> box;
  for (int64_t rowId = 1; rowId < 100 && !box; ++rowId) {
    auto candidate = Mailbox(store, rowId);
    if (candidate && candidate->GetDisplayName(true) == L"Refused") box = candidate;
  }
  ASSERT_TRUE(box);
  auto stem = [&](int n) { return box->PlanMessageFile(9000 + n).stem; };
  ASSERT_FALSE(stem(1).empty());
  const fs::path outside = lib.Temp() / "outside.emlx";
  cvtest::WriteFileBytes(outside, Emlx("outside"));
  fs::create_directories(fs::path(stem(1)).parent_path());
  cvtest::WriteFileBytes(stem(1) + ".emlx", Emlx("readable"));
  ASSERT_EQ(mkfifo((stem(2) + ".emlx").c_str(), 0644), 0);
  fs::create_symlink(outside, stem(3) + ".emlx");
  cvtest::WriteFileBytes(stem(4) + ".emlx", Emlx("unreadable"));
  const fs::path partial = cvtest::SharedFixturesDir() / "emlx/Messages/114892.partial.emlx";
  const bool havePartial = !cvtest::SharedFixturesDir().empty() && fs::exists(partial);
  if (havePartial) fs::copy_file(partial, stem(5) + ".partial.emlx");
  OpenToAll(lib.Temp());
  fs::permissions(stem(4) + ".emlx", fs::perms::none);

  struct Want {
    int number;
    std::string head;  // the warning's words before the path
    std::string path;
  };
  const std::string refused = "The message file of following email cannot be read (";
  const std::string written = "); only the database's details are written: ";
  std::vector<Want> wants = {
      {2, refused + "not a regular file" + written, stem(2) + ".emlx"},
      {3, refused + "outside the library" + written, stem(3) + ".emlx"},
      {4, refused + "Permission denied" + written, stem(4) + ".emlx"},
  };
  if (havePartial)
    wants.push_back({5, "Apple Mail has not downloaded email content or attachments for following email: ",
                     stem(5) + ".partial.emlx"});

  // As an ordinary user, for whom the unreadable file is unreadable; the child's findings go
  // to a file the parent reads.
  const fs::path findings = lib.Temp() / "findings.txt";
  EXPECT_TRUE(RunUnprivileged([&] {
    auto logger = std::make_shared<RecordingLogger>();
    const Walk walk = WalkFolder(box, kFull, logger);
    std::string log;
    for (const std::wstring& entry : logger->entries) log += CorvaneStringUtilities::WStringToUTF8(entry) + "\n";
    std::FILE* out = std::fopen(findings.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "%zu items\n%s", walk.items.size(), log.c_str());
    for (const WalkedItem& item : walk.items)
      std::fprintf(out, "reason: %s\n", CorvaneStringUtilities::WStringToUTF8(item.reason).c_str());
    std::fclose(out);
    return true;
  }));
  fs::permissions(stem(4) + ".emlx", fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = cvtest::ReadFileBytes(findings);
  EXPECT_EQ(log.rfind(havePartial ? "5 items\n" : "4 items\n", 0), 0u) << log;
  for (const Want& want : wants) {
    SCOPED_TRACE(want.number);
    EXPECT_NE(log.find(want.head + "\n" + want.path + "\n"), std::string::npos) << log;
  }
  // Each refused message carries the same reason for the report: its whole body is missing,
  // not "part of it".
  for (const char* why : {"not a regular file", "outside the library", "Permission denied"})
    EXPECT_NE(log.find(std::string("reason: Its message file cannot be read: ") + why +
                       "; only the database's details are written\n"),
              std::string::npos)
        << log;
  // No refused file is passed off as a partial message that is not there.
  for (int n : {2, 3, 4}) EXPECT_EQ(log.find(stem(n) + ".partial.emlx"), std::string::npos) << log;
  EXPECT_EQ(log.find(stem(1)), std::string::npos) << "the readable message was warned: " << log;
  if (!havePartial) GTEST_SKIP() << "the shared fixtures are absent: the partial message was not checked";
}
