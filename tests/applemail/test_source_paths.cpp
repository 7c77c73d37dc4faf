// The check made before a message file is opened: a regular file whose resolved path lies in
// the library. The checker that resolves each folder once must answer as a whole resolution
// does, for links of every kind and for files of one folder asked in turn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "applemail/SourcePaths.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SourceFileChecker, AnswersAsAWholeResolutionForEveryKindOfPath) {
  cvtest::TempDir dir;
  const fs::path lib = dir.path() / "Library";
  const fs::path box = lib / "Box.mbox" / "Messages";
  const fs::path outside = dir.path() / "outside";
  Touch(box / "1.emlx");
  Touch(box / "2.emlx");
  Touch(lib / "Other.mbox" / "Messages" / "9.emlx");
  Touch(outside / "Messages" / "3.emlx");
  Touch(outside / "secret");
  fs::create_symlink(outside / "secret", box / "4.emlx");                 // a file linked out
  fs::create_symlink(box / "1.emlx", box / "5.emlx");                     // a file linked within
  fs::create_symlink(outside / "Messages", lib / "Linked.mbox");          // a folder linked out
  fs::create_symlink(lib / "Other.mbox" / "Messages", lib / "Alias.mbox");  // a folder linked within
  fs::create_symlink(box / "missing", box / "6.emlx");                    // a dangling link
  fs::create_directories(box / "7.emlx");                                 // a folder, not a file
  ASSERT_EQ(mkfifo((box / "8.emlx").c_str(), 0600), 0);

  const std::string root = CanonicalSourcePath(lib.string());
  SourceFileChecker checker(root);
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {box / "1.emlx", true},
      {box / "2.emlx", true},  // the same folder again, now known
      {box / "4.emlx", false},
      {box / "5.emlx", true},
      {lib / "Linked.mbox" / "3.emlx", false},
      {lib / "Alias.mbox" / "9.emlx", true},
      {box / "6.emlx", false},
      {box / "7.emlx", false},
      {box / "8.emlx", false},
      {box / "missing.emlx", false},
      {box / ".." / ".." / ".." / "outside" / "secret", false},
      {box / ".." / "Messages" / "1.emlx", true},
      {outside / "secret", false},
  };
  // Twice: the second round answers from the folders resolved in the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(checker.IsRegularFileInside(c.path.string()), c.inside) << c.path << " round " << round;
      EXPECT_EQ(IsRegularFileInside(c.path.string(), root), c.inside) << c.path;
    }
  }
  // A checker without a root holds nothing; a new root forgets what was resolved.
  SourceFileChecker empty;
  EXPECT_FALSE(empty.IsRegularFileInside((box / "1.emlx").string()));
  checker.SetRoot(CanonicalSourcePath(outside.string()));
  EXPECT_FALSE(checker.IsRegularFileInside((box / "1.emlx").string()));
  EXPECT_TRUE(checker.IsRegularFileInside((lib / "Linked.mbox" / "3.emlx").string()));
}

// Folders are answered from their parents resolved before, and as a whole resolution answers:
// through links within and out of the library, ".." and trailing slashes.
TEST(SourceFileChecker, AnswersForFoldersAsAWholeResolution) {
  cvtest::TempDir dir;
  const fs::path lib = dir.path() / "Library";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(lib / "V7" / "Box.mbox" / "Data" / "1" / "Messages");
  fs::create_directories(lib / "Other.mbox" / "Sub");
  fs::create_directories(outside / "Deep");
  Touch(lib / "file");
  fs::create_symlink(outside, lib / "Out.mbox");                      // linked out
  fs::create_symlink(lib / "Other.mbox", lib / "V7" / "Alias.mbox");  // linked within
  fs::create_symlink(lib / "gone", lib / "Dangling.mbox");
  const std::string root = CanonicalSourcePath(lib.string());
  SourceFileChecker checker(root);
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {(lib / "V7" / "Box.mbox" / "Data" / "1" / "Messages").string(), true},
      {(lib / "V7" / "Box.mbox" / "Data").string(), true},  // a parent resolved on the way
      {(lib / "V7" / "Box.mbox" / "Data" / "1" / "Messages").string() + "//", true},
      {lib.string(), true},
      {(lib / "Out.mbox").string(), false},
      {(lib / "Out.mbox" / "Deep").string(), false},
      {(lib / "V7" / "Alias.mbox").string(), true},
      {(lib / "V7" / "Alias.mbox" / "Sub").string(), true},
      {(lib / "V7" / "Box.mbox" / ".." / ".." / ".." / "outside").string(), false},
      {(lib / "V7" / "Box.mbox" / ".." / "Box.mbox" / "Data").string(), true},
      {(lib / "Dangling.mbox").string(), false},
      {(lib / "file").string(), false},
      {(lib / "missing").string(), false},
      {dir.path().string(), false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(checker.IsDirectoryInside(c.path), c.inside) << c.path << " round " << round;
      EXPECT_EQ(IsDirectoryInside(c.path, root), c.inside) << c.path;
    }
  }
}

// The read-ahead workers check their files at once, each message in a folder of its own and
// more folders than the checker keeps: every answer is a whole resolution's, a folder linked out
// of the library refused whichever thread asks first.
TEST(SourceFileChecker, ThreadsAskingAtOnceInManyFoldersAnswerAsAWholeResolution) {
  cvtest::TempDir dir;
  const fs::path lib = dir.path() / "Library";
  const fs::path outside = dir.path() / "outside";
  Touch(outside / "Messages" / "1.emlx");
  std::vector<std::pair<std::string, bool>> cases;
  for (int box = 0; box < 60; ++box) {
    const fs::path data = lib / ("Box" + std::to_string(box) + ".mbox") / "Data";
    for (int n = 0; n < 90; ++n) {
      const fs::path file = data / std::to_string(n) / "Messages" / (std::to_string(n + 1) + ".emlx");
      Touch(file);
      cases.emplace_back(file.string(), true);
    }
    fs::create_directory_symlink(outside / "Messages", data / "linked");
    cases.emplace_back((data / "linked" / "1.emlx").string(), false);
  }
  const std::string root = CanonicalSourcePath(lib.string());
  SourceFileChecker checker(root);
  std::vector<std::thread> threads;
  std::vector<int> wrong(6, 0);
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [path, inside] = cases[(i * 7 + t * 977) % cases.size()];
        if (checker.IsOpenedFileInside(path) != inside || checker.IsRegularFileInside(path) != inside) ++wrong[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  for (const auto& [path, inside] : cases) ASSERT_EQ(IsRegularFileInside(path, root), inside) << path;
}

}  // namespace
