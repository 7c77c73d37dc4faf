// The files a run wrote into, as the run's end checks them: which are gone or replaced, with how
// many items each, in the order of their paths, and what noting one more file costs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "export/WrittenFiles.h"

namespace fs = std::filesystem;
using CorvaneMIMEEngineCommon::WrittenFiles;

namespace {

struct Note {
  std::string file;  // below the test's folder
  bool warned = false;
  bool known = false;  // the writer names the file (its device and inode as lstat finds them now)
  std::function<void(const fs::path&)> then = nullptr;
  bool made = true;  // made first when it is not there
};

struct Found {
  std::string file;
  int error;
  int64_t written, warned;
  bool operator==(const Found&) const = default;
  friend void PrintTo(const Found& f, std::ostream* os) {
    *os << "{" << f.file << ", " << f.error << ", " << f.written << ", " << f.warned << "}";
  }
};

void Make(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "x";
}

void Replace(const fs::path& path) {
  std::ofstream(path.string() + ".new", std::ios::binary) << "another";
  fs::rename(path.string() + ".new", path);
}

}  // namespace

TEST(WrittenFiles, NamesWhatIsGoneInPathOrderWithItsItems) {
  const std::vector<std::string> nested = {"a/x.eml", "a b/y.eml", "a.eml", "a/b/z.eml"};
  struct Case {
    const char* name;
    std::vector<Note> notes;
    std::function<void(const fs::path&)> atEnd;
    std::vector<Found> gone;
  };
  const std::vector<Case> cases = {
      {"kept", {{"a.eml", false, true}, {"b.eml", true, true}, {"x.mbox"}, {"x.mbox"}}, nullptr, {}},
      {"a file that took several items, removed",
       {{"x.mbox"}, {"x.mbox", true}, {"x.mbox"}, {"y.mbox"}},
       [](const fs::path& d) { fs::remove(d / "x.mbox"); },
       {{"x.mbox", ENOENT, 2, 1}}},
      {"a file noted again after another, replaced in between: counted with its first file",
       {{"x.mbox"}, {"y.mbox", false, false, [](const fs::path& d) { Replace(d / "x.mbox"); }}, {"x.mbox", true}},
       nullptr,
       {{"x.mbox", 0, 1, 1}}},
      {"a file removed, then noted again: counted with the file it was",
       {{"x.mbox", false, false, [](const fs::path& d) { fs::remove(d / "x.mbox"); }},
        {"y.mbox"},
        {"x.mbox", false, false, nullptr, false},
        {"x.mbox", true, false, nullptr, false}},
       nullptr,
       {{"x.mbox", ENOENT, 2, 1}}},
      {"a path that names no file, then one, then none: counted with that file",
       {{"x.mbox"},
        {"sub", false, false,
         [](const fs::path& d) {
           fs::remove_all(d / "sub");
           Make(d / "sub");
         }},
        {"sub", false, false, [](const fs::path& d) { fs::remove(d / "sub"); }},
        {"y.mbox"},
        {"sub", false, false, nullptr, false}},
       nullptr,
       {{"sub", ENOENT, 2, 0}}},
      {"replaced right after its write",
       {{"a.eml", false, true, [](const fs::path& d) { Replace(d / "a.eml"); }}, {"b.eml", false, true}},
       nullptr,
       {{"a.eml", 0, 1, 0}}},
      {"a folder is no file of its own: not noted", {{"sub"}, {"sub"}}, [](const fs::path& d) { fs::remove_all(d / "sub"); }, {}},
      {"nested folders, all removed: in the order of the whole paths",
       {{nested[0], false, true}, {nested[1], false, true}, {nested[2], true, true}, {nested[3], false, true}},
       [&](const fs::path& d) {
         for (const char* f : {"a", "a b", "a.eml"}) fs::remove_all(d / f);
       },
       {{"a b/y.eml", ENOENT, 1, 0}, {"a.eml", ENOENT, 0, 1}, {"a/b/z.eml", ENOENT, 1, 0}, {"a/x.eml", ENOENT, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    fs::create_directories(dir / "sub");
    WrittenFiles files;
    for (const Note& n : c.notes) {
      const fs::path path = dir / n.file;
      if (n.made && !fs::exists(path)) Make(path);
      struct stat st {};
      if (n.known) {
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      }
      files.Note(path.string(), n.warned, n.known, st.st_dev, st.st_ino);
      if (n.then) n.then(dir.path());
    }
    if (c.atEnd) c.atEnd(dir.path());
    std::vector<Found> gone;
    const std::string prefix = dir.path().string() + "/";
    files.Check([&](const WrittenFiles::Gone& g) {
      ASSERT_EQ(g.path.rfind(prefix, 0), 0u) << g.path;
      gone.push_back({g.path.substr(prefix.size()), g.error, g.written, g.warned});
    });
    EXPECT_EQ(gone, c.gone);
    // Checked once: nothing is kept after.
    size_t again = 0;
    files.Check([&](const WrittenFiles::Gone&) { ++again; });
    EXPECT_EQ(again, 0u);
  }
}

// One file per message (EML): a file costs its name and a few words, not its whole path in a
// node of its own, and nothing stays after the check.
TEST(WrittenFiles, AFileCostsItsNameAndAFewWords) {
  constexpr size_t kFiles = 100000;
  const std::string folder = "/nowhere/" + std::string(90, 'f') + "/";
  WrittenFiles files;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string name = "Subject of the message number " + std::to_string(i);
    name.resize(40, '_');
    files.Note(folder + name + ".eml", false, true, 1, 1000 + i);
  }
  // 44 bytes of name, its end and a record of 24 bytes (within a tenth: the last block of
  // names is part filled); a map node with the whole path was over 200.
  EXPECT_LT(files.BytesHeld(), kFiles * (44 + 1 + 24) * 11 / 10) << files.BytesHeld() / kFiles << " bytes a file";
  size_t gone = 0;
  files.Check([&](const WrittenFiles::Gone& g) {
    EXPECT_EQ(g.error, ENOENT);
    ++gone;
  });
  EXPECT_EQ(gone, kFiles);
  EXPECT_LT(files.BytesHeld(), 1024u);
}

// A folder of thousands of files, more than one read of its listing: the files it still holds
// as written are kept; each removed, replaced (by another file, a link, a folder) or made a
// second name of another file is named, with its error and items, as a look at its path finds it.
TEST(WrittenFiles, AFolderOfManyFilesNamesEachOneGoneOrReplaced) {
  constexpr int kFiles = 3000;
  cvtest::TempDir dir;
  const fs::path folder = dir / "Mails";
  fs::create_directories(folder);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back("Message with a long enough subject " + std::to_string(i) + ".eml");
  WrittenFiles files;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path = folder / names[i];
    Make(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    files.Note(path.string(), i % 5 == 0, i % 2 == 0, st.st_dev, st.st_ino);
  }
  std::vector<Found> expected;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path = folder / names[i];
    int error = -1;
    if (i % 97 == 3) {
      fs::remove(path);
      error = ENOENT;
    } else if (i % 89 == 5) {
      Replace(path);
      error = 0;
    } else if (i % 83 == 7) {
      // Made before the file goes, so that it cannot take the file's inode number again.
      fs::create_symlink(folder / names[0], path.string() + ".new");
      fs::rename(path.string() + ".new", path);
      error = 0;
    } else if (i % 79 == 11) {
      fs::create_directory(path.string() + ".new");
      fs::remove(path);
      fs::rename(path.string() + ".new", path);
      error = 0;
    } else if (i % 73 == 13) {
      fs::remove(path);
      fs::create_hard_link(folder / names[1], path);
      error = 0;
    }
    if (error >= 0) expected.push_back({"Mails/" + names[i], error, i % 5 == 0 ? 0 : 1, i % 5 == 0 ? 1 : 0});
  }
  std::sort(expected.begin(), expected.end(), [](const Found& a, const Found& b) { return a.file < b.file; });
  ASSERT_GT(expected.size(), 100u);
  std::vector<Found> gone;
  const std::string prefix = dir.path().string() + "/";
  files.Check([&](const WrittenFiles::Gone& g) {
    gone.push_back({g.path.substr(prefix.size()), g.error, g.written, g.warned});
  });
  EXPECT_EQ(gone, expected);
}
