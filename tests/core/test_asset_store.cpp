// AssetStoreBase: open and close, lookups, MapAssetFolderRelative, item counts.
#include <gtest/gtest.h>

#include <future>

#include "AssetTestSupport.h"
#include "CoreTestHelpers.h"
#include "core/model/AssetBases.h"

using namespace cvassettest;
using cvcoretest::CaptureErrors;

namespace {

// Checks AssetStoreBase through TestStore and TestFolder, then the query result, iterator and
// asset base classes on their own. Notifications travel through the main queue, so the first test
// drains it before reading what the observer saw. The folder tests build trees with Make, Root and
// Add and compare paths or pointers, while CaptureErrors collects the error lines so that a silent
// miss and a logged failure can be told apart. FlagCancel counts its polls, which shows whether a
// store still holds it.
class FlagCancel : public ICancelable {
 public:
  bool IsCanceled() override {
    ++polls;
    return cancelled;
  }
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
  int polls = 0;
};

std::wstring PathOf(const std::shared_ptr<IAssetFolder>& f) { return f ? f->GetFullPath() : L"<none>"; }

}  // namespace

TEST(AssetStoreBase, OpenCloseAndNotifications) {
  DrainMainQueue();
  auto observer = std::make_shared<RecordingObserver>();
  auto centre = CVNotificationCenter::Instance();
  auto eOpen = centre->AddObserver(AssetStoreOpenNotification::TypeId(), observer);
  auto eClose = centre->AddObserver(AssetStoreCloseNotification::TypeId(), observer);

  auto store = std::make_shared<TestStore>();
  EXPECT_EQ(store->Close(nullptr, nullptr), kResultSuccess);  // never opened: nothing posted
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_TRUE(store->GetRootFolderMutable());
  auto cancel = std::make_shared<FlagCancel>();
  EXPECT_EQ(store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  // Already open: nothing is done, and the cancel object of an Open is forgotten at its end.
  const int polls = cancel->polls;
  store->CheckCanceled();
  EXPECT_EQ(cancel->polls, polls);
  EXPECT_EQ(store->Close(nullptr, nullptr), kResultSuccess);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  DrainMainQueue();
  // Open and Close have each been called twice, but only the first Open and the second Close
  // changed the state, so there is one notification of each kind.
  ASSERT_EQ(observer->seen.size(), 2u);
  EXPECT_EQ(observer->seen[0]->GetType(), AssetStoreOpenNotification::TypeId());
  EXPECT_EQ(observer->seen[1]->GetType(), AssetStoreCloseNotification::TypeId());
  EXPECT_EQ(observer->seen[1]->GetSender().get(), static_cast<ICVNotificationSender*>(store.get()));

  // Cancelled while loading: result 1, closed, root cleared.
  cancel->cancelled = true;
  EXPECT_EQ(store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr), kResultCancelled);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  // A location that cannot be prepared, or a failing tree load, fails the Open.
  store->prepareOk = false;
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), kResultFailed);
  store->prepareOk = true;
  store->loadResult = 2;
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), kResultFailed);
  EXPECT_FALSE(store->IsOpen());
  DrainMainQueue();
  // A cancelled or failed Open posts neither an open nor a close notification, so the count is
  // still two.
  EXPECT_EQ(observer->seen.size(), 2u);
  // The centre is shared through Instance() and would keep the registrations after this test, so
  // each is removed with the token that AddObserver returned.
  centre->RemoveObserver(AssetStoreOpenNotification::TypeId(), eOpen);
  centre->RemoveObserver(AssetStoreCloseNotification::TypeId(), eClose);

  // Not held by a shared pointer: posting needs the store's own pointer.
  TestStore loose;
  // Close posts nothing for a store that is not open, so the flag is forced on to reach the
  // posting code.
  loose.SetOpen(true);
  EXPECT_THROW(loose.NotifyStoreOpened(), std::bad_weak_ptr);
  EXPECT_THROW(loose.Close(nullptr, nullptr), std::bad_weak_ptr);
}

TEST(AssetStoreBase, IdentityLocationsAndBaseAnswers) {
  auto store = std::make_shared<TestStore>(L"Name", "", "/old");
  EXPECT_EQ(store->GetDisplayName(), L"Name");
  EXPECT_EQ(store->GetStoreType(), kStoreTypeEML);
  EXPECT_EQ(store->GetStoreFlags(), 0);
  EXPECT_FALSE(store->SupportsLiveUpdate());
  EXPECT_EQ(store->DeleteFolderState("x"), 0);
  try {
    store->UnimplementedOperation();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Need to implement in derived class.");
  }
  try {
    store->AssetStoreBase::GetDefaultFolderMutable(2, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
  }

  EXPECT_EQ(store->SetStoreLocations({}), kResultFailed);
  EXPECT_EQ(store->SetStoreLocations({std::make_shared<ILocationBase>()}), kResultFailed);
  // Only the first entry counts: /new becomes the location and /ignored has no effect.
  EXPECT_EQ(store->SetStoreLocations({std::make_shared<StorageLocation>("/new"),
                                      std::make_shared<StorageLocation>("/ignored")}),
            kResultSuccess);
  EXPECT_EQ(store->GetLocation(), "/new");
  store->SetOpen(true);
  EXPECT_EQ(store->SetStoreLocations({std::make_shared<StorageLocation>("/later")}), kResultFailed);
  EXPECT_EQ(store->GetLocation(), "/new");

  // The type comes from the extension, compared without regard to case. A bare ost has no dot and
  // so no extension, which leaves PST; in /x/ost.pst the stem does not count either.
  EXPECT_EQ(PSTStoreTypeForPath("/x/Outlook.pst"), kStoreTypePST);
  EXPECT_EQ(PSTStoreTypeForPath("/x/Outlook.OST"), kStoreTypeOST);
  EXPECT_EQ(PSTStoreTypeForPath("ost"), kStoreTypePST);
  for (int t : {0, 7, 8, 9, 10, -1}) EXPECT_EQ(FolderTypeToAssetType(t), kAssetTypeAll) << t;
  // Folder types and asset types are numbered differently, so a number cannot be passed through: 1
  // gives 4, 4 gives 2 and 6 gives 5.
  EXPECT_EQ(FolderTypeToAssetType(1), 4);
  EXPECT_EQ(FolderTypeToAssetType(4), 2);
  EXPECT_EQ(FolderTypeToAssetType(6), 5);
  // The other three folder types, by name.
  EXPECT_EQ(FolderTypeToAssetType(kFolderTypeContacts), kAssetTypeContact);
  EXPECT_EQ(FolderTypeToAssetType(kFolderTypeJournal), kAssetTypeJournal);
  EXPECT_EQ(FolderTypeToAssetType(kFolderTypeNotes), kAssetTypeNote);
  EXPECT_EQ(PSTStoreTypeForPath(".oSt"), kStoreTypeOST);
  EXPECT_EQ(PSTStoreTypeForPath("/x/ost.pst"), kStoreTypePST);
}

TEST(AssetStoreBase, RetrieveByUIDAndByPath) {
  CaptureErrors errors;
  auto store = TestStore::Make();
  auto root = store->Root();
  auto a = store->Add(root, L"A");
  auto b = store->Add(a, L"B");
  EXPECT_EQ(store->RetrieveFolderMutable(root->GetFolderUID()), root);
  // A folder's UID is its full path with the slashes percent-encoded, so /A/B/ is written
  // %2FA%2FB%2F.
  EXPECT_EQ(store->RetrieveFolder("%2FA%2FB%2F"), b);
  EXPECT_EQ(store->RetrieveFolderMutable("%2FX%2F"), nullptr);
  EXPECT_EQ(store->RetrieveFolderMutableByPath({}), root);
  EXPECT_EQ(store->RetrieveFolderByPath({L"A", L"B"}), b);
  // X is missing under A, so the walk ends in null; the unknown name is not skipped to reach B.
  EXPECT_EQ(store->RetrieveFolderMutableByPath({L"A", L"X", L"B"}), nullptr);
  EXPECT_EQ(errors.Text(), "");
  EXPECT_EQ(store->RetrieveFolderMutableLocal("x", nullptr), nullptr);
  EXPECT_EQ(errors.Text(), "ERROR: RetrieveFolderMutableLocal got a null folder to look\n");

  // The parent is named by its UID and must already exist: %2FA%2F resolves to /A/, while an
  // unknown parent gives null instead of being created.
  auto made = store->CreateAssetFolder("%2FA%2F", L"C", kFolderTypeMail, "");
  EXPECT_EQ(PathOf(made), L"/A/C/");
  EXPECT_EQ(store->CreateAssetFolder("%2FNone%2F", L"C", kFolderTypeMail, ""), nullptr);
}

// One mapping case: the source tree, what to map, and what the target must look like.
TEST(AssetStoreBase, MapAssetFolderRelativeTable) {
  auto source = TestStore::Make(L"Source Store");
  auto sRoot = source->Root();
  auto sA = source->Add(sRoot, L"A");
  auto sB = source->Add(sA, L"B", kFolderTypeMail);
  // The empty parent pointer cuts this folder off from the tree although it still knows its source
  // store, so climbing from it cannot reach the root.
  auto detached = std::make_shared<TestFolder>(L"Detached", source, std::weak_ptr<IAssetFolderMutable>());

  struct Case {
    const char* label;
    std::function<void(TestStore&)> prepare;
    std::shared_ptr<IAssetFolder> from;
    bool create;
    // True passes the target's folder X as the destination, so the source path is rebuilt below it
    // and not below the root: /A/B/ becomes /X/A/B/.
    bool relativeToX;
    std::wstring expected;  // full path of the answer, or <none>
    std::string errorLines;
  };
  // Expected once even though two levels are made: after A lands in the default folder, B is
  // created under that A without another fallback.
  const std::string fallbackLine =
      "ERROR: CreateAssetFolder failed - creating the folder in defaultfolder instead\n";
  std::vector<Case> cases = {
      {"create both levels", nullptr, sB, true, false, L"/A/B/", ""},
      {"reuse A, create B", [](TestStore& t) { t.Add(t.Root(), L"A"); }, sB, true, false, L"/A/B/", ""},
      {"create=false, missing", nullptr, sB, false, false, L"<none>", ""},
      {"create=false, partly there", [](TestStore& t) { t.Add(t.Root(), L"A"); }, sB, false, false,
       L"<none>", ""},
      {"create=false, all there",
       [](TestStore& t) { t.Add(t.Add(t.Root(), L"A"), L"B"); }, sB, false, false, L"/A/B/", ""},
      {"source root maps to the target root", nullptr, sRoot, true, false, L"/", ""},
      {"under a given destination root", [](TestStore& t) { t.Add(t.Root(), L"X"); }, sB, true, true,
       L"/X/A/B/", ""},
      {"second attempt: the source folder's type",
       [](TestStore& t) { t.Root()->refuseType = kFolderTypeSubFolder; }, sB, true, false, L"/A/B/", ""},
      {"third attempt: the default folder",
       [](TestStore& t) {
         // The default folder must exist before the root starts to refuse, because it sits under
         // the root and could not be made there afterwards.
         t.GetDefaultFolderMutable(kAssetTypeEmail, true);
         t.Root()->refuseAll = true;
       },
       sB, true, false, L"/Default/A/B/", fallbackLine},
      {"every attempt fails", [](TestStore& t) {
         t.GetDefaultFolderMutable(kAssetTypeEmail, true);
         t.Root()->refuseAll = true;
         // Looks up the default folder made above without creating one, and makes it refuse too,
         // so the last attempt has nowhere left to go.
         std::dynamic_pointer_cast<TestFolder>(t.GetDefaultFolderMutable(2, false))->refuseAll = true;
       },
       sB, true, false, L"<none>", fallbackLine},
      {"a folder cut off from its root, named after its store", nullptr, detached, true, false,
       L"/Source Store/", "ERROR: Failed to traverse to root in MapAssetFolderRelative\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto target = TestStore::Make(L"Target");
    if (c.prepare) c.prepare(*target);
    std::shared_ptr<IAssetFolderMutable> destination;
    if (c.relativeToX) destination = target->Root()->FindSubFolderByNameMutable(L"X");
    CaptureErrors errors;
    auto mapped = target->MapAssetFolderRelative(c.from, destination, c.create);
    EXPECT_EQ(PathOf(mapped), c.expected);
    EXPECT_EQ(errors.Text(), c.errorLines);
    if (mapped && c.create) {
      // Mapping again finds the same folder (and, without a fallback, creates nothing).
      int before = target->Root()->createCalls;
      EXPECT_EQ(target->MapAssetFolderRelative(c.from, destination, true), mapped);
      // A root that refuses may be asked again before the copy under the default folder is found,
      // so createCalls can grow there. The count is therefore compared only for rows that expect
      // no error line.
      if (c.errorLines.empty()) {
        EXPECT_EQ(target->Root()->createCalls, before);
      }
    }
  }

  // The folder made by the second attempt carries the source folder's type.
  auto target = TestStore::Make(L"Target");
  target->Root()->refuseType = kFolderTypeSubFolder;
  target->MapAssetFolder(sB, true);
  // The root refused the first attempt's kFolderTypeSubFolder, so this A comes from the second.
  // Source A was added without a named type and B as mail, so the type is that of the folder being
  // mapped, not of the matching level.
  EXPECT_EQ(target->Root()->FindSubFolderByName(L"A")->GetFolderType(), kFolderTypeMail);

  EXPECT_EQ(target->MapAssetFolder(nullptr, true), nullptr);
  // A source whose store is gone has no root to stop at.
  std::shared_ptr<IAssetFolder> orphan;
  {
    auto gone = TestStore::Make(L"Gone");
    orphan = gone->Add(gone->Root(), L"Lost");
    gone->SetRootFolder(nullptr);
  }
  EXPECT_EQ(target->MapAssetFolder(orphan, true), nullptr);
  // A target without a root maps nothing.
  auto empty = std::make_shared<TestStore>();
  EXPECT_EQ(empty->MapAssetFolder(sB, true), nullptr);
}

TEST(AssetStoreBase, GetTotalItemCountByKindIgnoresUncountedFolders) {
  auto store = TestStore::Make();
  auto root = store->Root();
  auto mail = store->Add(root, L"Mail", kFolderTypeMail);
  auto contacts = store->Add(root, L"Contacts", kFolderTypeContacts);
  // Added without a type, so it counts towards the total but not towards e-mail, although its
  // parent is a mail folder.
  auto sub = store->Add(mail, L"Sub");
  auto uncounted = store->Add(mail, L"Uncounted", kFolderTypeMail);
  mail->SetItemCount(10);
  contacts->SetItemCount(3);
  sub->SetItemCount(4);
  root->SetItemCount(1);
  // A folder without a count reports -1, which the sum must skip: adding it would turn 18 into 17.
  EXPECT_EQ(uncounted->GetItemCount(), -1);

  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeAll), 0u);  // not open
  store->SetOpen(true);
  // 10 for Mail, 3 for Contacts, 4 for Sub and 1 for the root make 18.
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeAll), 18u);
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeEmail), 10u);
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeContact), 3u);
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeTask), 0u);
}

TEST(AssetStoreBase, GetTotalItemCountAnswersAtOnceWhileTheStateDatabaseIsBusy) {
  auto store = TestStore::Make();
  store->SetOpen(true);
  auto inbox = store->Add(store->Root(), L"Inbox", kFolderTypeMail);
  inbox->SetItemCount(7);
  // This call, made with both locks free, leaves 7 as the cached count. The change to 9 then makes
  // a cached answer differ from a fresh one.
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeAll), 7u);
  inbox->SetItemCount(9);

  // Either lock held by another thread: the cached count, at once.
  for (std::recursive_mutex* busy : {&store->StateDBMutex(), &store->FolderTreeMutex()}) {
    // A promise can be set only once, so each round makes its own pair: held says that the lock is
    // taken, release lets the holder go.
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard<std::recursive_mutex> lock(*busy);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    auto answer = std::async(std::launch::async, [&] { return store->GetTotalItemCount(kAssetTypeAll); });
    // A safety net against a hang, not a time limit on the answer.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7u);  // the cached count
    release.set_value();
    holder.join();
  }
  // Both locks are free again, so the folders are counted anew and the 9 shows.
  EXPECT_EQ(store->GetTotalItemCount(kAssetTypeAll), 9u);
}

TEST(AssetModel, QueryResultsIteratorBaseAndAssetBases) {
  NewAssetQueryResult failed(nullptr, 0, "id-7", kQueryStatusReadFailed);
  EXPECT_EQ(failed.GetAsset(), nullptr);
  EXPECT_EQ(failed.GetAssetSize(), 0u);
  EXPECT_EQ(failed.GetAssetId(), "id-7");
  EXPECT_EQ(failed.GetStatus(), 2);
  EXPECT_EQ(failed.GetChangeType(), kChangeNew);
  EXPECT_EQ(ModifiedAssetQueryResult(nullptr, 1, "m", 0).GetChangeType(), kChangeModified);
  DeleteAssetQueryResult gone("d", 1, 0);
  EXPECT_EQ(gone.GetChangeType(), kChangeDeleted);
  EXPECT_EQ(gone.GetAsset(), nullptr);

  // Starts at -1, before the first item. First() makes the one step to 0 and a second First()
  // leaves it there; the loop then collects 0, 1 and 2 and ends when position 3 makes HasCurrent
  // false.
  struct ThreeItems : AssetIteratorBase {
    int position = -1;
    std::shared_ptr<IAssetQueryResult> GetCurrent() override {
      return std::make_shared<NewAssetQueryResult>(nullptr, 1, std::to_string(position), 0);
    }
    void Increment() override { ++position; }
    bool HasCurrent() override { return position >= 0 && position < 3; }
    int32_t GetItemCount(uint64_t* out) override {
      *out = 3;
      return 0;
    }
  } it;
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(it.First(), 0);
  EXPECT_EQ(it.First(), 0);  // moves only once
  std::vector<std::string> ids;
  for (; it.IsValid(); it.Increment()) ids.push_back(it.GetCurrent()->GetAssetId());
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(it.GetLastError(), 0);

  struct Mail : EmailAssetBase {
    Mail() { assetFlags_ = kAssetFlagRead; }
    bool WriteMBOXEntry(std::ostream&) override { return true; }
    bool WriteMIME(const std::shared_ptr<CVDataStreamOut>&) override { return true; }
    bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return false; }
    uint64_t GetSize() override { return 1; }
  } mail;
  IAsset& asAsset = mail;
  EXPECT_EQ(asAsset.GetAssetType(), kAssetTypeEmail);
  EXPECT_EQ(asAsset.GetAssetFlags(), kAssetFlagRead);
  try {
    asAsset.ConvertToXML();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EmailAssetBase::ConvertToXML : Not Implemented.");
  }
  struct Task : TaskAssetBase {
    bool WriteICS(std::ostream&, const std::shared_ptr<void>&) override { return true; }
    bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return false; }
    uint64_t GetSize() override { return 1; }
  } task;
  EXPECT_EQ(task.GetAssetType(), kAssetTypeTask);
  EXPECT_THROW(task.ConvertToXML(), std::runtime_error);
}
