#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "CoreTestHelpers.h"
#include "TestSupport.h"
#include "core/runtime/Logger.h"
#include "core/runtime/UUID.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::UTF8ToWString;
namespace fs = std::filesystem;

namespace {
const std::string kBOM = "\xEF\xBB\xBF";

std::shared_ptr<CorvaneLogger> MakeLogger(const fs::path& p, bool timestamps = false, int64_t limit = 0) {
  return std::make_shared<CorvaneLogger>(p.string(), timestamps, limit);
}

// '#' a decimal digit, '%' a lower-case hex digit; every other character stands for itself.
bool MatchesShape(const std::string& s, const std::string& shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], k = shape[i];
    bool ok = k == '#' ? (c >= '0' && c <= '9') : k == '%' ? std::string("0123456789abcdef").find(c) != std::string::npos : c == k;
    if (!ok) return false;
  }
  return true;
}

// A log file that begins where an earlier one was `lost` ("removed", "replaced"): the byte-order
// mark, the line that says so with the time, then `rest`.
bool IsContinuation(const std::string& file, const std::string& lost, const std::string& rest) {
  const std::string head = kBOM + "WARNING : This log continues one that was " + lost + " during the run, at ";
  const std::string tail = ": the entries before this line are not in this file.\r\n" + rest;
  if (file.size() < head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
      file.compare(file.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // "%F %r" of the local time between them.
  return MatchesShape(file.substr(head.size(), file.size() - head.size() - tail.size()), "####-##-## ##:##:## AM") ||
         MatchesShape(file.substr(head.size(), file.size() - head.size() - tail.size()), "####-##-## ##:##:## PM");
}

size_t EntriesInFolder(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Lines of "n" repeated, CR LF ended, making exactly `size` bytes after the byte-order mark.
std::string FilledLog(size_t size) {
  std::string s = kBOM;
  for (int i = 0; s.size() < size; ++i) s += "entry " + std::to_string(i) + " some text\r\n";
  s.resize(size - 2);
  return s + "\r\n";
}
}  // namespace

TEST(CorvaneLogger, NewLogIsJustTheByteOrderMark) {
  cvtest::TempDir dir;
  auto log = MakeLogger(dir / "Detailed Log Report.txt");
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Detailed Log Report.txt"), kBOM);
  EXPECT_EQ(log->GetLogFilePath(), (dir / "Detailed Log Report.txt").string());
}

TEST(CorvaneLogger, ExistingLogsKeepTheirBytesBehindOneByteOrderMark) {
  cvtest::TempDir dir;
  struct Case {
    std::string before, after;
  } cases[] = {
      {kBOM + "old\r\n", kBOM + "old\r\n"},
      {"old line\r\nsecond", kBOM + "old line\r\nsecond"},
      {"", kBOM},
      {"\xEF\xBB", kBOM + "\xEF\xBB"},
  };
  for (const auto& c : cases) {
    fs::path p = dir / "log.txt";
    cvtest::WriteFileBytes(p, c.before);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    MakeLogger(p);
    EXPECT_EQ(cvtest::ReadFileBytes(p), c.after);
    // Rewritten beside the log and renamed over it: no copy left over, the mode kept.
    EXPECT_EQ(EntriesInFolder(dir.path()), 1u);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(p);
  }
}

TEST(CorvaneLogger, EntriesAreUtf8LinesEndingInCrLf) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  log->Log(L"abc", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "abc\r\n");
  log->Log(L"", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "abc\r\n\r\n");
  log->Log(L"memory only", true, false);
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "abc\r\n\r\n");
  log->Log(L"\u00e9\u20ac\U0001F600", true, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "abc\r\n\r\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n");
  EXPECT_EQ(log->BriefReport(), L"memory only\r\n\u00e9\u20ac\U0001F600\r\n");
  // A code point that UTF-8 cannot hold is replaced, not written as broken bytes.
  size_t before = cvtest::ReadFileBytes(p).size();
  log->Log(std::wstring(1, static_cast<wchar_t>(0xD800)), false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p).substr(before), "\xEF\xBF\xBD\r\n");
}

// The brief report reads as the lines logged to the file, and is handed out once: every
// value a wide character can take, a code point UTF-8 cannot hold replaced as in the file, the
// control characters escaped as before.
TEST(CorvaneLogger, BriefReportReadsAsTheLogsLinesAndIsHandedOutOnce) {
  cvtest::TempDir dir;
  auto log = MakeLogger(dir / "log.txt");
  std::wstring odd;
  for (const uint32_t v : {0x1u, 0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0xD800u, 0xDFFFu, 0xFFFDu, 0x10FFFFu, 0x110000u,
                           0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
    odd += static_cast<wchar_t>(v);
  const std::wstring texts[] = {L"", L"plain", L"\u00e9\u20ac\U0001F600 \u4e2d\u6587", odd, std::wstring(70, L'\u25A0'),
                                std::wstring(70000, L'\u4e2d'), L"after a long one"};
  for (const std::wstring& text : texts) log->Log(text, true, true);
  const std::wstring expected = UTF8ToWString(cvtest::ReadFileBytes(dir / "log.txt").substr(kBOM.size()));
  EXPECT_EQ(expected.substr(0, 9), L"\r\nplain\r\n");
  EXPECT_EQ(std::count(expected.begin(), expected.end(), L'\uFFFD'), 7);  // surrogates, past U+10FFFF
  EXPECT_EQ(log->BriefReport(), expected);
  EXPECT_EQ(log->BriefReport(), expected);  // reading it keeps it
  EXPECT_EQ(log->TakeBriefReport(), expected);
  EXPECT_EQ(log->BriefReport(), L"");
}

// What a run of thousands of folders keeps of its report: about a byte per character of ASCII
// text, not the four of a wide string, and nothing once it is handed out.
TEST(CorvaneLogger, BriefReportKeepsAboutAByteForEachAsciiCharacter) {
  cvtest::TempDir dir;
  auto log = MakeLogger(dir / "log.txt");
  size_t characters = 0;
  for (int folder = 0; folder < 2000; ++folder) {
    const std::wstring lines[] = {std::wstring(70, L'='), L"Begin processing Folder: /account/Box" + std::to_wstring(folder) + L"/",
                                  L"Processed Item Count: 20", L""};
    for (const std::wstring& line : lines) {
      log->Log(line, true, false);
      characters += line.size() + 2;
    }
  }
  EXPECT_EQ(log->BriefReport().size(), characters);
  EXPECT_GE(log->BriefReportCapacity(), characters);
  EXPECT_LE(log->BriefReportCapacity(), characters * 2);
  EXPECT_EQ(log->TakeBriefReport().size(), characters);
  EXPECT_LE(log->BriefReportCapacity(), sizeof(std::string));
}

TEST(CorvaneLogger, ControlCharactersOfEntriesAreEscapedTheirLinesKept) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  log->Log(L"From : \x1b]0;t\x07\r\nSubject : \x1b[2J\x7f\u009b\tx\rover", true, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p),
            kBOM + "From : \\x1b]0;t\\x07\r\nSubject : \\x1b[2J\\x7f\\u009b\tx\\rover\r\n");
  EXPECT_EQ(log->BriefReport(), L"From : \\x1b]0;t\\x07\r\nSubject : \\x1b[2J\\x7f\\u009b\tx\\rover\r\n");
}

// One line ending in the whole log: an entry whose own lines end in LF alone (a message's
// header block, an exception's text) gets CRLF as the lines between entries have; bidirectional
// controls are escaped as control characters are.
TEST(CorvaneLogger, EveryLineOfAnEntryEndsInCrLf) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  const struct {
    std::wstring entry;
    std::string line;
  } cases[] = {
      {L"one\ntwo\r\nthree\n", "one\r\ntwo\r\nthree\r\n\r\n"},
      {L"\n\nlast", "\r\n\r\nlast\r\n"},
      {L"lone\rCR\n", "lone\\rCR\r\n\r\n"},
      {L"Folder: \u202egpj.exe\u2066x\u2069", "Folder: \\u202egpj.exe\\u2066x\\u2069\r\n"},
      {L"\r\n\n\r\n\n", "\r\n\r\n\r\n\r\n\r\n"},
      {L"\u00e9\n\u20ac\r\n\U0001F600\n", "\xc3\xa9\r\n\xe2\x82\xac\r\n\xf0\x9f\x98\x80\r\n\r\n"},
      {L"a\n\x01\nb\n\n", "a\r\n\\x01\r\nb\r\n\r\n\r\n"},
  };
  std::string expected = kBOM;
  for (const auto& c : cases) {
    log->Log(c.entry, true, true);
    expected += c.line;
  }
  EXPECT_EQ(cvtest::ReadFileBytes(p), expected);
  EXPECT_EQ(log->BriefReport(), UTF8ToWString(expected.substr(kBOM.size())));
}

TEST(CorvaneLogger, TimeStampsAreTheSameInFileAndReportInTheCLocaleFormat) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p, true);
  log->Log(L"entry", true, true);
  std::string file = cvtest::ReadFileBytes(p);
  ASSERT_EQ(file.substr(0, 3), kBOM);
  ASSERT_GT(file.size(), 3u + 23u);
  std::string stamp = file.substr(3, 23);
  // For example "2015-03-07 02:41:09 PM" and a TAB, whatever the user's locale.
  EXPECT_TRUE(MatchesShape(stamp, "####-##-## ##:##:## AM\t") || MatchesShape(stamp, "####-##-## ##:##:## PM\t")) << file;
  EXPECT_EQ(file.substr(26), "entry\r\n");
  EXPECT_EQ(log->BriefReport(), std::wstring(stamp.begin(), stamp.end()) + L"entry\r\n");
}

TEST(CorvaneLogger, TrimsOnlyAboveTwelveTenthsOfTheLimit) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  // 1,200 bytes: not above 1.2 x 1000, kept whole.
  std::string at = FilledLog(1200);
  cvtest::WriteFileBytes(p, at);
  MakeLogger(p, false, 1000)->Log(L"new", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), at + "new\r\n");

  // 1,201 bytes: the whole lines that start within the last 1,000 bytes stay.
  std::string over = FilledLog(1201);
  cvtest::WriteFileBytes(p, over);
  MakeLogger(p, false, 1000)->Log(L"new", false, true);
  size_t cut = over.find('\n', over.size() - 1000) + 1;
  std::string expected = kBOM + over.substr(cut) + "new\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(p), expected);
  EXPECT_LT(expected.size() - kBOM.size() - 5, 1000u);
  EXPECT_EQ(EntriesInFolder(dir.path()), 1u);

  // No line feed in the last L bytes: only the mark stays, then the new entry.
  cvtest::WriteFileBytes(p, kBOM + "x\n" + std::string(1300, 'y'));
  MakeLogger(p, false, 1000)->Log(L"new", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "new\r\n");
}

// Entries logged together read exactly as the same entries logged one by one with their own
// flags, in the file and in the brief report; a log over its limit is trimmed before them.
TEST(CorvaneLogger, EntriesLoggedTogetherMatchEntriesLoggedOneByOne) {
  struct Case {
    const char* name;
    std::vector<LogEntry> entries;
  };
  const Case cases[] = {
      {"mixed", {{L"======", true}, {L"Begin processing Folder: /A/", true}, {L"======", false}}},
      {"file only", {{L"-----"}, {L"Saved As: /out/x.pst/A/"}}},
      {"report lines and blank ones", {{L"", true}, {L"Processed Item Count: 2", true}, {L"", true}}},
      {"control characters escaped", {{L"Subject : \x1b[2J"}, {L"Folder: a\u0007b", true}}},
      {"one", {{L"\u00e9\u20ac\U0001F600", true}}},
  };
  for (const Case& c : cases) {
    for (size_t start : {size_t{0}, size_t{1201}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(start));
      cvtest::TempDir dir;
      const fs::path one = dir / "one.txt", together = dir / "together.txt";
      if (start > 0) {
        cvtest::WriteFileBytes(one, FilledLog(start));
        cvtest::WriteFileBytes(together, FilledLog(start));
      }
      auto a = MakeLogger(one, false, 1000), b = MakeLogger(together, false, 1000);
      a->Log(L"before", true, true);
      b->Log(L"before", true, true);
      for (const LogEntry& e : c.entries) a->Log(e.text, e.toMemory, true);
      b->LogEntries(c.entries.data(), c.entries.size());
      a->Log(L"after", false, true);
      b->Log(L"after", false, true);
      EXPECT_EQ(cvtest::ReadFileBytes(together), cvtest::ReadFileBytes(one));
      EXPECT_EQ(b->BriefReport(), a->BriefReport());
      EXPECT_LE(cvtest::ReadFileBytes(together).size(), 1200u + 200u);  // trimmed before the entries
    }
  }
  // Growing past the limit while entries are added trims as before.
  cvtest::TempDir dir;
  const fs::path one = dir / "one.txt", together = dir / "together.txt";
  auto a = MakeLogger(one, false, 1000), b = MakeLogger(together, false, 1000);
  const LogEntry entry{L"more entries to pass the limit"};
  for (int i = 0; i < 80; ++i) {
    a->Log(entry.text, false, true);
    b->LogEntries(&entry, 1);
  }
  EXPECT_EQ(cvtest::ReadFileBytes(together), cvtest::ReadFileBytes(one));
  EXPECT_LE(cvtest::ReadFileBytes(together).size(), 1200u + 40u);  // trimmed before an entry, not after
  // A log removed between batches comes back well formed with the next one, which follows the
  // line that says what it continues.
  auto log = MakeLogger(dir / "log.txt");
  const LogEntry entries[] = {{L"a"}, {L"b", true}};
  log->LogEntries(entries, 2);
  fs::remove(dir / "log.txt");
  log->LogEntries(entries, 2);
  const std::string back = cvtest::ReadFileBytes(dir / "log.txt");
  EXPECT_TRUE(IsContinuation(back, "removed", "a\r\nb\r\n")) << back;
  EXPECT_EQ(log->BriefReport(), L"b\r\nb\r\n");
}

TEST(CorvaneLogger, NoLimitMeansNoTrimming) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    std::string big = FilledLog(5000);
    cvtest::WriteFileBytes(p, big);
    MakeLogger(p, false, limit)->Log(L"z", false, true);
    EXPECT_EQ(cvtest::ReadFileBytes(p), big + "z\r\n");
  }
}

TEST(CorvaneLogger, TailHoldsTheLastWholeLines) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  EXPECT_EQ(log->GetLogTail(100), L"");
  log->Log(L"first", false, true);
  log->Log(L"second", false, true);
  log->Log(L"th\u00efrd", false, true);
  uint64_t size = fs::file_size(p);
  EXPECT_EQ(log->GetLogTail(0), L"");
  // A tail that covers the whole file keeps the first entry.
  EXPECT_EQ(log->GetLogTail(size), L"first\r\nsecond\r\nth\u00efrd\r\n");
  EXPECT_EQ(log->GetLogTail(size + 100), L"first\r\nsecond\r\nth\u00efrd\r\n");
  EXPECT_EQ(log->GetLogTail(10), L"th\u00efrd\r\n");
  EXPECT_EQ(log->GetLogTail(size - 1), L"second\r\nth\u00efrd\r\n");
  fs::remove(p);
  EXPECT_EQ(log->GetLogTail(100), L"");
  // A log removed during the run comes back well formed, saying what it continues.
  log->Log(L"again", false, true);
  const std::string back = cvtest::ReadFileBytes(p);
  EXPECT_TRUE(IsContinuation(back, "removed", "again\r\n")) << back;
}

TEST(CorvaneLogger, EntriesFollowTheLogPathWhenTheFileIsReplaced) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  log->Log(L"one", false, true);
  EXPECT_EQ(log->GetWriteFailure(), "");
  // Moved away during the run: the old file keeps what it had, the path gets a new log that
  // says what it continues, and the log no longer counts as written whole.
  fs::rename(p, dir / "moved.txt");
  log->Log(L"two", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "moved.txt"), kBOM + "one\r\n");
  const std::string renewed = cvtest::ReadFileBytes(p);
  EXPECT_TRUE(IsContinuation(renewed, "removed", "two\r\n")) << renewed;
  EXPECT_EQ(log->GetWriteFailure(),
            p.string() + ": the log was removed during the run; the file there holds only what came after");
  // Replaced by another file: entries go on at its end, after the same line.
  cvtest::WriteFileBytes(dir / "other.txt", kBOM + "other\r\n");
  fs::rename(dir / "other.txt", p);
  log->Log(L"three", false, true);
  const std::string replaced = cvtest::ReadFileBytes(p);
  ASSERT_EQ(replaced.compare(0, kBOM.size() + 7, kBOM + "other\r\n"), 0) << replaced;
  EXPECT_TRUE(IsContinuation(kBOM + replaced.substr(kBOM.size() + 7), "replaced", "three\r\n")) << replaced;
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "moved.txt"), kBOM + "one\r\n");
  // The first failure is the one remembered; entries logged on find the path unchanged.
  log->Log(L"four", false, true);
  EXPECT_EQ(cvtest::ReadFileBytes(p), replaced + "four\r\n");
  EXPECT_NE(log->GetWriteFailure().find("removed"), std::string::npos);
}

TEST(CorvaneLogger, EntriesSurviveAProcessThatIsKilled) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed with the logger still open: nothing may wait in a buffer.
    CorvaneLogger log(p.string(), false, 0);
    log.Log(L"first", false, true);
    log.Log(L"second", false, true);
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(cvtest::ReadFileBytes(p), kBOM + "first\r\nsecond\r\n");
}

TEST(CorvaneLogger, CompressedCopyDecompressesToTheLog) {
  if (!cvtest::HaveProgram("zstd")) GTEST_SKIP() << "zstd command not installed";
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p);
  for (int i = 0; i < 2000; ++i) log->Log(L"folder " + std::to_wstring(i) + L": 12 items written", false, true);
  auto compressed = log->GetCompressedLog();
  ASSERT_TRUE(compressed);
  auto lock = MakeDataLock(compressed);
  auto seekable = std::dynamic_pointer_cast<CVDataSeekable>(compressed);
  ASSERT_TRUE(seekable);
  EXPECT_EQ(seekable->Seek(0, 1), static_cast<int64_t>(compressed->GetSize()));  // left at its end
  seekable->Seek(0, 0);
  std::string frame(compressed->GetSize(), '\0');
  ASSERT_EQ(compressed->Read(frame.data(), frame.size()), frame.size());
  cvtest::WriteFileBytes(dir / "copy.zst", frame);
  auto r = cvtest::RunCommand("zstd -q -dc " + cvtest::ShellQuote((dir / "copy.zst").string()));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, cvtest::ReadFileBytes(p));
}

TEST(CorvaneLogger, UnwritableLogStillFillsTheBriefReport) {
  cvtest::TempDir dir;
  auto log = MakeLogger(dir / "no such folder" / "log.txt");
  log->Log(L"kept", true, true);
  EXPECT_EQ(log->BriefReport(), L"kept\r\n");
  EXPECT_EQ(log->GetLogTail(100), L"");
  cvcoretest::CaptureErrors errors;
  EXPECT_FALSE(log->GetCompressedLog());  // a missing log is not compressed as if empty
  EXPECT_NE(errors.Text().find("ERROR: "), std::string::npos);
}

// A log path that is a link (to a file, or to nowhere) or a FIFO from the start: nothing is
// written through it or created where it points, nothing waits on it (reading it for the tail
// or the compressed copy neither), and the failure is named.
TEST(CorvaneLogger, ALogPathThatIsNoRegularFileIsNeverWrittenThroughNorWaitedOn) {
  struct Case {
    const char* what;
    const char* reason;
  };
  for (const Case& c : {Case{"link to a file", "it is a symbolic link, not the log"},
                        Case{"link to nowhere", "it is a symbolic link, not the log"},
                        Case{"FIFO", "it is not a regular file"}}) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    const fs::path p = dir / "log.txt";
    const fs::path target = dir / "target.txt";
    const std::string what = c.what;
    if (what == "link to a file") cvtest::WriteFileBytes(target, "other\n");
    if (what == "FIFO")
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    else
      fs::create_symlink(target, p);
    auto log = MakeLogger(p);
    log->Log(L"entry", true, true);
    EXPECT_EQ(log->BriefReport(), L"entry\r\n");
    EXPECT_EQ(log->GetWriteFailure(), p.string() + ": " + c.reason);
    if (what == "link to a file")
      EXPECT_EQ(cvtest::ReadFileBytes(target), "other\n");
    else
      EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(log->GetLogTail(100), L"");
    cvcoretest::CaptureErrors errors;
    EXPECT_FALSE(log->GetCompressedLog());
  }
}

TEST(CorvaneLogger, AWriteTheSystemRefusesIsRememberedWithItsReason) {
  cvtest::TempDir dir;
  // A log that cannot be opened, and one cut at a file size limit (in a child, SIGXFSZ ignored
  // as a run under `ulimit -f` meets it): each remembers the first refusal with its reason.
  auto missing = MakeLogger(dir / "no such folder" / "log.txt");
  EXPECT_EQ(missing->GetWriteFailure(), "");
  missing->Log(L"to memory only", true, false);
  EXPECT_EQ(missing->GetWriteFailure(), "") << "nothing was meant for the file";
  missing->Log(L"kept", true, true);
  EXPECT_EQ(missing->GetWriteFailure(), (dir / "no such folder" / "log.txt").string() + ": No such file or directory");

  const fs::path p = dir / "limited.txt";
  const fs::path answer = dir / "answer.txt";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    CorvaneLogger log(p.string(), false, 0);
    const std::string before = log.GetWriteFailure();
    log.Log(L"fits", false, true);
    struct rlimit old {};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) ::_exit(3);
    struct rlimit low = old;
    low.rlim_cur = 40;
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(3);
    log.Log(L"this line goes past the limit of forty bytes", false, true);
    log.Log(L"and this one finds none left", false, true);
    const std::string after = log.GetWriteFailure();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::FILE* out = std::fopen(answer.c_str(), "w");
    if (!out) ::_exit(2);
    std::fprintf(out, "[%s][%s]", before.c_str(), after.c_str());
    ::_exit(std::fclose(out) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(cvtest::ReadFileBytes(answer), "[][" + p.string() + ": File too large]");
  EXPECT_EQ(fs::file_size(p), 40u);
}

TEST(CorvaneLogger, EntriesFromSeveralThreadsStayWhole) {
  cvtest::TempDir dir;
  fs::path p = dir / "log.txt";
  auto log = MakeLogger(p, false, 4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log->Log(L"thread " + std::to_wstring(t) + L" entry " + std::to_wstring(i), i % 10 == 0, true);
    });
  for (auto& th : threads) th.join();
  std::string file = cvtest::ReadFileBytes(p);
  ASSERT_EQ(file.substr(0, 3), kBOM);
  // Every line is one whole entry.
  for (size_t pos = 3; pos < file.size();) {
    size_t end = file.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = file.substr(pos, end - pos);
    EXPECT_TRUE(MatchesShape(line, "thread # entry #") || MatchesShape(line, "thread # entry ##")) << line;
    pos = end + 2;
  }
  EXPECT_LE(file.size(), 4000u * 12 / 10 + 100);
  const std::wstring brief = log->BriefReport();
  EXPECT_EQ(std::count(brief.begin(), brief.end(), L'\n'), 40);
}

TEST(GenerateUUIDString, RandomVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = GenerateUUIDString();
    ASSERT_TRUE(MatchesShape(u, "%%%%%%%%-%%%%-4%%%-%%%%-%%%%%%%%%%%%")) << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(DevDemoCommand, WritesCompressedFilesAndALogWithItsCompressedCopy) {
  fs::path tool = cvtest::BinaryDir() / "tools" / "corvane-dev";
  if (!fs::exists(tool) || !cvtest::HaveProgram("zstd")) GTEST_SKIP() << "corvane-dev or zstd missing";
  cvtest::TempDir dir;
  fs::create_directories(dir / "src" / "sub");
  cvtest::WriteFileBytes(dir / "src" / "a.cpp", "int a;\n");
  cvtest::WriteFileBytes(dir / "src" / "sub" / "b.h", cvcoretest::RandomBytes(9000, 3));
  auto q = [](const fs::path& p) { return cvtest::ShellQuote(p.string()); };
  auto r = cvtest::RunCommand(q(tool) + " demo --src " + q(dir / "src") + " " + q(dir / "out"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* name : {"a.cpp", "sub/b.h"}) {
    auto d = cvtest::RunCommand("zstd -q -dc " + q(dir / "out" / "sources" / (std::string(name) + ".zst")));
    EXPECT_EQ(d.output, cvtest::ReadFileBytes(dir / "src" / name)) << name;
  }
  fs::path log = dir / "out" / "Detailed Log Report.txt";
  std::string text = cvtest::ReadFileBytes(log);
  EXPECT_EQ(text.substr(0, 3), kBOM);
  EXPECT_NE(text.find("a.cpp: 7 -> "), std::string::npos);
  EXPECT_NE(text.find("sub/b.h: 9000 -> "), std::string::npos);
  EXPECT_EQ(cvtest::RunCommand("zstd -q -dc " + q(log.string() + ".zst")).output, text);
  // A second run overwrites nothing it did not write.
  std::string firstCopy = cvtest::ReadFileBytes(dir / "out" / "sources" / "a.cpp.zst");
  ASSERT_EQ(cvtest::RunCommand(q(tool) + " demo --src " + q(dir / "src") + " " + q(dir / "out")).exitCode, 0);
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "out" / "sources" / "a.cpp.zst"), firstCopy);
  EXPECT_TRUE(fs::exists(dir / "out" / "sources" / "a.cpp (2).zst"));
}
