// What the engine answers for every front: what each kind of folder reads of the disk (the
// census asks each folder, it knows no folder class), the one count of a folder's items, and
// the one rule of "Ignore empty folders".
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../core/AssetTestSupport.h"
#include "CancelAtCall.h"
#include "TestSupport.h"
#include "applemail/AppleAssetFolder.h"
#include "core/text/TextEncoding.h"
#include "formats/EMLAssetStore.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/VCFAssetStore.h"
#include "source/SourceCensus.h"
#include "source/SourceOpening.h"

namespace {

using namespace CorvaneMIMEEngineCommon;
using cvassettest::TestFolder;
using cvassettest::TestStore;
namespace fs = std::filesystem;

// What a folder claims, in the order it says it.
struct RecordedClaims : ISourceFileClaims {
  void ReadsFilesIn(const std::string& directory, unsigned char kinds) override {
    said.push_back("files " + std::to_string(kinds) + " " + directory);
  }
  void ReadsFile(const std::string& path) override { said.push_back("file " + path); }
  void ReadsEveryMessageFileBelow(const std::string& mailbox) override { said.push_back("below " + mailbox); }
  void NamesUnread(const std::string& path) override { said.push_back("unread " + path); }
  std::vector<std::string> said;
};

// Each kind of folder of a source answers what it reads; a folder of no source kind (a
// container, an output's) claims nothing.
TEST(SourceFileClaims, EveryFolderKindAnswersWhatItReads) {
  const std::weak_ptr<IAssetStoreMutable> none;
  const std::weak_ptr<IAssetFolderMutable> top;
  auto unreadMailbox = std::make_shared<AppleMailAssetFolderV1>(L"Gone", "/lib/Gone.mbox", none, top);
  unreadMailbox->SetUnreadReason(L"Permission denied");
  struct Case {
    const char* name;
    std::shared_ptr<IAssetFolder> folder;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"eml", std::make_shared<EMLAssetFolder>("/src/eml", none, top, false), {"files 2 /src/eml"}},
      {"cards", std::make_shared<VCFAssetFolder>("/src/cards", none, top, 0, false, false), {"files 4 /src/cards"}},
      {"events", std::make_shared<ICSAssetFolder>("/src/cal", none, top, false, false, false), {"files 8 /src/cal"}},
      {"mbox file", std::make_shared<MBOXAssetFolder>("/src/In.mbox", L"", false, none, top, false),
       {"file /src/In.mbox"}},
      {"mbox package", std::make_shared<MBOXAssetFolder>("/src/In.mbox", L"", true, none, top, false),
       {"file /src/In.mbox/mbox"}},
      {"mailbox of a library's mbox file",
       std::make_shared<AppleMailMboxFileMailbox>(L"Old", "/lib/Old.mbox", none, top), {"file /lib/Old.mbox/mbox"}},
      {"mailbox", std::make_shared<AppleMailAssetFolderV1>(L"Inbox", "/lib/Inbox.mbox", none, top),
       {"files 1 /lib/Inbox.mbox/Messages"}},
      {"mailbox not read", unreadMailbox, {"files 1 /lib/Gone.mbox/Messages", "unread /lib/Gone.mbox/Messages"}},
      {"container", std::make_shared<AppleAssetFolder>(L"On My Mac", "/lib/Local", none, top), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedClaims claims;
    c.folder->ClaimSourceFiles(claims);
    EXPECT_EQ(claims.said, c.said);
  }
}

// A folder of a kind the census was never told of keeps what it claims out of the census: the
// census asks each folder, so a new store kind needs no change there. Without the claim, the
// same files are found and read by a store of their own.
class ClaimingFolder : public TestFolder {
 public:
  using TestFolder::TestFolder;
  void ClaimSourceFiles(ISourceFileClaims& claims) override {
    for (const auto& [directory, kinds] : directories) claims.ReadsFilesIn(directory, kinds);
    for (const std::string& file : files) claims.ReadsFile(file);
    for (const std::string& mailbox : mailboxes) claims.ReadsEveryMessageFileBelow(mailbox);
  }
  std::map<std::string, unsigned char> directories;
  std::vector<std::string> files;
  std::vector<std::string> mailboxes;
};

TEST(SourceFileClaims, TheCensusTakesWhatEachFolderClaims) {
  cvtest::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir / "loose");
  fs::create_directories(dir / "Box.mbox/Deep/Messages");
  cvtest::WriteFileBytes(dir / "loose/a.eml", "From: a@example.com\r\nSubject: a\r\n\r\nbody\r\n");
  cvtest::WriteFileBytes(dir / "loose/b.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEND:VCARD\r\n");
  cvtest::WriteFileBytes(dir / "Old", "From a@example.com Thu Jan  1 00:00:00 1970\nSubject: x\n\nbody\n");
  cvtest::WriteFileBytes(dir / "Box.mbox/Deep/Messages/1.emlx", "10\nSubject: x\n");
  const std::string loose = root + "/loose", old = root + "/Old", box = root + "/Box.mbox";
  const std::string emlx = box + "/Deep/Messages";
  struct Case {
    const char* name;
    std::map<std::string, unsigned char> directories;
    std::vector<std::string> files, mailboxes;
    std::set<std::string> found;
  };
  const std::vector<Case> cases = {
      {"nothing claimed", {}, {}, {}, {loose, old, emlx}},
      {"the mail of a folder", {{loose, ISourceFileClaims::kEMLFiles}}, {}, {}, {loose, old, emlx}},
      {"its mail and cards",
       {{loose, ISourceFileClaims::kEMLFiles | ISourceFileClaims::kCardFiles}}, {}, {}, {old, emlx}},
      {"an mbox file", {}, {old}, {}, {loose, emlx}},
      {"every message file below a mailbox", {}, {}, {box}, {loose, old}},
      {"all of it",
       {{loose, ISourceFileClaims::kEMLFiles | ISourceFileClaims::kCardFiles}}, {old}, {box}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>(L"Source", "", root);
    store->SetRootFolder(std::make_shared<TestFolder>(L"", store, std::weak_ptr<IAssetFolderMutable>()));
    auto folder = std::make_shared<ClaimingFolder>(L"Claims", store, store->GetRootFolderMutable());
    ASSERT_TRUE(store->Root()->AddSubFolder(folder));
    folder->directories = c.directories;
    folder->files = c.files;
    folder->mailboxes = c.mailboxes;
    SourceCensus census = TakeSourceCensus(root, {store}, nullptr, nullptr);
    ASSERT_EQ(census.status, 0);
    std::set<std::string> found(census.found.begin(), census.found.end());
    EXPECT_EQ(found, c.found);
    for (const auto& made : census.stores) made->Close(nullptr, nullptr);
  }
}

// What the census cannot count in hidden places is named as not read with why (status 2), as
// anything it cannot read elsewhere; what it can count stays one hidden line (status 3).
TEST(SourceCensus, HiddenPlacesItCannotCountAreNamedAsNotRead) {
  cvtest::TempDir dir;
  const std::string root = dir.path().string();
  const std::string mbox = "From a@example.com Thu Jan  1 00:00:00 1970\nSubject: x\n\nbody\n";
  for (const char* folder : {".Locked/Old.mbox", ".Hid/Sub/In.mbox", ".Counted.mbox"})
    fs::create_directories(dir / folder);
  cvtest::WriteFileBytes(dir / ".Locked/Old.mbox/mbox", mbox);
  cvtest::WriteFileBytes(dir / ".Hid/Sub/In.mbox/mbox", mbox);
  cvtest::WriteFileBytes(dir / ".Hid/seen.mbox", mbox + mbox);
  cvtest::WriteFileBytes(dir / ".Hid/lock", mbox);
  cvtest::WriteFileBytes(dir / ".Counted.mbox/mbox", mbox);
  const struct {
    std::string path;
    const char* reason;  // in the reason the folder not read is named with
  } locked[] = {
      {root + "/.Locked", "cannot be listed (Permission denied)"},
      {root + "/.Hid/Sub", "Permission denied"},
      {root + "/.Hid/lock", "could not be read to tell whether it holds mail (Permission denied)"},
  };
  for (const auto& l : locked) ::chmod(l.path.c_str(), 0);
  const bool readable = ::access((root + "/.Locked").c_str(), R_OK) == 0;
  struct Restore {
    std::string root;
    ~Restore() {
      ::chmod((root + "/.Locked").c_str(), 0755);
      ::chmod((root + "/.Hid/Sub").c_str(), 0755);
      ::chmod((root + "/.Hid/lock").c_str(), 0644);
    }
  } restore{root};
  if (readable) GTEST_SKIP() << "this user reads a folder of mode 000 (root): nothing here cannot be listed";

  auto store = std::make_shared<TestStore>(L"Source", "", root);
  store->SetRootFolder(std::make_shared<TestFolder>(L"", store, std::weak_ptr<IAssetFolderMutable>()));
  SourceCensus census = TakeSourceCensus(root, {store}, nullptr, nullptr);
  ASSERT_EQ(census.status, 0);
  std::map<std::string, std::wstring> unread;
  std::function<void(const std::shared_ptr<IAssetFolder>&)> collect = [&](const std::shared_ptr<IAssetFolder>& f) {
    if (!f->GetUnreadReason().empty()) unread[f->GetFolderPath()] = f->GetUnreadReason();
    for (const auto& child : f->GetSubFolders()) collect(child);
  };
  for (const auto& made : census.stores) collect(made->GetRootFolder(kFolderTypeRoot));
  for (const auto& l : locked) {
    SCOPED_TRACE(l.path);
    ASSERT_TRUE(unread.count(l.path));
    EXPECT_NE(unread[l.path].find(PathStringToWString(l.reason)), std::wstring::npos)
        << CorvaneStringUtilities::WStringToUTF8(unread[l.path]);
  }
  EXPECT_EQ(unread.size(), std::size(locked));
  // What could be counted: one line each, the one below ".Hid" within its folder's line.
  ASSERT_EQ(census.hidden.size(), 2u);
  std::sort(census.hidden.begin(), census.hidden.end());
  EXPECT_EQ(census.hidden[0], "the hidden folder " + root + "/.Counted.mbox is not read (its name begins with \".\"): it holds 1 message");
  EXPECT_EQ(census.hidden[1], "the hidden folder " + root + "/.Hid is not read (its name begins with \".\"): it holds 2 messages");
  for (const auto& made : census.stores) made->Close(nullptr, nullptr);
}

struct StopFlag : ICancelable {
  bool IsCanceled() override { return stopped; }
  void Cancel() override { stopped = true; }
  std::atomic<bool> stopped{false};
};

// The one count of a folder's items that --list, the window's tree and the run's count of what
// it did not reach share: an mbox file in messages (not the bytes its progress runs in), a
// mailbox of a library's mbox file as it counted itself, nothing for a folder not read, and a
// count a stop ends or a file that cannot be read is unknown (the reason said for the latter).
TEST(FolderCount, OneCountOfAFoldersItems) {
  cvtest::TempDir dir;
  const std::string message = "From a@example.com Thu Jan  1 00:00:00 1970\nSubject: x\n\nthe start\n>From quoted\n";
  cvtest::WriteFileBytes(dir / "three.mbox", message + message + message);
  cvtest::WriteFileBytes(dir / "empty.mbox", "");
  // A separator cut by the count's block of 1 MiB: "Fr" ends one block, "om " begins the next.
  std::string big = message;
  big += std::string((size_t{1} << 20) - big.size() - 3, 'x') + "\nFrom b@example.com Thu Jan  1 00:00:00 1970\n\nb\n";
  cvtest::WriteFileBytes(dir / "cut.mbox", big);
  fs::create_directories(dir / "Old.mbox");
  cvtest::WriteFileBytes(dir / "Old.mbox/mbox", message + message);
  cvtest::WriteFileBytes(dir / "locked.mbox", message);
  const std::weak_ptr<IAssetStoreMutable> none;
  const std::weak_ptr<IAssetFolderMutable> top;
  const auto mbox = [&](const std::string& name) {
    auto folder = std::make_shared<MBOXAssetFolder>((dir / name).string(), L"", false, none, top, false);
    folder->UpdateItemCount();
    return folder;
  };
  auto unread = mbox("three.mbox");
  unread->SetUnreadReason(L"it is a symbolic link, which is not followed");
  auto library = std::make_shared<AppleMailMboxFileMailbox>(L"Old", (dir / "Old.mbox").string(), none, top);
  library->UpdateItemCount();
  auto uncounted = std::make_shared<TestFolder>(L"Container", none, top);
  auto counted = std::make_shared<TestFolder>(L"Inbox", none, top);
  counted->SetItemCount(7);
  auto stop = std::make_shared<StopFlag>();
  stop->stopped = true;
  struct Case {
    const char* name;
    std::shared_ptr<IAssetFolder> folder;
    CancelablePtr cancel;
    int64_t count;
    bool error;
  };
  std::vector<Case> cases = {
      {"mbox file", mbox("three.mbox"), nullptr, 3, false},
      {"empty mbox file", mbox("empty.mbox"), nullptr, 0, false},
      {"separator across blocks", mbox("cut.mbox"), nullptr, 2, false},
      {"a stop ends the count", mbox("three.mbox"), stop, -1, false},
      {"folder not read", unread, nullptr, -1, false},
      {"mailbox of a library's mbox file", library, nullptr, 2, false},
      {"a folder that counts items", counted, stop, 7, false},
      {"uncounted", uncounted, nullptr, -1, false},
  };
  auto locked = mbox("locked.mbox");
  fs::create_directories(dir / "Locked.mbox");
  cvtest::WriteFileBytes(dir / "Locked.mbox/mbox", message);
  if (::geteuid() != 0) {
    ::chmod((dir / "locked.mbox").c_str(), 0);
    cases.push_back({"unreadable mbox file", locked, nullptr, -1, true});
    // A library's mbox file that cannot be read is unknown with its reason, never 0.
    ::chmod((dir / "Locked.mbox/mbox").c_str(), 0);
    auto lockedLibrary = std::make_shared<AppleMailMboxFileMailbox>(L"Locked", (dir / "Locked.mbox").string(), none, top);
    lockedLibrary->UpdateItemCount();
    cases.push_back({"unreadable mailbox of a library's mbox file", lockedLibrary, nullptr, -1, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(CountFolderItems(*c.folder, c.cancel, error), c.count);
    EXPECT_EQ(!error.empty(), c.error) << error;
  }
  ::chmod((dir / "locked.mbox").c_str(), 0600);
  ::chmod((dir / "Locked.mbox/mbox").c_str(), 0600);
  // The opening's stop ends the count a library's mbox file takes as it opens: unknown, with no
  // reason (no fault of the file), and counted whole again without it.
  auto stopped = std::make_shared<AppleMailMboxFileMailbox>(L"Old", (dir / "Old.mbox").string(), none, top);
  EXPECT_EQ(stopped->CountMessages(stop), kResultCancelled);
  std::string error;
  EXPECT_EQ(CountFolderItems(*stopped, nullptr, error), -1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(stopped->CountMessages(nullptr), 0);
  EXPECT_EQ(CountFolderItems(*stopped, nullptr, error), 2);
}

// "Ignore empty folders" by one rule: a folder counted empty goes, one uncounted or damaged
// stays, and an empty container stays shown (not exported) while a folder below it stays.
TEST(EmptyFolders, OneRuleForTheChoiceOfFolders) {
  auto store = TestStore::Make(L"Source");
  const auto add = [&](const std::shared_ptr<IAssetFolderMutable>& parent, const wchar_t* name, int64_t count) {
    auto folder = store->Add(parent, name);
    folder->SetItemCount(count);
    return folder;
  };
  auto full = add(store->Root(), L"Full", 3);
  auto empty = add(store->Root(), L"Empty", 0);
  auto uncounted = add(store->Root(), L"Uncounted", -1);
  auto damaged = add(store->Root(), L"Damaged", 0);
  damaged->SetUnreadReason(L"Permission denied");
  auto holder = add(store->Root(), L"Holder", 0);
  auto inner = add(holder, L"Inner", 2);
  auto hollow = add(store->Root(), L"Hollow", 0);
  auto hollowInner = add(hollow, L"Inner", 0);
  store->Root()->SetItemCount(0);
  const std::map<std::shared_ptr<IAssetFolder>, bool> stays = {
      {full, true},    {empty, false},  {uncounted, true},    {damaged, true},
      {holder, false}, {inner, true},   {hollow, false},      {hollowInner, false}};
  for (const auto& [folder, expected] : stays) {
    SCOPED_TRACE(CorvaneStringUtilities::WStringToUTF8(folder->GetFullPath()));
    EXPECT_EQ(StaysWhenEmptyIgnored(*folder), expected);
  }
  EXPECT_TRUE(FolderIsDamaged(*damaged));
  EXPECT_FALSE(FolderIsDamaged(*empty));
  std::set<std::wstring> chosen;
  for (const auto& folder : CollectFoldersBelow(store->Root(), true)) chosen.insert(folder->GetFullPath());
  EXPECT_EQ(chosen, (std::set<std::wstring>{full->GetFullPath(), uncounted->GetFullPath(), damaged->GetFullPath(),
                                           inner->GetFullPath()}));
}

// A folder empty by its own count stays when the one count finds items in it (a PST folder's
// messages that only its node database lists) or cannot count them, or when a stop ends the
// count (unknown). A choice of folders heeds its stop (a stop counted in calls, at every call
// it makes): stopped, it chooses nothing and counts no folder after the stop.
TEST(EmptyFolders, AFolderEmptyByItsOwnCountStaysWhenTheOneCountDisagrees) {
  class WalkedCount : public TestFolder {
   public:
    WalkedCount(int64_t walked, std::string why, std::weak_ptr<IAssetStoreMutable> store = {},
                std::weak_ptr<IAssetFolderMutable> parent = {})
        : TestFolder(L"Walked" + std::to_wstring(walked), std::move(store), std::move(parent)),
          walked_(walked),
          why_(std::move(why)) {
      SetItemCount(0);
    }
    int64_t CountItemsForRun(const CancelablePtr& cancel, std::string& error) override {
      if (cancel && cancel->IsCanceled()) return -1;  // as a real count: unknown, no reason
      ++counts;
      error = why_;
      return walked_;
    }
    int counts = 0;

   private:
    int64_t walked_;
    std::string why_;
  };
  const auto stop = std::make_shared<cvtest::CancelAtCall>(0);
  struct Case {
    int64_t walked;
    const char* why;
    CancelablePtr cancel;
    bool stays;
  } cases[] = {
      {2, "", nullptr, true},
      {0, "", nullptr, false},
      {-1, "its contents table cannot be read", nullptr, true},
      {0, "", stop, true},  // not known to be empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.walked);
    WalkedCount folder(c.walked, c.why);
    EXPECT_EQ(StaysWhenEmptyIgnored(folder, nullptr, c.cancel), c.stays);
  }

  auto store = TestStore::Make(L"Source");
  store->Root()->SetItemCount(0);
  const auto add = [&](int64_t walked) {
    auto folder = std::make_shared<WalkedCount>(walked, "", store, store->Root());
    EXPECT_TRUE(std::dynamic_pointer_cast<AssetFolderBase>(store->Root())->AddSubFolder(folder));
    return folder;
  };
  auto empty = add(0);
  auto full = add(2);
  OpenedSource source;
  source.stores.push_back(store);
  int stops = 0;
  bool chosen = false;
  for (int at = 1; at < 1000 && !chosen; ++at) {
    SCOPED_TRACE(at);
    empty->counts = full->counts = 0;
    FolderChoice choice;
    choice.ignoreEmptyFolders = true;
    auto cancel = std::make_shared<cvtest::CancelAtCall>(at);
    choice.cancel = cancel;
    const FolderSelectionResult result = SelectExportFolders(source, choice);
    if (result.stopped) {
      ++stops;
      EXPECT_TRUE(result.folders.empty());
      EXPECT_LE(empty->counts + full->counts, at - 1);  // each count asked before it counted
    } else {
      EXPECT_EQ(result.folders, (std::vector<std::shared_ptr<IAssetFolder>>{full}));
      EXPECT_EQ(empty->counts + full->counts, 2);
      chosen = true;
    }
  }
  EXPECT_TRUE(chosen);
  EXPECT_GT(stops, 2);  // before the folders, in each count
}

}  // namespace
