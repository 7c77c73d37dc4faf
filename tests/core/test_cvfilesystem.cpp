// Folder creation of output stores: answers, error lines and permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "CoreTestHelpers.h"
#include "TestSupport.h"
#include "core/io/CVFileSystem.h"

namespace fs = std::filesystem;
using cvcoretest::CaptureErrors;

namespace {
// Checks how output and temporary folders are made and cleaned up, working on real directories
// inside a TempDir. The cases compare the returned answer, the error text gathered by
// CaptureErrors and the state on disk; Mode keeps the permission bits of st_mode and drops the
// file type. The last two tests point TMPDIR at their TempDir and restore the old value
// afterwards.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
}  // namespace

TEST(CVFileSystem, CreateFolderMakesOneFolderWith0770AndLeavesExistingOnesAlone) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  const fs::path made = dir / "out";
  EXPECT_TRUE(CVFileSystem::CreateFolder(CVFileSystem::FilePath(made.string())));
  EXPECT_EQ(Mode(made), 0770u);

  // An existing folder (say the user's own output folder): false, silent, permissions kept.
  fs::permissions(made, fs::perms(0755), fs::perm_options::replace);
  EXPECT_FALSE(CVFileSystem::CreateFolder(CVFileSystem::FilePath(made.string())));
  EXPECT_EQ(Mode(made), 0755u);
  EXPECT_EQ(errors.Text(), "");

  // Missing parent: the create-directory line and false.
  const fs::path deep = dir / "a" / "b";
  EXPECT_FALSE(CVFileSystem::CreateFolder(CVFileSystem::FilePath(deep.string())));
  EXPECT_EQ(errors.Text(), "ERROR: Unable to create directory - No such file or directory\n");
}

TEST(CVFileSystem, CreateFolderTreeMakesParentsAndSetsOnlyTheLastFolder) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  const fs::path deep = dir / "a" / "b";
  ::mode_t old = ::umask(022);
  EXPECT_TRUE(CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(deep.string())));
  ::umask(old);
  // With umask 022 a plain creation gives 0777 less 022, that is 0755, as the parent shows. The
  // mask would have cut 0770 to 0750, so the last folder's mode has to be set separately.
  EXPECT_EQ(Mode(deep), 0770u);
  EXPECT_EQ(Mode(dir / "a"), 0755u);  // made on the way: the process's default

  fs::permissions(deep, fs::perms(0700), fs::perm_options::replace);
  // Unlike CreateFolder, this call counts an existing directory as success.
  EXPECT_TRUE(CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(deep.string())));
  EXPECT_EQ(Mode(deep), 0700u);  // existed: untouched
  EXPECT_EQ(errors.Text(), "");

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(CVFileSystem::CreateFolderTree(CVFileSystem::FilePath((dir / "file").string())));
  EXPECT_EQ(errors.Text().rfind("ERROR: Unable to create directories - ", 0), 0u) << errors.Text();
}

TEST(CVFileSystem, SchemesAndEmptyPaths) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  const std::string p = (dir / "x").string();
  using CVFileSystem::Path;
  // A missing scheme, an empty path and kind 1 fail in silence; kind 5 fails too, but logs that
  // the scheme is unsupported.
  EXPECT_FALSE(CVFileSystem::CreateFolder(Path{nullptr, p}));
  EXPECT_FALSE(CVFileSystem::CreateFolderTree(Path{nullptr, p}));
  EXPECT_FALSE(CVFileSystem::CreateFolder(CVFileSystem::FilePath("")));
  EXPECT_FALSE(CVFileSystem::CreateFolderTree(CVFileSystem::FilePath("")));
  auto kind1 = std::make_shared<CVFileSystem::CVPathTraits>(1);
  EXPECT_FALSE(CVFileSystem::CreateFolder(Path{kind1, p}));
  EXPECT_FALSE(CVFileSystem::CreateFolderTree(Path{kind1, p}));
  EXPECT_EQ(errors.Text(), "");
  auto kind5 = std::make_shared<CVFileSystem::CVPathTraits>(5);
  EXPECT_FALSE(CVFileSystem::CreateFolder(Path{kind5, p}));
  EXPECT_FALSE(CVFileSystem::CreateFolderTree(Path{kind5, p}));
  EXPECT_EQ(errors.Text(),
            "ERROR: CVFileSystem : CreateFolder - Unsupported scheme for operation\n"
            "ERROR: CVFileSystem : CreateFolderTree - Unsupported scheme for operation\n");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(CVFileSystem::FilePath(p).scheme->IsFileSystem());
  EXPECT_FALSE(kind5->IsFileSystem());
}

TEST(CVFileSystem, PrivateTemporaryFoldersSayWhoseTheyAre) {
  cvtest::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string a = CVFileSystem::CreatePrivateTemporaryFolder("attachments");
  const std::string b = CVFileSystem::CreatePrivateTemporaryFolder("attachments");
  CaptureErrors errors;
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  const std::string none = CVFileSystem::CreatePrivateTemporaryFolder("db");
  // Restored before the checks below, since a failing ASSERT ends the test at once and would leave
  // TMPDIR changed for later tests.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  for (const std::string& made : {a, b}) {
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(fs::path(made).parent_path(), dir.path());
    const std::string name = fs::path(made).filename().string();
    const std::string whose = "corvane-attachments-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(name.rfind(whose, 0), 0u) << name;
    EXPECT_EQ(name.size(), whose.size() + 6) << name;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(Mode(made), 0700u);  // only this user opens what is unpacked there
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(none, "");
  EXPECT_NE(errors.Text().find("ERROR: "), std::string::npos);
}

namespace {
// The id of a process that has ended (and been reaped), so no live process has it for now.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The id is free only because waitpid has reaped the child; until then the child would remain as
  // a zombie and still look like an existing process.
  return child;
}
}  // namespace

TEST(CVFileSystem, FoldersOfKilledRunsAreRemovedAtStartAndNothingElse) {
  cvtest::TempDir dir;
  cvtest::TempDir elsewhere;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);

  // Puts a file inside a subfolder, so the clean-up has to remove a whole tree and not just an
  // empty folder.
  const auto folder = [&dir](const std::string& name) {
    fs::create_directories(dir / name / "part");
    std::ofstream(dir / name / "part" / "file.bin") << "data";
    return dir / name;
  };
  const std::string dead = std::to_string(EndedProcess());
  const fs::path killed = folder("corvane-attachments-" + dead + "-Ab3dEf");
  const fs::path killedDb = folder("corvane-db-" + dead + "-x1y2z3");
  const fs::path live = fs::path(CVFileSystem::CreatePrivateTemporaryFolder("attachments"));
  const fs::path other = folder("corvane-attachments-1-Q9w8e7");  // pid 1 is alive
  // Names without a process id are judged by age: this one is set back 48 hours and goes, while
  // the new oldFresh stays.
  const fs::path oldName = folder("corvane-attachments-k2L3m4");
  const fs::path oldFresh = folder("corvane-db-n5P6q7");
  // Just as old as oldName, but notes is not a purpose the clean-up recognises, so its age does
  // not matter.
  const fs::path usersOwn = folder("corvane-notes-a1b2c3");
  const fs::path notOurs = folder("corvane-attachments-" + dead);
  // The time is set after the contents are written, because creating part inside the folder
  // refreshes the folder's own time.
  fs::last_write_time(oldName, fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::last_write_time(usersOwn, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // A link named like a killed run's folder: neither it nor what it leads to is touched.
  fs::create_directories(elsewhere / "kept");
  const fs::path link = dir / ("corvane-attachments-" + dead + "-L1nkAb");
  fs::create_directory_symlink(elsewhere / "kept", link);

  CaptureErrors errors;
  // The three are killed and killedDb, whose process has ended, and oldName, which is too old.
  EXPECT_EQ(CVFileSystem::RemoveStaleTemporaryFolders(), 3);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killedDb));
  EXPECT_FALSE(fs::exists(oldName));
  for (const fs::path& kept : {live, other, oldFresh, usersOwn, notOurs}) EXPECT_TRUE(fs::is_directory(kept)) << kept;
  // is_symlink looks at the link itself and not at its target, so this holds only if the link was
  // left in place.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(elsewhere / "kept"));
  EXPECT_EQ(errors.Text(), "");
}
