// Whole exports of the generated sample library, and of PST files, with every message read on
// the driver's thread and with one and five worker threads reading ahead: the output, the export log
// and the engine's error lines must not depend on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/ReadAhead.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "pst/ndb/allocation.h"
#include "pst/ndb/database.h"
#include "pststore/PSTAssetStore.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;
using cvexporttest::FilesBelow;

struct WorkersScope {
  explicit WorkersScope(int workers) { SetReadAheadWorkers(workers); }
  ~WorkersScope() { SetReadAheadWorkers(-1); }
};

struct RunOutput {
  fs::path folder;  // the run's "Apple Mail Export" folder
  std::string log;  // with the output folder's path taken out
  std::string errors;
  ExportResult result;
};

// Exports every folder of the store, opened here and closed again.
RunOutput ExportStore(const std::shared_ptr<IAssetStoreMutable>& store, ExportTargetFormat format,
                      const fs::path& chosen, int workers, uint64_t pstSizeLimit = 0) {
  WorkersScope scope(workers);
  cvtest::CapturedErrors errors;
  RunOutput out;
  EXPECT_TRUE(store);
  if (!store) return out;
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  fs::create_directories(chosen);
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = format;
  request.chosenFolder = chosen.string();
  request.pst.sizeLimit = pstSizeLimit;
  const ExportRunOutcome outcome = RunExport(request);
  store->Close(nullptr, nullptr);
  EXPECT_TRUE(outcome.started) << outcome.errorMessage;
  out.folder = outcome.outputFolder;
  out.result = outcome.result;
  out.log = cvtest::ReadFileBytes(outcome.logPath);
  for (size_t at; (at = out.log.find(outcome.outputFolder)) != std::string::npos;)
    out.log.erase(at, outcome.outputFolder.size());
  out.errors = errors.Text();
  return out;
}

RunOutput Export(const fs::path& library, ExportTargetFormat format, const fs::path& chosen, int workers,
                 uint64_t pstSizeLimit = 0) {
  AppleMailStoreHelper::SetAccountsFolder((library / "Accounts").string());
  RunOutput out = ExportStore(AppleMailStoreHelper::CreateStore((library / "Mail").string(), L"", ":memory:", 0, nullptr),
                              format, chosen, workers, pstSizeLimit);
  AppleMailStoreHelper::SetAccountsFolder("");
  return out;
}

RunOutput ExportPST(const fs::path& pst, ExportTargetFormat format, const fs::path& chosen, int workers) {
  return ExportStore(std::make_shared<PSTAssetStore>(pst.string(), L"", nullptr, 0, ":memory:"), format, chosen,
                     workers);
}

// The Message-IDs made for messages without one come from the random source.
std::string WithoutGeneratedIds(std::string text) {
  static const std::regex generated("Message-ID: <[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}@");
  return std::regex_replace(text, generated, "Message-ID: <generated@");
}

// The two runs ended alike, with the same log and error lines and the same files by name: those
// names in `files`, for the caller to compare the files as their kind asks; false where the names
// differ.
bool ExpectSameRunAndNames(const RunOutput& alone, const RunOutput& ahead, std::vector<std::string>& files) {
  EXPECT_EQ(alone.result.status, ahead.result.status);
  EXPECT_EQ(alone.result.processedCount, ahead.result.processedCount);
  EXPECT_EQ(alone.result.failedCount, ahead.result.failedCount);
  EXPECT_EQ(alone.log, ahead.log);
  EXPECT_EQ(alone.errors, ahead.errors);
  files = FilesBelow(alone.folder);
  const std::vector<std::string> aheadFiles = FilesBelow(ahead.folder);
  EXPECT_EQ(files, aheadFiles);
  return files == aheadFiles;
}

// The two runs wrote the same files, byte for byte (but for generated Message-IDs where
// `maskGeneratedIds`), and the same log and error lines.
void ExpectSameOutput(const RunOutput& alone, const RunOutput& ahead, bool maskGeneratedIds = false) {
  std::vector<std::string> files;
  if (!ExpectSameRunAndNames(alone, ahead, files)) return;
  for (const std::string& f : files) {
    if (f.find("Detailed Log Report") != std::string::npos) continue;  // compared above
    std::string a = cvtest::ReadFileBytes(alone.folder / f);
    std::string b = cvtest::ReadFileBytes(ahead.folder / f);
    if (maskGeneratedIds) {
      a = WithoutGeneratedIds(std::move(a));
      b = WithoutGeneratedIds(std::move(b));
    }
    EXPECT_EQ(a, b) << f;
  }
}

// The descriptors of this process open on something below `folder` (the read-ahead opens each
// message file from its folder, kept open while the walk reads it).
std::vector<std::string> OpenBelow(const fs::path& folder) {
  std::vector<std::string> open;
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) open.push_back(target.string());
  }
  return open;
}

// The free ranges of a closed PST, by its allocation map, that hold other bytes than zeros
// (a stale copy of what was there): "at+bytes" each. Read from a copy, as the map is read by a
// context that may write.
std::vector<std::string> StaleFreeRanges(const fs::path& pst, const fs::path& scratch) {
  fs::copy_file(pst, scratch, fs::copy_options::overwrite_existing);
  const std::string bytes = cvtest::ReadFileBytes(scratch);
  std::vector<std::string> stale;
  const cvpst::shared_db_ptr db = cvpst::open_database(scratch.string(), false);
  const auto amap = db->get_allocation_map();
  const cvpst::section_geometry g;
  for (cvpst::ulonglong section = 0; section < amap->get_amap_page_count(); ++section) {
    for (const auto& [at, count] : amap->free_parts(g.section_address(section) + g.unit, g.section - g.unit)) {
      if (at + count > bytes.size() ||
          std::any_of(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + count),
                      [](char c) { return c != 0; }))
        stale.push_back(std::to_string(at) + "+" + std::to_string(count));
    }
  }
  return stale;
}

class ReadAheadExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new cvtest::TempDir;
    const std::string gen = (cvtest::SourceDir() / "tools/generators/applemail_gen.py").string();
    const cvtest::CommandResult run = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(gen) + " " +
                                                         cvtest::ShellQuote((*dir_ / "gen").string()) +
                                                         " --sample >/dev/null");
    ASSERT_EQ(run.exitCode, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Library() { return *dir_ / "gen" / "sample" / "Library"; }
  static cvtest::TempDir* dir_;
};

cvtest::TempDir* ReadAheadExport::dir_ = nullptr;

TEST_F(ReadAheadExport, MailFilesAndLogAreTheSameWithAndWithoutWorkers) {
  for (ExportTargetFormat format : {kTargetMBOX, kTargetEML}) {
    SCOPED_TRACE(format);
    const fs::path base = *dir_ / ("files-" + std::to_string(format));
    const RunOutput alone = Export(Library(), format, base / "alone", 0);
    EXPECT_GT(alone.result.processedCount, 20);  // enough messages for the workers to run ahead
    for (int workers : {1, 5}) {
      SCOPED_TRACE(workers);
      const RunOutput ahead = Export(Library(), format, base / ("ahead-" + std::to_string(workers)), workers);
      ExpectSameOutput(alone, ahead);
    }
    // Nothing of the library stays open after the run: no folder kept for the read-ahead.
    EXPECT_EQ(OpenBelow(Library()), std::vector<std::string>());
  }
}

// A PST as the source: its e-mail items are read and rendered on the workers, each with a
// handle of the file of its own. The PST our exporter writes of the sample library, and the
// Outlook PSTs of the shared fixtures where they are present.
TEST_F(ReadAheadExport, MailFilesOfAPSTSourceAreTheSameWithAndWithoutWorkers) {
  const fs::path written = *dir_ / "pst-source";
  const RunOutput made = Export(Library(), kTargetPST, written, 0);
  std::vector<fs::path> sources = {made.folder / "Apple Mail Export.pst"};
  ASSERT_TRUE(fs::exists(sources[0]));
  const fs::path fixtures = cvtest::SharedFixturesDir();
  if (fixtures.empty()) {
    std::cout << "[ NOTE ] no shared fixtures: only the PST written by the exporter is read\n";
  } else {
    for (const char* name : {"200recipients.pst", "attachAndInline.pst", "msgInMsg.pst"})
      if (fs::exists(fixtures / "pst" / name)) sources.push_back(fixtures / "pst" / name);
  }
  int n = 0;
  for (const fs::path& source : sources) {
    for (ExportTargetFormat format : {kTargetEML, kTargetMBOX}) {
      SCOPED_TRACE(source.string() + " format " + std::to_string(format));
      const fs::path base = written / ("run-" + std::to_string(++n));
      const RunOutput alone = ExportPST(source, format, base / "alone", 0);
      const RunOutput ahead = ExportPST(source, format, base / "ahead", 4);
      EXPECT_GT(alone.result.processedCount, 0);
      ExpectSameOutput(alone, ahead, true);
    }
  }
  EXPECT_GT(made.result.processedCount, 20);  // enough messages for the workers to run ahead
}

// The PST files of no worker, one and five must be the same: the sample library, and a few
// messages of real-world shapes (charsets, S/MIME, delivery reports, inline images, forwards).
// Whole files: the masked compare holds the free space too, which the writer clears (every free
// range of the file reads as zeros).
TEST_F(ReadAheadExport, PSTIsTheSameWithAndWithoutWorkers) {
  const std::string gen = (cvtest::SourceDir() / "tools/generators/applemail_gen.py").string();
  ASSERT_EQ(cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(gen) + " " +
                               cvtest::ShellQuote((*dir_ / "shapes").string()) + " --scale 18 --shapes --no-large >/dev/null")
                .exitCode,
            0);
  const std::string dev = (cvtest::BinaryDir() / "tools" / "corvane-dev").string();
  const std::string compare = (cvtest::SourceDir() / "tests/e2e/pst_masked_compare.py").string();
  struct Source {
    const char* name;
    fs::path path;
    std::vector<int> workers;  // compared with none
  };
  const Source libraries[] = {{"sample", Library(), {1, 5}}, {"shapes", *dir_ / "shapes" / "scale" / "Library", {1, 5}}};
  for (const auto& [name, library, counts] : libraries) {
    const fs::path base = *dir_ / "pst" / name;
    const RunOutput alone = Export(library, kTargetPST, base / "alone", 0);
    EXPECT_GT(alone.result.processedCount, 10) << name;
    const fs::path a = alone.folder / "Apple Mail Export.pst";
    // Blocks and pages replaced by copy-on-write, the last commit's included, leave zeros.
    EXPECT_EQ(StaleFreeRanges(a, base / "free-space-check.pst"), std::vector<std::string>()) << name;
    for (int workers : counts) {
      SCOPED_TRACE(std::string(name) + ", workers " + std::to_string(workers));
      const RunOutput ahead = Export(library, kTargetPST, base / ("ahead-" + std::to_string(workers)), workers);
      EXPECT_EQ(alone.result.status, ahead.result.status);
      EXPECT_EQ(alone.result.processedCount, ahead.result.processedCount);
      EXPECT_EQ(alone.log, ahead.log);
      EXPECT_EQ(alone.errors, ahead.errors);
      const fs::path b = ahead.folder / "Apple Mail Export.pst";
      ASSERT_TRUE(fs::exists(a) && fs::exists(b));
      // Equal but for search keys and times, which come from the random source and the clock.
      const cvtest::CommandResult compared =
          cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(compare) + " --dev " + cvtest::ShellQuote(dev) +
                             " " + cvtest::ShellQuote(a.string()) + " " + cvtest::ShellQuote(b.string()));
      EXPECT_EQ(compared.exitCode, 0) << compared.output;
    }
  }
}

// A run that rolls over to new files as each fills: the jobs draft ahead without knowing which
// file a message goes into, so the images made with the names of one file meet the next; they are
// refused there or fit it, and every file is the same with no worker and with five. The free
// space of each file is cleared as in a run of one file.
TEST_F(ReadAheadExport, PSTFilesOfARolloverAreTheSameWithAndWithoutWorkers) {
  const std::string dev = (cvtest::BinaryDir() / "tools" / "corvane-dev").string();
  const std::string compare = (cvtest::SourceDir() / "tests/e2e/pst_masked_compare.py").string();
  constexpr uint64_t limit = uint64_t{400} << 10;  // the sample library fills four files
  const fs::path base = *dir_ / "rollover";
  const RunOutput alone = Export(Library(), kTargetPST, base / "alone", 0, limit);
  const RunOutput ahead = Export(Library(), kTargetPST, base / "ahead", 5, limit);
  std::vector<std::string> files;
  ASSERT_TRUE(ExpectSameRunAndNames(alone, ahead, files));
  int pst = 0;
  for (const std::string& f : files) {
    if (f.size() < 4 || f.compare(f.size() - 4, 4, ".pst") != 0) continue;
    ++pst;
    SCOPED_TRACE(f);
    const fs::path a = alone.folder / f;
    const fs::path b = ahead.folder / f;
    EXPECT_EQ(StaleFreeRanges(b, base / "free-space-check.pst"), std::vector<std::string>());
    const cvtest::CommandResult compared =
        cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(compare) + " --dev " + cvtest::ShellQuote(dev) + " " +
                           cvtest::ShellQuote(a.string()) + " " + cvtest::ShellQuote(b.string()));
    EXPECT_EQ(compared.exitCode, 0) << compared.output;
  }
  EXPECT_GE(pst, 3) << "the limit rolls the run over to new files";
}

}  // namespace
