// The folder-layout stores of versions 1 and 2, their mailbox folders and iterator, and the
// store factory, on small hand-made libraries. The generated libraries' whole trees are
// compared by check_folder_layout.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AppleMailDBTestSupport.h"
#include "BoundedRun.h"
#include "TestSupport.h"
#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailFolderLayoutStores.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/EMLXEmailAsset.h"
#include "core/model/AssetBases.h"
#include "formats/MBOXAssetStore.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

// Builds a message file as three parts: the byte count on its own line, the message, then a
// property list. The count covers the message alone, each \r\n as two bytes, so it is taken from
// the finished string: subject "one" gives 21 + 14 + 34 + 13 = 82. The subject also goes into the
// Message-ID, so files with different subjects are different messages.
std::string Emlx(const std::string& subject) {
  const std::string mime = "From: a@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                           "@corvane.test>\r\n\r\nBody of " + subject + "\r\n";
  return std::to_string(mime.size()) + "\n" + mime +
         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>flags</key><integer>1</integer></dict></plist>\n";
}

// Makes the missing parent folders first, so a test can name a deep path in one call and the tree
// follows from its files.
void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  cvtest::WriteFileBytes(p, bytes);
}

// A plain bool without locking: the tests here set it before the call that gets it, so no second
// thread writes to it.
class StopFlag : public ICancelable {
 public:
  bool IsCanceled() override { return canceled; }
  void Cancel() override { canceled = true; }
  bool canceled = false;
};

// Works for both store versions because they share one constructor and one Open signature. The
// store is returned even when Open fails, so a test can look at a closed one; a caller that passes
// no `result` is not told of the failure.
template <typename Store>
std::shared_ptr<Store> Opened(const fs::path& library, int32_t* result = nullptr,
                              const CancelablePtr& cancel = nullptr) {
  auto store = std::make_shared<Store>(library.string(), L"", "");
  const int32_t r = store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr);
  if (result) *result = r;
  return store;
}

// Display names of the children, sorted.
std::vector<std::string> ChildNames(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<std::string> names;
  for (const auto& child : folder->GetSubFolders())
    names.push_back(CorvaneStringUtilities::WStringToUTF8(child->GetDisplayName()));
  // The order in which a file system lists a folder is not fixed, so names are sorted before they
  // are compared with a written list.
  std::sort(names.begin(), names.end());
  return names;
}

// A null folder gives null, so lookups can be chained and the test need only check the last one.
std::shared_ptr<IAssetFolder> Child(const std::shared_ptr<IAssetFolder>& folder, const std::string& name) {
  return folder ? folder->FindSubFolderByName(CorvaneStringUtilities::UTF8ToWString(name)) : nullptr;
}

// File names the iterator yields (sorted), and the results without an item.
struct Walk {
  std::vector<std::string> files;
  int failed = 0;
};

// Counts an item of any class but EMLXEmailAsset as failed, so it suits .emlx mailboxes only;
// CountReadItems serves those kept in an mbox file. A folder that gives no iterator returns the
// same empty Walk as an empty mailbox.
Walk WalkMailbox(const std::shared_ptr<IAssetFolder>& folder) {
  Walk walk;
  auto it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  if (!it) return walk;
  for (it->First(); it->IsValid(); it->Increment()) {
    auto result = it->GetCurrent();
    // The cast is made before the status is looked at: a result without an asset casts to null and
    // falls into the failed branch below.
    auto item = std::dynamic_pointer_cast<EMLXEmailAsset>(result->GetAsset());
    if (result->GetStatus() != kQueryStatusRead || !item) {
      ++walk.failed;
      continue;
    }
    // Only the last path component is kept, so messages from several directories of one mailbox
    // end up in one list, and a name found twice stays in it twice.
    walk.files.push_back(fs::path(item->GetPath()).filename().string());
  }
  std::sort(walk.files.begin(), walk.files.end());
  return walk;
}

using Names = std::vector<std::string>;

// Items a walk reads, whatever their kind.
int CountReadItems(const std::shared_ptr<IAssetFolder>& folder) {
  int read = 0;
  auto it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  // -1 keeps a folder without an iterator apart from one that has nothing to read, which gives 0.
  if (!it) return -1;
  for (it->First(); it->IsValid(); it->Increment()) {
    auto result = it->GetCurrent();
    if (result && result->GetStatus() == kQueryStatusRead && result->GetAsset()) ++read;
  }
  return read;
}

}  // namespace

// The counting and yielding rules of one mailbox's "Messages" folder.
TEST(FolderLayoutMailbox, YieldsOnlyMessageFiles) {
  cvtest::TempDir dir;
  const fs::path messages = dir / "Mail/Box.mbox/Messages";
  Put(messages / "1.emlx", Emlx("one"));
  Put(messages / "2.partial.emlx", Emlx("two"));
  Put(messages / "._3.emlx", "\x00\x05\x16\x07 resource fork");
  Put(messages / "notes.txt", "not a message\n");
  // The extension is matched without regard to case: this file is expected among those read.
  Put(messages / "5.EMLX", Emlx("five"));
  fs::create_directories(messages / "6.emlx");  // a directory named like a message
  // Opening a pipe to read it waits for a writer, and this one has none. That is why both the open
  // and the walk below go through RunsWithoutBlocking.
  ASSERT_EQ(::mkfifo((messages / "7.emlx").c_str(), 0600), 0);
  // The link's target is a well-formed message, so only where it lies can be the reason it is
  // refused.
  Put(dir / "outside/8.emlx", Emlx("outside"));
  fs::create_symlink(dir / "outside/8.emlx", messages / "8.emlx");

  std::shared_ptr<AppleMailDBStoreV1> store;
  ASSERT_TRUE(amdbtest::RunsWithoutBlocking([&] { store = Opened<AppleMailDBStoreV1>(dir / "Mail"); },
                                            {messages / "7.emlx"}));
  auto box = Child(store->GetRootFolder(kFolderTypeRoot), "Box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->GetFolderType(), kFolderTypeMail);
  Walk walk;
  ASSERT_TRUE(amdbtest::RunsWithoutBlocking([&] { walk = WalkMailbox(box); }, {messages / "7.emlx"}));
  EXPECT_EQ(walk.files, (Names{"1.emlx", "2.partial.emlx", "5.EMLX"}));
  // The pipe and the link out are never read: each is an item that fails with its reason,
  // and the count holds them, never the directory or the "._" fork.
  EXPECT_EQ(walk.failed, 2);
  // Five of the eight entries count: 1, 2 and 5, which are read, and 7 and 8, which fail. The
  // fork, the text file and the directory are left out.
  EXPECT_EQ(box->GetItemCount(), 5);
  std::vector<std::wstring> reasons;
  // WalkMailbox keeps only the number of failures, so the mailbox is walked a second time to
  // collect their reasons.
  auto it = box->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  for (it->First(); it->IsValid(); it->Increment())
    if (auto result = it->GetCurrent(); result->GetStatus() != kQueryStatusRead) reasons.push_back(result->GetReadFailure());
  // Sorted so that the fixed indexes below do not depend on the order in which the folder was
  // listed.
  std::sort(reasons.begin(), reasons.end());
  ASSERT_EQ(reasons.size(), 2u);
  // Looks for a part of the text, since the reason may also hold the path of the temporary folder,
  // which changes from run to run.
  EXPECT_NE(reasons[0].find(L"7.emlx: it is not a regular file"), std::wstring::npos);
  EXPECT_NE(reasons[1].find(L"8.emlx: a link to a file outside the library, not followed"), std::wstring::npos);
}

TEST(FolderLayoutMailbox, IteratorEdges) {
  cvtest::TempDir dir;
  fs::create_directories(dir / "Mail/Empty.mbox/Messages");
  Put(dir / "Mail/Two.mbox/Messages/1.emlx", Emlx("one"));
  Put(dir / "Mail/Two.mbox/Messages/2.emlx", Emlx("two"));
  auto store = Opened<AppleMailDBStoreV1>(dir / "Mail");
  auto root = store->GetRootFolder(kFolderTypeRoot);

  auto empty = Child(root, "Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetItemCount(), 0);
  auto it = empty->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  it->First();
  EXPECT_FALSE(it->HasCurrent());
  // Starts at a value that cannot be right, so a GetItemCount that writes nothing would fail the
  // check.
  uint64_t count = 99;
  it->GetItemCount(&count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(empty->CreateAssetIterator(1, nullptr, nullptr, nullptr)) << "only mode 0 walks";

  auto two = Child(root, "Two");
  auto walk = two->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  walk->First();
  ASSERT_TRUE(walk->HasCurrent());
  // Either file may come first, so the test asks which one it got and works out the other from it.
  const std::string first = std::dynamic_pointer_cast<EMLXEmailAsset>(walk->GetCurrent()->GetAsset())->GetPath();
  walk->First();  // a second First does not restart
  walk->Increment();
  ASSERT_TRUE(walk->HasCurrent());
  // The file goes between Increment and GetCurrent: a result without an item, status 2.
  const std::string second = fs::path(first).filename() == "1.emlx" ? "2.emlx" : "1.emlx";
  fs::remove(dir / "Mail/Two.mbox/Messages" / second);
  auto gone = walk->GetCurrent();
  EXPECT_EQ(gone->GetStatus(), kQueryStatusReadFailed);
  EXPECT_FALSE(gone->GetAsset());
  // A failed item still takes up its place in the walk: it needs an Increment of its own, and only
  // then is the end reached.
  walk->Increment();
  EXPECT_FALSE(walk->HasCurrent());
}

// Message files counted when the library was opened and gone when their mailbox is read are
// failed items with that reason, one each, in version-1 and version-2 mailboxes alike (the
// census's folders of found .emlx files walk the same way): never an empty mailbox that
// passes for written.
TEST(FolderLayoutMailbox, FilesGoneSinceTheOpenAreFailedItems) {
  struct Case {
    const char* what;
    int version;
    const char* messages;  // below the library
    // How many of the five files are deleted after the open, starting from 1.emlx.
    int gone;
  };
  const Case cases[] = {
      {"version 1, all five gone", 1, "Box.mbox/Messages", 5},
      {"version 1, three of five gone", 1, "Box.mbox/Messages", 3},
      {"version 2, two of five gone", 2, "Box.mbox/0A1B2C3D-0000-4000-8000-000000000001/Data/Messages", 2},
      {"version 1, none gone", 1, "Box.mbox/Messages", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    const fs::path messages = dir / "Mail" / c.messages;
    for (int n = 1; n <= 5; ++n) {
      const std::string name = std::to_string(n);
      // Not "m" + a new string: GCC 12's -Wrestrict false positive.
      Put(messages / (name + ".emlx"), Emlx(std::string(1, 'm') + name));
    }
    // Held through the base class so that the checks below are the same code for both versions.
    std::shared_ptr<AssetStoreBase> store;
    if (c.version == 1) store = Opened<AppleMailDBStoreV1>(dir / "Mail");
    else store = Opened<AppleMailDBStoreV2>(dir / "Mail");
    auto box = Child(store->GetRootFolder(kFolderTypeRoot), "Box");
    ASSERT_TRUE(box);
    // Read before anything is deleted: this shows that the five files were counted at the open,
    // which is what makes a later absence a failure and not just a smaller mailbox.
    ASSERT_EQ(box->GetItemCount(), 5);
    // With gone = 3 this deletes 1, 2 and 3.emlx and leaves 4 and 5, so the walk must give two
    // read items and three reasons.
    for (int n = 1; n <= c.gone; ++n) fs::remove(messages / (std::to_string(n) + ".emlx"));
    std::vector<std::wstring> reasons;
    int read = 0;
    auto it = box->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    for (it->First(); it->IsValid(); it->Increment()) {
      auto result = it->GetCurrent();
      if (result->GetStatus() == kQueryStatusRead && result->GetAsset()) ++read;
      else reasons.push_back(result->GetReadFailure());
    }
    // Missing files are reported item by item; they do not put the iterator itself into an error
    // state.
    EXPECT_EQ(it->GetLastError(), 0);
    EXPECT_EQ(read, 5 - c.gone);
    ASSERT_EQ(reasons.size(), static_cast<size_t>(c.gone));
    for (const std::wstring& reason : reasons)
      EXPECT_NE(reason.find(L"a message file counted when the source was opened was gone when its mailbox was read"),
                std::wstring::npos)
          << CorvaneStringUtilities::WStringToUTF8(reason);
  }
}

// A mailbox that cannot be read ends neither the scan nor the walk of its siblings.
TEST(FolderLayoutMailbox, BrokenMailboxKeepsItsSiblings) {
  cvtest::TempDir dir;
  const fs::path boxes = dir / "Mail/Mailboxes";
  Put(boxes / "A.mbox/mbox", "From x\nSubject: a\n\nA.\n");     // an mbox file, no Messages folder
  Put(boxes / "B.mbox/Messages", "a file where a folder belongs");  // Messages is a file
  Put(boxes / "C.mbox/Messages/1.emlx", Emlx("c"));
  Put(boxes / "D.mbox/Messages/1.emlx", Emlx("d"));
  // A link back up, out of the library, is not followed (nor one named like a mailbox): each is
  // a folder not read.
  fs::create_symlink("../..", boxes / "Loop");
  fs::create_symlink("../..", boxes / "E.mbox");
  // Both versions open the same tree, one after the other, so the expected folder names hold for
  // either.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Set to a value other than success, so the check below depends on Opened having stored Open's
    // result.
    int32_t result = -1;
    std::shared_ptr<AssetStoreBase> store;
    if (version == 1) store = Opened<AppleMailDBStoreV1>(dir / "Mail", &result);
    else store = Opened<AppleMailDBStoreV2>(dir / "Mail", &result);
    EXPECT_EQ(result, kResultSuccess);
    auto mailboxes = Child(store->GetRootFolder(kFolderTypeRoot), "Mailboxes");
    ASSERT_TRUE(mailboxes);
    EXPECT_EQ(ChildNames(mailboxes), (Names{"A", "B", "C", "D", "E", "Loop"}));
    for (const char* name : {"E", "Loop"})
      EXPECT_EQ(Child(mailboxes, name)->GetUnreadReason(), L"a link to a folder outside the library, not followed");
    EXPECT_EQ(Child(mailboxes, "C")->GetUnreadReason(), L"");
    EXPECT_EQ(Child(mailboxes, "B")->GetItemCount(), 0);
    EXPECT_EQ(WalkMailbox(Child(mailboxes, "B")).files.size(), 0u);
    // A is a mailbox of its mbox file: its one message is read, not an empty mailbox.
    EXPECT_EQ(Child(mailboxes, "A")->GetItemCount(), 1);
    EXPECT_EQ(CountReadItems(Child(mailboxes, "A")), 1);
    // Version 1 only: these messages lie directly in the mailbox's Messages folder, while a
    // version-2 mailbox takes its .emlx files from below its UUID child and would count none.
    if (version == 1) {
      EXPECT_EQ(Child(mailboxes, "C")->GetItemCount(), 1);
      EXPECT_EQ(WalkMailbox(Child(mailboxes, "D")).files, (Names{"1.emlx"}));
    }
  }
}

TEST(FolderLayoutMailbox, RetrieveAssetComparesResolvedComponents) {
  cvtest::TempDir dir;
  Put(dir / "Mail/Work.mbox/Messages/1.emlx", Emlx("work"));
  Put(dir / "Mail/Work.mbox-old/Messages/1.emlx", Emlx("old"));
  Put(dir / "Mail/Other.mbox/Messages/1.emlx", Emlx("other"));
  Put(dir / "outside.emlx", Emlx("outside"));
  // The target exists and is a valid message, so the refusal expected below comes from where the
  // link leads, not from a file that fails to open.
  fs::create_symlink(dir / "outside.emlx", dir / "Mail/Work.mbox/Messages/link.emlx");
  auto store = Opened<AppleMailDBStoreV1>(dir / "Mail");
  auto work = Child(store->GetRootFolder(kFolderTypeRoot), "Work");
  ASSERT_TRUE(work);
  // The ids are joined as text, not as fs::path values made normal, so that "." and ".." reach
  // RetrieveAsset as written.
  const std::string base = (dir / "Mail").string();
  const struct {
    std::string id;
    int32_t want;
  } cases[] = {
      {base + "/Work.mbox/Messages/1.emlx", kResultSuccess},
      {base + "/Work.mbox/./Messages/1.emlx", kResultSuccess},
      {base + "/Work.mbox-old/Messages/1.emlx", kResultFailed},  // a byte prefix, not a folder
      {base + "/Work.mbox/../Other.mbox/Messages/1.emlx", kResultFailed},
      {base + "/Work.mbox/Messages/link.emlx", kResultFailed},  // leads out of the library
      {base + "/Work.mbox/Messages/9.emlx", kResultFailed},
      {base + "/Work.mbox", kResultFailed},
      {(dir / "outside.emlx").string(), kResultFailed},
      {"", kResultFailed},
  };
  for (const auto& c : cases) {
    std::shared_ptr<IAsset> item;
    EXPECT_EQ(work->RetrieveAsset(c.id, nullptr, nullptr, item), c.want) << c.id;
    // The item is set exactly when the call succeeds; each refused id must leave it null.
    EXPECT_EQ(item != nullptr, c.want == kResultSuccess) << c.id;
  }
}

TEST(FolderLayoutMailbox, VersionTwoCollectsMessagesBelowTheUUIDChild) {
  cvtest::TempDir dir;
  // A mailbox's child folder with a name of this form is where a version-2 store looks for
  // messages.
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const fs::path inbox = dir / "Mail/Inbox.mbox";
  Put(inbox / uuid / "Data/Messages/1.emlx", Emlx("a"));
  // A Messages folder under a numbered folder of Data belongs to the mailbox just like the one
  // directly in Data.
  Put(inbox / uuid / "Data/1/Messages/1001.emlx", Emlx("b"));
  // Attachments is not searched, even where a Messages folder lies inside it.
  Put(inbox / uuid / "Data/Attachments/1/Messages/5.emlx", Emlx("ignored"));
  // The search does not go down into a Messages folder it has found, so one nested in it adds
  // nothing.
  Put(inbox / uuid / "Data/Messages/Messages/6.emlx", Emlx("nested"));
  Put(inbox / "Messages/7.emlx", Emlx("not below the uuid"));
  Put(dir / "Mail/NoUUID.mbox/Messages/1.emlx", Emlx("c"));
  Put(dir / "Mail/.Hidden.mbox" / uuid / "Data/Messages/1.emlx", Emlx("hidden"));
  auto store = Opened<AppleMailDBStoreV2>(dir / "Mail");
  auto root = store->GetRootFolder(kFolderTypeRoot);
  // NoUUID is listed although it will turn out empty, as its name alone makes it a mailbox; the
  // folder whose name starts with a dot is left out with all it holds.
  EXPECT_EQ(ChildNames(root), (Names{"Inbox", "NoUUID"}));
  auto box = Child(root, "Inbox");
  // Of the five files below Inbox.mbox only 1.emlx and 1001.emlx count.
  EXPECT_EQ(box->GetItemCount(), 2);
  EXPECT_EQ(WalkMailbox(box).files, (Names{"1.emlx", "1001.emlx"}));
  EXPECT_EQ(Child(root, "NoUUID")->GetItemCount(), 0);
  EXPECT_TRUE(WalkMailbox(Child(root, "NoUUID")).files.empty());
}

// A mailbox keeps its message directories (compactly, as the part below its own directory where
// they lie there) and gives them back whole, in the order found, for every form of its path.
TEST(FolderLayoutMailbox, GivesBackItsMessageDirectoriesAsFound) {
  for (const std::string& path : {std::string("/lib/Mail/Box.mbox"), std::string("/lib/Mail/Box.mbox/"),
                                  std::string("Box.mbox"), std::string("")}) {
    // Built directly, without a store: the first two paths need not exist, since only the way the
    // path is kept and joined is tested.
    AppleMailAssetFolderV1 box(L"Box", path, {}, {});
    // The trailing slash must not be doubled, and the empty path must give plain "Messages",
    // without a leading slash that would turn it into an absolute path.
    EXPECT_EQ(box.GetMessageDirectories(), Names{(fs::path(path) / "Messages").string()}) << path;
  }
  cvtest::TempDir dir;
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const fs::path inbox = dir / "Mail/Inbox.mbox";
  for (const char* at : {"Data/Messages", "Data/1/Messages", "Data/1/2/Messages", "Data/9/Messages"})
    Put(inbox / uuid / at / "1.emlx", Emlx("a"));
  auto store = Opened<AppleMailDBStoreV2>(dir / "Mail");
  // Mailboxes of a version-2 store can also be cast to the version-1 folder class, which is where
  // GetMessageDirectories is reached from here.
  auto box = std::dynamic_pointer_cast<AppleMailAssetFolderV1>(Child(store->GetRootFolder(kFolderTypeRoot), "Inbox"));
  ASSERT_TRUE(box);
  Names found;
  AppleMailAssetFolderV2::CollectMessageDirectories((fs::path(box->GetFolderPath()) / uuid).string(), found, 16);
  // Rules out that the comparison below passes because both lists are empty.
  EXPECT_EQ(found.size(), 4u);
  // Compared unsorted on purpose: both lists come from scans of the same unchanged tree, so the
  // order must agree as well as the names.
  EXPECT_EQ(box->GetMessageDirectories(), found);
  EXPECT_EQ(box->GetItemCount(), 4);
}

TEST(FolderLayoutStore, OpenAndIdentity) {
  cvtest::TempDir dir;
  Put(dir / "Mail/Mailboxes/Work.mbox/Messages/1.emlx", Emlx("w"));
  // The ending is dropped from the display name, so "Work.mbox" and "Work.imapmbox" both become
  // "Work"; the second one gets " (1)" so that each can be found by name.
  Put(dir / "Mail/Mailboxes/Work.imapmbox/Messages/1.emlx", Emlx("w2"));  // same name: both kept
  fs::create_directories(dir / "Mail/Mailboxes/Nothing/Deeper");
  // Not made with Opened, because the name, the type and the supported folder types must be right
  // before any Open.
  auto v1 = std::make_shared<AppleMailDBStoreV1>((dir / "Mail").string(), L"", "");
  EXPECT_EQ(v1->GetDisplayName(), L"Apple Mail Database");
  EXPECT_EQ(v1->GetStoreType(), kStoreTypeAppleMailV1);
  EXPECT_TRUE(v1->SupportsFolderType(kFolderTypeMail));
  EXPECT_FALSE(v1->SupportsFolderType(kFolderTypeContacts));
  EXPECT_EQ(v1->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), kResultFailed) << "never created";
  EXPECT_FALSE(v1->IsOpen());
  // The refused call above leaves the store usable: this Open succeeds, and so does repeating it
  // on the store that is now open.
  EXPECT_EQ(v1->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  EXPECT_EQ(v1->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  auto root = v1->GetRootFolder(kFolderTypeRoot);
  EXPECT_EQ(root->GetFolderType(), kFolderTypeRoot);
  EXPECT_EQ(ChildNames(root), (Names{"Mailboxes"}));  // containers without mailboxes are left out
  auto mailboxes = Child(root, "Mailboxes");
  EXPECT_EQ(mailboxes->GetFolderType(), kFolderTypeSubFolder);
  auto none = mailboxes->CreateAssetIterator(0, nullptr, nullptr, nullptr);  // exporting a container succeeds
  ASSERT_TRUE(none);
  none->First();
  EXPECT_FALSE(none->HasCurrent());
  EXPECT_EQ(ChildNames(mailboxes), (Names{"Work", "Work (1)"}));
  // Which of the two folders keeps the bare name depends on the listing order, so only the number
  // of messages in each is checked.
  for (const char* name : {"Work", "Work (1)"}) EXPECT_EQ(WalkMailbox(Child(mailboxes, name)).files.size(), 1u);
  EXPECT_THROW(v1->GetDefaultFolderMutable(kAssetTypeEmail, false), std::runtime_error);

  // Not opened at all: a name given to the constructor replaces the default one.
  auto v2 = std::make_shared<AppleMailDBStoreV2>((dir / "Mail").string(), L"Named", "");
  EXPECT_EQ(v2->GetDisplayName(), L"Named");
  EXPECT_EQ(v2->GetStoreType(), kStoreTypeAppleMailV2);
}

TEST(FolderLayoutStore, CancelledOpenLeavesTheStoreClosed) {
  cvtest::TempDir dir;
  Put(dir / "Mail/Work.mbox/Messages/1.emlx", Emlx("w"));
  auto cancel = std::make_shared<StopFlag>();
  cancel->canceled = true;
  int32_t result = -1;
  auto v1 = Opened<AppleMailDBStoreV1>(dir / "Mail", &result, cancel);
  EXPECT_EQ(result, kResultCancelled);
  EXPECT_FALSE(v1->IsOpen());
  auto v2 = Opened<AppleMailDBStoreV2>(dir / "Mail", &result, cancel);
  EXPECT_EQ(result, kResultCancelled);
  EXPECT_FALSE(v2->IsOpen());
  // A closed store has no folder tree to hand out, so callers must expect null here.
  EXPECT_FALSE(v2->GetRootFolder(kFolderTypeRoot));
}

// Every generated library gives its store, closed.
TEST(StoreFactory, GeneratedLibraries) {
  const struct {
    const char* library;
    int storeType;  // -1: no store
  } cases[] = {
      {"db_v7", kStoreTypeAppleMailDB},         {"db_v2", kStoreTypeAppleMailDB},
      {"folder_v1", kStoreTypeAppleMailV1},     {"folder_v2", kStoreTypeAppleMailV2},
      {"folder_v2_uuid", kStoreTypeAppleMailV2}, {"empty_library", kStoreTypeAppleMailV1},
      {"symlink_loop", kStoreTypeAppleMailV1},  {"mbox_archive", kStoreTypeMailboxArchive},
      {"broken_index_folder", -1},              {"broken_v2_no_accounts", kStoreTypeAppleMailV2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    amdbtest::GeneratedCase lib(c.library);
    auto store = AppleMailStoreHelper::CreateStore(lib.Library(), L"Apple Mail Store", "", 0, nullptr);
    if (c.storeType < 0) {
      EXPECT_FALSE(store);
      continue;
    }
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetStoreType(), c.storeType);
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(store->GetLocation(), lib.Library());
    // The type number alone would not show that the right class was built, so the class is checked
    // too. The last branch takes any type not named before it: a new store type in the table needs
    // a branch of its own.
    const bool rightClass =
        c.storeType == kStoreTypeAppleMailDB ? !!std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store)
        : c.storeType == kStoreTypeAppleMailV1 ? !!std::dynamic_pointer_cast<AppleMailDBStoreV1>(store)
        : c.storeType == kStoreTypeAppleMailV2 ? !!std::dynamic_pointer_cast<AppleMailDBStoreV2>(store)
                                               : !!std::dynamic_pointer_cast<MBOXAssetStore>(store);
    EXPECT_TRUE(rightClass);
  }
}

TEST(StoreFactory, CancelledProbeGivesNoStore) {
  cvtest::TempDir dir;
  Put(dir / "Mail/Work.mbox/Messages/1.emlx", Emlx("w"));
  auto cancel = std::make_shared<StopFlag>();
  cancel->canceled = true;
  // The same tree without the cancel is an ordinary version-1 library, so the missing store is due
  // to the cancel alone.
  EXPECT_FALSE(AppleMailStoreHelper::CreateStore((dir / "Mail").string(), L"", "", 0, cancel));
}

namespace {

// Every item the folders at and below `folder` read, by subject line.
void ReadAll(const std::shared_ptr<IAssetFolder>& folder, std::multiset<std::string>& subjects) {
  if (auto it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr)) {
    for (it->First(); it->IsValid(); it->Increment()) {
      auto result = it->GetCurrent();
      if (result && result->GetStatus() == kQueryStatusRead && result->GetAsset())
        subjects.insert(CorvaneStringUtilities::WStringToUTF8(result->GetAsset()->GetPreviewText()));
    }
  }
  for (const auto& child : folder->GetSubFolders()) ReadAll(child, subjects);
}

}  // namespace

// A Mailboxes folder that holds a mailbox of one mbox file beside .emlx mailboxes (of version
// 1 or 2): whichever kind the folder lists first, the store made for it reads every message of
// both kinds, and no messages folder that is not there is blamed.
TEST(FolderLayoutStores, MixedMailboxKindsAreAllRead) {
  const std::string mboxFile =
      "From a@example.com Mon Jan  1 10:00:00 2024\nSubject: kept in mbox 1\n\nOne.\n\n"
      "From a@example.com Mon Jan  1 10:01:00 2024\nSubject: kept in mbox 2\n\nTwo.\n";
  for (const bool version2 : {false, true}) {
    SCOPED_TRACE(version2 ? "version 2 .emlx mailbox" : "version 1 .emlx mailbox");
    std::set<bool> ordersSeen;  // true: the mbox-file mailbox listed first
    // The listing order cannot be set, only provoked: each attempt uses new mailbox names in a new
    // folder until both orders have come up, or 64 attempts are used.
    for (int attempt = 0; attempt < 64 && ordersSeen.size() < 2; ++attempt) {
      cvtest::TempDir dir;
      const fs::path boxes = dir / "Mail/Mailboxes";
      const std::string archived = "Archived" + std::to_string(attempt) + ".mbox";
      const std::string current = "Current" + std::to_string(attempt) + ".mbox";
      Put(boxes / archived / "mbox", mboxFile);
      const fs::path messages = version2 ? boxes / current / "3F2504E0-4F89-41D3-9A0C-0305E82C3301/Data/Messages"
                                         : boxes / current / "Messages";
      Put(messages / "1.emlx", Emlx("emlx-one"));
      Put(messages / "2.emlx", Emlx("emlx-two"));
      // The folder holds just these two mailboxes, so its first entry settles the order.
      const bool mboxFirst = fs::directory_iterator(boxes)->path().filename() == archived;
      // insert reports false for an order already tested; the attempt then ends before a store is
      // made.
      if (!ordersSeen.insert(mboxFirst).second) continue;
      SCOPED_TRACE(mboxFirst ? "mbox-file mailbox listed first" : ".emlx mailbox listed first");

      // Capturing starts before the store is created, so that messages from the probe are caught
      // along with those from the open and the reading.
      cvtest::CapturedErrors errors;
      auto store = AppleMailStoreHelper::CreateStore((dir / "Mail").string(), L"", "", 0, nullptr);
      ASSERT_TRUE(store);
      ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
      std::multiset<std::string> subjects;
      ReadAll(store->GetRootFolder(kFolderTypeRoot), subjects);
      std::string all;
      for (const std::string& s : subjects) all += s + " | ";
      // Two messages from the mbox file and two .emlx files. A message read twice would make it
      // five, which the search by subject below would not notice.
      EXPECT_EQ(subjects.size(), 4u) << all;
      for (const char* subject : {"kept in mbox 1", "kept in mbox 2", "emlx-one", "emlx-two"})
        EXPECT_NE(all.find(subject), std::string::npos) << subject << " not read: " << all;
      EXPECT_EQ(errors.Text().find("messages folder"), std::string::npos) << errors.Text();
      store->Close(nullptr, nullptr);
    }
    // Without this check the test would pass with one of the two orders untried.
    EXPECT_EQ(ordersSeen.size(), 2u) << "the file system listed the mailboxes in one order only";
  }
}

// A version-1 mailbox holding both an mbox file and Messages/*.emlx: its messages are the .emlx
// files, and the mbox file is read as a folder of its own below it (of the mailbox's name), with
// a warning that names its path.
TEST(FolderLayoutMailbox, MboxFileBesideMessagesIsReadAndNamed) {
  cvtest::TempDir dir;
  const fs::path box = dir / "Mail/Mailboxes/Box.mbox";
  Put(box / "Messages/1.emlx", Emlx("one"));
  Put(box / "mbox", "From a\nSubject: a\n\nA.\n\nFrom b\nSubject: b\n\nB.\n");
  Put(dir / "Mail/Mailboxes/Plain.mbox/Messages/1.emlx", Emlx("plain"));
  auto store = Opened<AppleMailDBStoreV1>(dir / "Mail");
  auto mailboxes = Child(store->GetRootFolder(kFolderTypeRoot), "Mailboxes");
  ASSERT_TRUE(mailboxes);
  auto both = Child(mailboxes, "Box");
  ASSERT_TRUE(both);
  EXPECT_EQ(WalkMailbox(both).files, (Names{"1.emlx"}));
  // The warning belongs to the folder made for the mbox file, not to the mailbox around it.
  EXPECT_EQ(both->GetReadWarning(), L"");
  auto beside = Child(both, "Box");
  ASSERT_TRUE(beside);
  // The file holds two messages, a and b; neither appears in the mailbox's own walk above.
  EXPECT_EQ(beside->GetItemCount(), 2);
  EXPECT_EQ(beside->GetReadWarning(), L"the mbox file " + (box / "mbox").wstring() +
                                          L" beside its mailbox's Messages folder is read as a folder of its own");
  EXPECT_EQ(Child(mailboxes, "Plain")->GetReadWarning(), L"");
  EXPECT_EQ(Child(mailboxes, "Plain")->GetSubFolderCount(), 0u);
}

// A mailbox kept as an mbox file that cannot be read (here a pipe) is a folder not read, in
// both folder layouts, never an empty mailbox.
TEST(FolderLayoutMailbox, UnreadableMboxFileIsAFolderNotRead) {
  cvtest::TempDir dir;
  const fs::path boxes = dir / "Mail/Mailboxes";
  Put(boxes / "Good.mbox/mbox", "From x\nSubject: a\n\nA.\n");
  // This mailbox holds nothing but the pipe, so there is no Messages folder to fall back on.
  fs::create_directories(boxes / "Pipe.mbox");
  ASSERT_EQ(::mkfifo((boxes / "Pipe.mbox/mbox").c_str(), 0600), 0);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    std::shared_ptr<AssetStoreBase> store;
    // The open itself is guarded, as it is the scan of the mailboxes that comes across the pipe.
    ASSERT_TRUE(amdbtest::RunsWithoutBlocking(
        [&] {
          if (version == 1) store = Opened<AppleMailDBStoreV1>(dir / "Mail");
          else store = Opened<AppleMailDBStoreV2>(dir / "Mail");
        },
        {boxes / "Pipe.mbox/mbox"}));
    auto mailboxes = Child(store->GetRootFolder(kFolderTypeRoot), "Mailboxes");
    ASSERT_TRUE(mailboxes);
    // The folder has to stay in the tree, since its reason can only be reported if there is a
    // folder to ask.
    ASSERT_TRUE(Child(mailboxes, "Pipe"));
    EXPECT_EQ(Child(mailboxes, "Pipe")->GetUnreadReason(), L"its file \"mbox\" is not a regular file");
    EXPECT_EQ(Child(mailboxes, "Good")->GetUnreadReason(), L"");
    EXPECT_EQ(Child(mailboxes, "Good")->GetItemCount(), 1);
  }
}
