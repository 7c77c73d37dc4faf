// Whole runs whose output fails under them, in every format, over a small three-folder EML
// source: the output removed during the run, a target that cannot be made (a file where a
// folder must go, a path past PATH_MAX, a folder made read-only). Nothing is counted as
// written that is not on disk, written and failed add up to the source's items, and the reason
// is said in the run's result and once in the brief report.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "core/text/AsciiCase.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "formats/EMLAssetStore.h"
#include "formats/FormatSupport.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/database.h"

namespace cvexporttest {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kItems = 9;  // three folders of three messages

// `suffix` lengthens each folder's name.
std::shared_ptr<EMLAssetStore> ThreeFolderSource(const fs::path& dir, const std::string& suffix) {
  for (const std::string& folder : {"Inbox" + suffix, "Work" + suffix, "Later" + suffix}) {
    fs::create_directories(dir / folder);
    for (int n = 1; n <= 3; ++n)
      cvtest::WriteFileBytes(dir / folder / (std::to_string(n) + ".eml"),
                             std::string("From: a@example.com\r\nSubject: ") + folder + " " + std::to_string(n) +
                                 "\r\nMessage-ID: <" + folder + std::to_string(n) + "@example.com>\r\n\r\nbody\r\n");
  }
  auto store = std::make_shared<EMLAssetStore>(dir.string(), L"", 0, ":memory:");
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  return store;
}

// Acts on the output once, when the run has done `afterItems` items (0: before the first).
class FaultPresenter : public RecordingPresenter {
 public:
  FaultPresenter(int64_t afterItems, std::function<void()> fault) : afterItems_(afterItems), fault_(std::move(fault)) {}
  void SetOverallTotal(uint64_t) override { Maybe(); }
  void Advance(uint64_t n) override {
    RecordingPresenter::Advance(n);
    ++done_;
    Maybe();
  }

 private:
  void Maybe() {
    if (fault_ && done_ == afterItems_) {
      fault_();
      fault_ = nullptr;
    }
  }
  int64_t afterItems_;
  int64_t done_ = 0;
  std::function<void()> fault_;
};

int64_t PSTMessages(const std::shared_ptr<cvpst::folder>& folder) {
  int64_t count = static_cast<int64_t>(folder->get_contents_table()->size());
  for (auto it = cvpst::subfolder_rows_begin(folder); it != cvpst::subfolder_rows_end(folder); ++it)
    count += PSTMessages(*it);
  return count;
}

// The messages on disk below `output`, whatever the format.
int64_t MessagesOnDisk(const fs::path& output) {
  int64_t count = 0;
  std::error_code ec;
  if (!fs::exists(output, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(output, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& p = it->path();
    if (p.extension() == ".eml") {
      ++count;
    } else if (p.extension() == ".pst") {
      count += PSTMessages(cvpst::open_root_folder(cvpst::open_database(p.string(), true)));
    } else if (p.extension() == ".mbox" || p.filename() == "mbox") {
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) count += line.rfind("From ", 0) == 0 ? 1 : 0;
    }
  }
  return count;
}

struct FaultCase {
  const char* name;
  ExportTargetFormat format;
  int64_t afterItems;
  // What is done to the output folder ("…/Apple Mail Export") then.
  std::function<void(const fs::path&)> fault;
  int64_t written;      // items counted as written (and on disk)
  const char* failure;  // words the run's output failure holds
  std::string suffix = "";  // of the source's folder names
};

void RunCase(const FaultCase& c, const fs::path& root, const fs::path& chosen) {
  auto source = ThreeFolderSource(root / "src", c.suffix);
  const fs::path output = chosen / "Apple Mail Export";
  ExportRunRequest request;
  request.folders = CollectExportFolders(source->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = c.format;
  request.chosenFolder = chosen.string();
  auto presenter = std::make_shared<FaultPresenter>(c.afterItems, [&] { c.fault(output); });
  request.presenter = presenter;
  request.cancel = presenter;
  cvtest::CapturedErrors quiet;
  const ExportRunOutcome outcome = RunExport(request);
  ASSERT_TRUE(outcome.started) << outcome.errorMessage;
  const ExportResult& r = outcome.result;
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, c.written);
  EXPECT_EQ(r.processedCount + r.failedCount, kItems);
  EXPECT_EQ(MessagesOnDisk(output), r.processedCount) << "items counted as written are on disk";
  const std::string failure = CorvaneStringUtilities::WStringToUTF8(r.outputFailure);
  EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  // Said in the brief report, at most once for each folder (the root too), never once per item.
  size_t said = 0;
  for (size_t at = outcome.briefReport.find(PathStringToWString(c.failure)); at != std::wstring::npos;
       at = outcome.briefReport.find(PathStringToWString(c.failure), at + 1))
    ++said;
  EXPECT_GE(said, 1u);
  EXPECT_LE(said, 4u) << CorvaneStringUtilities::WStringToUTF8(outcome.briefReport);
}

void RemoveAll(const fs::path& p) { fs::remove_all(p); }

const ExportTargetFormat kEveryFormat[] = {kTargetPST, kTargetMBOX, kTargetEML, kTargetMailboxArchive,
                                           kTargetArchivePackage};
const char* FormatName(ExportTargetFormat f) {
  switch (f) {
    case kTargetPST: return "PST";
    case kTargetMBOX: return "MBOX";
    case kTargetEML: return "EML";
    case kTargetMailboxArchive: return "mailbox archive";
    default: return ".rge";
  }
}

// The output folder removed part way (after the first item of the second folder): what was
// written before is gone and counted as failed, folders the run made are not made again.
TEST(OutputFaults, OutputRemovedDuringTheRun) {
  for (ExportTargetFormat format : kEveryFormat) {
    SCOPED_TRACE(FormatName(format));
    cvtest::TempDir dir;
    fs::create_directories(dir / "out");
    // PST: the file is gone; the others: folders that cannot be made, or files gone.
    RunCase({"removed", format, 4, RemoveAll, 0,
             format == kTargetPST   ? "was removed during the run"
             : format == kTargetEML ? "No such file or directory"
                                    : "this run made has disappeared"}, dir.path(),
            dir / "out");
  }
  // One folder's output removed: its items are counted as failed, the others stay written.
  const struct {
    ExportTargetFormat format;
    const char* removed;
  } parts[] = {{kTargetEML, "Mails/Inbox"}, {kTargetMBOX, "Mails/Inbox.mbox"}};
  for (const auto& part : parts) {
    SCOPED_TRACE(part.removed);
    cvtest::TempDir dir;
    fs::create_directories(dir / "out");
    RunCase({"one folder removed", part.format, 4, [&](const fs::path& out) { fs::remove_all(out / part.removed); },
             6, "removed during the run"},
            dir.path(), dir / "out");
  }
}

// Targets that cannot be made: each says why, once, and the run goes on where it can.
TEST(OutputFaults, TargetsThatCannotBeMade) {
  // A file where the mail folder must go, before the first item.
  for (ExportTargetFormat format : {kTargetMBOX, kTargetEML, kTargetMailboxArchive}) {
    SCOPED_TRACE(FormatName(format));
    cvtest::TempDir dir;
    fs::create_directories(dir / "out");
    RunCase({"a file where a folder must go", format, 0,
             [](const fs::path& out) { cvtest::WriteFileBytes(out / "Mails", "a file"); }, 0, "Not a directory"},
            dir.path(), dir / "out");
  }
  // A path past PATH_MAX: the output folder, its log and its files fit, its mail folders do
  // not. (A PST file's folders are inside the file.)
  for (ExportTargetFormat format : {kTargetMBOX, kTargetEML, kTargetMailboxArchive, kTargetArchivePackage}) {
    SCOPED_TRACE(FormatName(format));
    cvtest::TempDir dir;
    fs::path chosen = dir.path();
    while (chosen.string().size() < 4050 - 201) chosen /= std::string(200, 'd');
    chosen /= std::string(4050 - chosen.string().size() - 1, 'e');
    ASSERT_EQ(chosen.string().size(), 4050u);
    fs::create_directories(chosen);
    RunCase({"a path past PATH_MAX", format, 0, [](const fs::path&) {}, 0, "File name too long",
             " with a name long enough to pass the limit"},
            dir.path(), chosen);
  }
  // Where not even the log fits, the run does not start, and says why (no exception).
  cvtest::TempDir dir;
  fs::path chosen = dir.path();
  while (chosen.string().size() < 4060 - 201) chosen /= std::string(200, 'd');
  chosen /= std::string(4060 - chosen.string().size() - 1, 'e');
  fs::create_directories(chosen);
  ExportRunRequest request;
  request.chosenFolder = chosen.string();
  const ExportRunOutcome outcome = RunExport(request);
  EXPECT_FALSE(outcome.started);
  EXPECT_NE(outcome.errorMessage.find("Detailed Log Report.txt cannot be made: File name too long."), std::string::npos)
      << outcome.errorMessage;
}

// A folder made read-only during the run (for an ordinary user: root writes anyway): its later
// items fail, said once; the other folders are written.
TEST(OutputFaults, FolderMadeReadOnlyDuringTheRun) {
  const struct {
    ExportTargetFormat format;
    const char* folder;
  } cases[] = {{kTargetEML, "Mails/Later"}, {kTargetMBOX, "Mails"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatName(c.format));
    cvtest::TempDir dir;
    fs::create_directories(dir / "out");
    ::chmod(dir.path().c_str(), 0777);
    ::chmod((dir / "out").c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
      // The folders go Inbox, Later, Work. EML: Later's folder, after its first item: its two
      // later items fail, Work is written. MBOX: the mail folder, after Later's first item:
      // Work's mailbox cannot be made.
      RunCase({"read-only", c.format, 4, [&](const fs::path& out) { ::chmod((out / c.folder).c_str(), 0555); },
               c.format == kTargetEML ? 7 : 6, "Permission denied"},
              dir.path(), dir / "out");
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed in its process: " << status;
  }
}

// "Inbox", "INBOX" and "inbox" on an output that folds case (the hook makes every name lookup
// of the output compare without case): three folders, never one merged folder.
TEST(OutputFaults, NamesThatDifferOnlyInCaseStayApart) {
  for (ExportTargetFormat format : {kTargetMBOX, kTargetEML, kTargetMailboxArchive, kTargetArchivePackage}) {
    SCOPED_TRACE(FormatName(format));
    cvtest::TempDir dir;
    for (const char* folder : {"Inbox", "INBOX", "inbox"}) {
      fs::create_directories(dir / "src" / folder);
      for (int n = 1; n <= 2; ++n)
        cvtest::WriteFileBytes(dir / "src" / folder / (std::to_string(n) + ".eml"),
                               std::string("From: a@example.com\r\nSubject: ") + folder + "\r\n\r\nbody\r\n");
    }
    auto source = std::make_shared<EMLAssetStore>((dir / "src").string(), L"", 0, ":memory:");
    ASSERT_EQ(source->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    fs::create_directories(dir / "out");
    ExportRunRequest request;
    request.folders = CollectExportFolders(source->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = format;
    request.chosenFolder = (dir / "out").string();
    SetOutputFoldsCaseForTests(true);
    const ExportRunOutcome outcome = RunExport(request);
    SetOutputFoldsCaseForTests(false);
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.result.status, ExportSucceeded);
    EXPECT_EQ(outcome.result.processedCount, 6);
    EXPECT_EQ(MessagesOnDisk(outcome.outputFolder), 6);
    // No two entries of the output differ only in case, and each folder's mail is apart.
    std::map<std::string, std::vector<std::string>> folded;
    size_t mailboxes = 0;
    for (const auto& e : fs::recursive_directory_iterator(outcome.outputFolder)) {
      std::string name = fs::relative(e.path(), outcome.outputFolder).string();
      folded[AsciiLower(name)].push_back(name);
      const fs::path p = e.path();
      if (e.is_regular_file() && (p.extension() == ".mbox" || p.filename() == "mbox") && fs::file_size(p) > 0) ++mailboxes;
      if (e.is_directory() && format == kTargetEML && !fs::is_empty(p) && fs::directory_iterator(p)->path().extension() == ".eml")
        ++mailboxes;
    }
    for (const auto& [key, names] : folded) EXPECT_EQ(names.size(), 1u) << key;
    EXPECT_EQ(mailboxes, 3u);
  }
}

}  // namespace
}  // namespace cvexporttest
