// The one walk over source folders: what it makes of each kind of entry, with and without the
// types a listing gives, and where it stops.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/io/SourceWalk.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

struct Seen {
  SourceEntryKind kind;
  bool link;
  unsigned char type;
  std::string reason;
  size_t listed;  // entries of the folder's own listing; -1 for none
  bool listingFailed;
};

std::map<std::string, Seen> Walk(const std::string& directory, const DirectoryListing& listing,
                                 const WalkOptions& options, int32_t* result = nullptr) {
  std::map<std::string, Seen> seen;
  const int32_t r = WalkFolder(directory, listing, 0, options, [&](WalkedEntry& e) -> int32_t {
    seen[e.Name()] = {e.kind, e.link, e.type, e.reason, e.listing ? e.listing->entries.size() : size_t(-1),
                      e.listing && bool(e.listing->error)};
    return 0;
  });
  if (result) *result = r;
  return seen;
}

struct CancelNow : ICancelable {
  bool IsCanceled() override { return true; }
  void Cancel() override {}
};

}  // namespace

// Every entry reaches the visitor, sorted as the walk reads sources: files and links are never
// walked through, a link to a folder outside the source is refused with the reason, a folder is
// handed over with its own listing. A file system that gives no types (every entry DT_UNKNOWN)
// gets the same answers from a look at each entry.
TEST(SourceWalk, EveryEntryIsSortedWithOrWithoutTheListingsTypes) {
  cvtest::TempDir dir;
  const fs::path src = dir / "src";
  const fs::path outside = dir / "outside";
  fs::create_directories(src / "sub");
  fs::create_directories(src / ".hidden");
  fs::create_directories(outside);
  cvtest::WriteFileBytes(src / "m.eml", "Subject: x\n\nb\n");
  cvtest::WriteFileBytes(src / "sub" / "x.eml", "Subject: x\n\nb\n");
  fs::create_directory_symlink(src / "sub", src / "in-link");
  fs::create_directory_symlink(outside, src / "out-link");
  fs::create_symlink(src / "m.eml", src / "file-link");
  fs::create_symlink(src / "nowhere", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  WalkOptions options;
  options.canonicalRoot = CanonicalFolderPath(src.string());
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(src.string());
  DirectoryListing untyped = *listing;
  for (ListedEntry& e : untyped.entries) e.type = DT_UNKNOWN;
  const size_t none = size_t(-1);
  const std::string out = "a link to a folder outside the source, not followed";
  struct Want {
    const char* name;
    SourceEntryKind kind;
    bool link;
    unsigned char type;
    const std::string& reason;
    size_t listed;
  };
  const std::string empty;
  const std::vector<Want> wants = {
      {"m.eml", SourceEntryKind::kSkip, false, DT_REG, empty, none},
      {"sub", SourceEntryKind::kFolder, false, DT_DIR, empty, 1},
      {".hidden", SourceEntryKind::kFolder, false, DT_DIR, empty, 0},
      {"in-link", SourceEntryKind::kSkip, true, DT_LNK, empty, none},
      {"out-link", SourceEntryKind::kRefused, true, DT_LNK, out, none},
      {"file-link", SourceEntryKind::kSkip, true, DT_LNK, empty, none},
      {"dangling", SourceEntryKind::kSkip, true, DT_LNK, empty, none},
      {"pipe", SourceEntryKind::kSkip, false, DT_FIFO, empty, none},
  };
  for (const DirectoryListing* given : std::vector<const DirectoryListing*>{listing.get(), &untyped}) {
    SCOPED_TRACE(given == &untyped ? "no types" : "typed");
    const std::map<std::string, Seen> seen = Walk(src.string(), *given, options);
    ASSERT_EQ(seen.size(), wants.size());
    for (const Want& w : wants) {
      SCOPED_TRACE(w.name);
      ASSERT_TRUE(seen.count(w.name));
      const Seen& s = seen.at(w.name);
      EXPECT_EQ(s.kind, w.kind);
      EXPECT_EQ(s.link, w.link);
      EXPECT_EQ(s.type, w.type);
      EXPECT_EQ(s.reason, w.reason);
      EXPECT_EQ(s.listed, w.listed);
    }
  }
  // Without the source's resolved folder, every link to a folder leads out.
  options.canonicalRoot.clear();
  EXPECT_EQ(Walk(src.string(), *listing, options).at("in-link").kind, SourceEntryKind::kRefused);
}

// A folder that cannot be listed is refused with the system's reason and its failed listing (a
// folder not read, never an empty one); an entry gone since the listing is passed over; a
// listing that stopped part way is said.
TEST(SourceWalk, AFolderThatCannotBeListedIsRefusedAndAGoneOneSkipped) {
  cvtest::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "gone");
  cvtest::WriteFileBytes(src / "file", "x");
  DirectoryListing listing = *ListDirectory(src.string());
  // "file" listed as a folder: its listing fails as one that cannot be read would.
  for (ListedEntry& e : listing.entries)
    if (e.Name() == "file") e.type = DT_DIR;
  fs::remove(src / "gone");
  listing.error = std::make_error_code(std::errc::io_error);
  cvtest::CapturedErrors errors;
  const std::map<std::string, Seen> seen = Walk(src.string(), listing, WalkOptions{});
  ASSERT_TRUE(seen.count("file"));
  EXPECT_EQ(seen.at("file").kind, SourceEntryKind::kRefused);
  EXPECT_EQ(seen.at("file").reason, std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_TRUE(seen.at("file").listingFailed);
  ASSERT_TRUE(seen.count("gone"));
  EXPECT_EQ(seen.at("gone").kind, SourceEntryKind::kSkip);
  EXPECT_EQ(seen.at("gone").type, DT_UNKNOWN);
  EXPECT_NE(errors.Text().find("could not be listed to its end"), std::string::npos) << errors.Text();
}

// The walk ends early: when cancelled (1), with the visitor's first non-zero answer, and below
// the deepest level it reads (nothing visited, an error line).
TEST(SourceWalk, StopsWhenCancelledWhenTheVisitorSaysAndBelowTheDeepestLevel) {
  cvtest::TempDir dir;
  for (const char* name : {"a", "b", "c"}) fs::create_directories(dir / name);
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(dir.path().string());
  WalkOptions cancelled;
  cancelled.cancelable = std::make_shared<CancelNow>();
  int32_t result = 0;
  EXPECT_TRUE(Walk(dir.path().string(), *listing, cancelled, &result).empty());
  EXPECT_EQ(result, kResultCancelled);
  int visits = 0;
  EXPECT_EQ(WalkFolder(dir.path().string(), *listing, 0, WalkOptions{}, [&](WalkedEntry&) { return ++visits == 2 ? 7 : 0; }),
            7);
  EXPECT_EQ(visits, 2);
  cvtest::CapturedErrors errors;
  visits = 0;
  WalkOptions library;
  library.errorLabel = "Apple Mail source";
  EXPECT_EQ(WalkFolder(dir.path().string(), *listing, kMaxFolderScanDepth + 1, library,
                       [&](WalkedEntry&) { return ++visits; }),
            0);
  EXPECT_EQ(visits, 0);
  EXPECT_NE(errors.Text().find("Apple Mail source: folders below"), std::string::npos) << errors.Text();
}

// The listings of one opening answer a directory listed before from memory (what changed on disk
// since is not seen); another opening's, or none, list it anew.
TEST(SourceWalk, AnOpeningsListingsListEachDirectoryOnce) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "a.eml", "x");
  const std::string root = dir.path().string();
  SourceListings opening;
  EXPECT_EQ(ListDirectory(root, &opening)->entries.size(), 1u);
  cvtest::WriteFileBytes(dir / "b.eml", "x");
  EXPECT_EQ(ListDirectory(root, &opening)->entries.size(), 1u);
  EXPECT_EQ(ListDirectory(root, &opening), ListDirectory(root, &opening));
  SourceListings another;
  EXPECT_EQ(ListDirectory(root, &another)->entries.size(), 2u);
  EXPECT_EQ(ListDirectory(root)->entries.size(), 2u);
}

// A kept listing answers as the listing it keeps: the same entries in the same order, their paths
// joined to the directory as asked ("a/", "a//b" and "a/b" are each their own key, each listing's
// paths joined to its own spelling), the same types, a failure kept with its reason, and an
// empty folder empty.
TEST(SourceWalk, AKeptListingAnswersAsTheListingItKept) {
  cvtest::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directories(dir / "empty");
  cvtest::WriteFileBytes(dir / "a" / "b" / "1.emlx", "x");
  cvtest::WriteFileBytes(dir / "a" / "b" / "two words.eml", "x");
  fs::create_symlink("c", dir / "a" / "b" / "link");
  const std::vector<std::string> spellings = {
      root + "/a/b", root + "/a/b/", root + "/a//b", root + "/a/./b", root + "/a/b/c/..", root + "/empty",
      root + "/missing", root + "/a/b/1.emlx", root + "/a/b/link", root, root + "/"};
  const auto same = [](const DirectoryListing& kept, const DirectoryListing& fresh, const std::string& what) {
    EXPECT_EQ(kept.opened, fresh.opened) << what;
    EXPECT_EQ(kept.error, fresh.error) << what;
    ASSERT_EQ(kept.entries.size(), fresh.entries.size()) << what;
    for (size_t i = 0; i < kept.entries.size(); ++i) {
      EXPECT_EQ(kept.entries[i].path, fresh.entries[i].path) << what;
      EXPECT_EQ(kept.entries[i].nameAt, fresh.entries[i].nameAt) << what;
      EXPECT_EQ(kept.entries[i].Name(), fresh.entries[i].Name()) << what;
      EXPECT_EQ(kept.entries[i].type, fresh.entries[i].type) << what;
    }
  };
  SourceListings opening;
  for (const std::string& path : spellings) (void)ListDirectory(path, &opening);
  // Asked again once each listing given out is let go: answered from what was kept, not listed
  // again (a file added since is not seen), and alike however often asked.
  cvtest::WriteFileBytes(dir / "a" / "b" / "3.emlx", "x");
  cvtest::WriteFileBytes(dir / "empty" / "4.emlx", "x");
  fs::remove(dir / "a" / "b" / "3.emlx");
  fs::remove(dir / "empty" / "4.emlx");
  for (const std::string& path : spellings) {
    SCOPED_TRACE(path);
    const std::shared_ptr<const DirectoryListing> kept = ListDirectory(path, &opening);
    same(*kept, *ListDirectory(path), path);
    EXPECT_EQ(kept, ListDirectory(path, &opening));
  }
  EXPECT_EQ(ListDirectory(root + "/missing", &opening)->error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ListDirectory(root + "/a/b/1.emlx", &opening)->error, std::errc::not_a_directory);
  cvtest::WriteFileBytes(dir / "empty" / "5.emlx", "x");
  EXPECT_TRUE(ListDirectory(root + "/empty", &opening)->entries.empty());
}

// The listings of a library of many small mailboxes (tens of thousands of directories, each one
// long path below the source) fit in what an opening keeps: a directory costs some bytes of its
// own and its names, not its path.
TEST(SourceWalk, AnOpeningKeepsTheListingsOfManyDirectoriesCompactly) {
  cvtest::TempDir dir;
  const std::string mailbox = (dir / "Mail" / "V10" / "6B29FC40-CA47-1067-B31D-00DD010662DA").string();
  std::vector<std::string> directories;
  for (int box = 0; box < 100; ++box) {
    const std::string data = mailbox + "/Box" + std::to_string(box) + ".mbox/3F2504E0-4F89-41D3-9A0C-0305E82C3301/Data";
    for (int n = 0; n < 10; ++n) {
      const std::string messages = data + "/" + std::to_string(n) + "/Messages";
      fs::create_directories(messages);
      cvtest::WriteFileBytes(fs::path(messages) / (std::to_string(box * 10 + n + 1) + ".emlx"), "x");
      directories.push_back(data + "/" + std::to_string(n));
      directories.push_back(messages);
    }
  }
  SourceListings opening;
  for (const std::string& directory : directories) ASSERT_EQ(ListDirectory(directory, &opening)->entries.size(), 1u);
  // The paths alone are some 130 bytes each: a directory kept with its path, its listing and
  // its entry's path costs several hundred.
  EXPECT_LT(opening.KeptBytes() / directories.size(), 300u) << opening.KeptBytes();
  // Asked again, each is answered from what was kept, at no further cost.
  for (const std::string& directory : directories)
    cvtest::WriteFileBytes(fs::path(directory) / "later.emlx", "x");
  const size_t before = opening.KeptBytes();
  for (const std::string& directory : directories) ASSERT_EQ(ListDirectory(directory, &opening)->entries.size(), 1u);
  EXPECT_EQ(opening.KeptBytes(), before);
}

// Listings made in batches (one per mailbox's folder tree, the opening's workers at once) answer
// as listings made one at a time: a directory kept before a batch is answered from what was kept,
// one a batch lists is kept when the batch ends (a file made since is not seen), and threads
// whose batches overlap keep one listing of each directory, the one every later ask is given.
TEST(SourceWalk, ListingsKeptInBatchesAnswerAsListingsKeptOneByOne) {
  cvtest::TempDir dir;
  const std::string root = dir.path().string();
  std::vector<std::string> directories;
  for (int box = 0; box < 24; ++box)
    for (int n = 0; n < 4; ++n) {
      const std::string messages = root + "/Box" + std::to_string(box) + ".mbox/Data/" + std::to_string(n) + "/Messages";
      fs::create_directories(messages);
      cvtest::WriteFileBytes(fs::path(messages) / (std::to_string(box * 4 + n + 1) + ".emlx"), "x");
      directories.push_back(messages);
    }
  SourceListings opening;
  const std::string first = root + "/Box0.mbox";
  ASSERT_EQ(ListDirectory(first, &opening)->entries.size(), 1u);
  cvtest::WriteFileBytes(fs::path(first) / "later.emlx", "x");
  {
    SourceListings::Batch batch(&opening);
    EXPECT_EQ(batch.List(first)->entries.size(), 1u) << "kept before the batch: answered from memory";
    EXPECT_EQ(batch.List(directories[0])->entries.size(), 1u);
    cvtest::WriteFileBytes(fs::path(directories[0]) / "later.emlx", "x");
    EXPECT_EQ(batch.List(directories[0])->entries.size(), 2u) << "not kept until the batch ends";
  }
  cvtest::WriteFileBytes(fs::path(directories[0]) / "latest.emlx", "x");
  EXPECT_EQ(ListDirectory(directories[0], &opening)->entries.size(), 1u) << "kept when the batch ended";

  // Eight threads, each over every directory in its own order, half of them in batches: every
  // directory is listed once for all, whoever listed it first.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<const DirectoryListing>>> seen(8);
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      SourceListings::Batch batch(t % 2 ? &opening : nullptr);
      for (size_t i = 0; i < directories.size(); ++i) {
        const std::string& directory = directories[(i * (t + 1) + t) % directories.size()];
        seen[t].push_back(t % 2 ? batch.List(directory) : ListDirectory(directory, &opening));
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (const auto& lists : seen)
    for (const auto& listing : lists) ASSERT_TRUE(listing->opened);
  const size_t kept = opening.KeptBytes();
  for (const std::string& directory : directories) {
    SCOPED_TRACE(directory);
    cvtest::WriteFileBytes(fs::path(directory) / "afterwards.emlx", "x");
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(directory, &opening);
    EXPECT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing, ListDirectory(directory, &opening));
    SourceListings::Batch batch(&opening);
    EXPECT_EQ(batch.List(directory)->entries.size(), listing->entries.size());
  }
  EXPECT_EQ(opening.KeptBytes(), kept);
}

// A batch over a mailbox's tree of many large folders keeps what it listed as it goes: it never
// holds more than about kBatchBytes, however large the tree, and each directory it listed is then
// answered from what was kept, as a batch that kept all at its end would answer.
TEST(SourceWalk, ABatchOverALargeTreeHoldsNoMoreThanItsShare) {
  cvtest::TempDir dir;
  const std::string name(60, 'm');
  std::vector<std::string> directories;
  for (int n = 0; n < 24; ++n) {
    const fs::path messages = dir / ("Box" + std::to_string(n) + ".mbox") / "Messages";
    fs::create_directories(messages);
    for (int i = 0; i < 300; ++i) cvtest::WriteFileBytes(messages / (name + std::to_string(i) + ".emlx"), "");
    directories.push_back(messages.string());
  }
  // Some 24 x 300 x 70 bytes of names: several times what a batch holds.
  SourceListings opening;
  size_t most = 0;
  {
    SourceListings::Batch batch(&opening);
    for (const std::string& directory : directories) {
      ASSERT_EQ(batch.List(directory)->entries.size(), 300u);
      most = std::max(most, batch.HeldBytes());
      EXPECT_LT(batch.HeldBytes(), SourceListings::Batch::kBatchBytes);
    }
    EXPECT_GT(opening.KeptBytes(), SourceListings::Batch::kBatchBytes) << "kept before the batch ended";
  }
  EXPECT_GT(most, SourceListings::Batch::kBatchBytes / 2);
  for (const std::string& directory : directories) {
    SCOPED_TRACE(directory);
    cvtest::WriteFileBytes(fs::path(directory) / "later.emlx", "x");
    const std::shared_ptr<const DirectoryListing> kept = ListDirectory(directory, &opening);
    ASSERT_EQ(kept->entries.size(), 300u) << "answered from what the batch kept";
    EXPECT_EQ(kept->entries.front().path.substr(0, directory.size() + 1), directory + "/");
  }
}

// A source as wide as "/" holds the kernel's own trees (/proc, /sys): the walk visits none of
// them and names each on a line, once per opening; every other folder of "/" is visited as before.
TEST(SourceWalk, PseudoFileSystemsAreNamedNotWalked) {
  const std::shared_ptr<const DirectoryListing> root = ListDirectory("/");
  ASSERT_TRUE(root->opened);
  std::vector<std::string> pseudo;
  for (const char* path : {"/proc", "/sys"})
    if (PseudoFileSystemName(path)) pseudo.push_back(path);
  if (pseudo.empty()) GTEST_SKIP() << "neither /proc nor /sys is mounted here";
  EXPECT_STREQ(PseudoFileSystemName("/proc/self"), PseudoFileSystemName("/proc"));
  EXPECT_EQ(PseudoFileSystemName(cvtest::TempDir().path().string()), nullptr);
  std::vector<std::string> visited;
  cvtest::CapturedErrors errors;
  ForgetNamedPseudoFileSystems();
  EXPECT_EQ(WalkFolder("/", *root, 0, WalkOptions(),
                       [&](WalkedEntry& entry) {
                         if (entry.kind == SourceEntryKind::kFolder) visited.push_back(entry.Path());
                         return 0;
                       }),
            0);
  for (const std::string& path : pseudo) {
    EXPECT_EQ(std::count(visited.begin(), visited.end(), path), 0) << path;
    EXPECT_NE(errors.Text().find("NOTE: " + path + " is not walked: it is a " + PseudoFileSystemName(path.c_str()) +
                                 " file system, which holds no mail\n"),
              std::string::npos)
        << errors.Text();
  }
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "/usr"), 1);
  // Named once per opening, however many walks meet it.
  const auto noted = [&] {
    const std::string text = errors.Text();
    size_t n = 0;
    for (size_t at = text.find("NOTE: " + pseudo[0] + " is not walked"); at != std::string::npos;
         at = text.find("NOTE: " + pseudo[0] + " is not walked", at + 1))
      ++n;
    return n;
  };
  const auto walk = [&] { WalkFolder("/", *root, 0, WalkOptions(), [](WalkedEntry&) { return 0; }); };
  walk();
  EXPECT_EQ(noted(), 1u);
  ForgetNamedPseudoFileSystems();
  walk();
  EXPECT_EQ(noted(), 2u);
}
