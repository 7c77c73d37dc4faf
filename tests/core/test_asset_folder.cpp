// AssetFolderBase: identity, UIDs, ordered children, and the tree operations.
#include <gtest/gtest.h>

#include <algorithm>

#include "AssetTestSupport.h"
#include "CoreTestHelpers.h"
#include "TestSupport.h"
#include "core/text/TextEncoding.h"

using namespace cvassettest;
using CorvaneStringUtilities::WStringToUTF8;
using cvcoretest::CaptureErrors;

namespace {

// Keeps the order in which the folder lists its children. Sorting here would hide the very errors
// ExpectOrdered looks for.
std::vector<std::string> UIDsOf(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<std::string> uids;
  for (const auto& child : folder->GetSubFolders()) uids.push_back(child->GetFolderUID());
  return uids;
}

// Every children list of the subtree is strictly ascending by UID bytes.
void ExpectOrdered(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<std::string> uids = UIDsOf(folder);
  EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end())) << WStringToUTF8(folder->GetFullPath());
  // is_sorted accepts equal neighbours, so duplicates need this second check; in a sorted list
  // equal UIDs stand side by side.
  EXPECT_EQ(std::adjacent_find(uids.begin(), uids.end()), uids.end());
  for (const auto& child : folder->GetSubFolders()) ExpectOrdered(child);
}

// Gives names in UID order, not in order of insertion, so the expected lists below also fix the
// place of each folder.
std::vector<std::wstring> NamesOf(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<std::wstring> names;
  for (const auto& child : folder->GetSubFolders()) names.push_back(child->GetDisplayName(true));
  return names;
}

// Python's quote(path, safe='') of each UTF-8 path, one per line.
std::vector<std::string> PythonQuote(const std::vector<std::string>& paths) {
  // Each path is a separate shell-quoted argument. surrogateescape turns the arguments back into
  // their original bytes, and the empty safe set makes the slashes come out as %2F.
  std::string cmd = "/usr/bin/python3 -c 'import sys, urllib.parse\n"
                    "for a in sys.argv[1:]: print(urllib.parse.quote(a.encode(\"utf-8\", \"surrogateescape\"), safe=\"\"))'";
  // Appended in two steps: GCC 12 warns of an overlapping copy in "literal" + a new string (-Wrestrict, a false positive).
  for (const auto& p : paths) (cmd += ' ') += cvtest::ShellQuote(p);
  cvtest::CommandResult r = cvtest::RunCommand(cmd);
  // Does not stop the test; a failed run returns too few lines, which the caller must check before
  // it indexes them.
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a newline counts as a line. Quoting turns a newline inside a path into %0A,
  // so there is exactly one line per path.
  for (size_t nl; (nl = r.output.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.output.substr(start, nl - start));
  return lines;
}

}  // namespace

TEST(AssetFolderBase, ConstructorTypeNameAndFullPath) {
  auto store = TestStore::Make();
  auto root = store->Root();
  EXPECT_EQ(root->GetFolderType(), kFolderTypeRoot);
  EXPECT_EQ(root->GetFullPath(), L"/");
  EXPECT_EQ(root->GetFolderUID(), "%2F");
  // A count of -1 stands until a count has been set, which keeps "not known" apart from an empty
  // folder.
  EXPECT_EQ(root->GetItemCount(), -1);

  std::weak_ptr<IAssetFolderMutable> parent = root;
  // Without a name the last piece of the folder path is used. The full path is built from the
  // parent and that name, \"/\" + \"Archive\" + \"/\", and has nothing to do with the location
  // /a/b.
  AssetFolderBase named(L"", "/a/b/Archive", store, parent, false);
  EXPECT_EQ(named.GetDisplayName(), L"Archive");
  EXPECT_EQ(named.GetFolderType(), kFolderTypeSubFolder);
  EXPECT_EQ(named.GetFullPath(), L"/Archive/");
  EXPECT_EQ(named.GetFolderPath(), "/a/b/Archive");
  AssetFolderBase dotted(L"", "/a/b/", store, parent, false);
  EXPECT_EQ(dotted.GetDisplayName(), L".");

  std::weak_ptr<IAssetFolderMutable> released;
  {
    auto gone = std::make_shared<TestFolder>(L"Gone", store, std::weak_ptr<IAssetFolderMutable>());
    // The block ends the only strong reference, so the pointer passed on below has expired. A
    // folder with such a parent is treated as a root: same type, same path, and no deletion.
    released = gone;
  }
  AssetFolderBase orphan(L"Orphan", "", store, released, false);
  EXPECT_EQ(orphan.GetFolderType(), kFolderTypeRoot);
  EXPECT_EQ(orphan.GetFullPath(), L"/");
  EXPECT_EQ(orphan.Delete(), kResultFailed);
  EXPECT_EQ(root->Delete(), kResultFailed);  // a root has no parent
}

// The names cover a nested path, characters reserved in URLs, two- and three-byte UTF-8, a
// character beyond 16 bits, and punctuation. In the last name \"-._~\" stays as it is while
// \"!*'()\" is escaped.
TEST(AssetFolderBase, UIDsArePythonQuoteOfTheUTF8FullPath) {
  auto store = TestStore::Make();
  auto root = store->Root();
  auto inbox = store->Add(root, L"Inbox");
  std::vector<std::shared_ptr<TestFolder>> folders = {
      inbox,
      store->Add(inbox, L"2024"),
      store->Add(root, L"a b+c%d&e=f?g#h"),
      store->Add(root, L"\u00dcbersicht \u65e5\u672c"),
      store->Add(root, L"Emoji \U0001F4E7"),
      store->Add(root, L"-._~!*'()"),
  };
  std::vector<std::string> paths;
  for (const auto& f : folders) paths.push_back(WStringToUTF8(f->GetFullPath()));
  // Checks one input path against a known text, since a wrong path would otherwise be quoted the
  // same way on both sides and pass unseen.
  EXPECT_EQ(paths[1], "/Inbox/2024/");
  std::vector<std::string> expected = PythonQuote(paths);
  // Must be an ASSERT: the loop below indexes expected[i] for each folder.
  ASSERT_EQ(expected.size(), folders.size());
  for (size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(folders[i]->GetFolderUID(), expected[i]);
  ExpectOrdered(root);
}

TEST(AssetFolderBase, AddSubFolderRefusesDuplicatesOtherStoresAndCycles) {
  auto store = TestStore::Make();
  auto other = TestStore::Make(L"Other");
  auto root = store->Root();
  auto inbox = store->Add(root, L"Inbox");
  ASSERT_TRUE(inbox);
  auto child = store->Add(inbox, L"Child");

  // A second child of the same name has the same UID: nothing is added, nothing changes.
  auto twin = std::make_shared<TestFolder>(L"Inbox", store, std::weak_ptr<IAssetFolderMutable>());
  EXPECT_FALSE(root->AddSubFolder(twin));
  EXPECT_EQ(root->GetSubFolderCount(), 1u);
  // The refused folder must not have been given a parent on the way: it still has the path of a
  // folder that stands alone.
  EXPECT_EQ(twin->GetFullPath(), L"/");
  EXPECT_EQ(twin->GetParentFolder(), nullptr);

  // Its name is free under this root, so the only ground for refusal is that it belongs to another
  // store.
  auto foreign = std::make_shared<TestFolder>(L"Foreign", other, std::weak_ptr<IAssetFolderMutable>());
  EXPECT_FALSE(root->AddSubFolder(foreign));
  EXPECT_EQ(root->GetSubFolderCount(), 1u);

  // Accepting either of these would close a ring of parents, and walks up or down the tree would
  // not end.
  EXPECT_FALSE(child->AddSubFolder(inbox));  // its own ancestor
  EXPECT_FALSE(inbox->AddSubFolder(inbox));
  EXPECT_EQ(child->GetFullPath(), L"/Inbox/Child/");

  // A folder that is not held by a shared pointer cannot hand itself out.
  AssetFolderBase loose(L"Loose", "", store, std::weak_ptr<IAssetFolderMutable>(), false);
  EXPECT_THROW(loose.AddSubFolder(std::make_shared<TestFolder>(L"x", store, std::weak_ptr<IAssetFolderMutable>())),
               std::bad_weak_ptr);
}

TEST(AssetFolderBase, LookupsAndUniqueNames) {
  auto store = TestStore::Make();
  auto root = store->Root();
  store->Add(root, L"Inbox");
  store->Add(root, L"inbox");
  store->Add(root, L"Inbox (1)");
  EXPECT_EQ(root->FindSubFolderByName(L"Inbox")->GetDisplayName(), L"Inbox");
  // Name lookup is exact: \"Inbox\" and \"inbox\" live side by side, and a third spelling finds
  // neither.
  EXPECT_EQ(root->FindSubFolderByName(L"INBOX"), nullptr);
  EXPECT_EQ(root->FindSubFolderByUID("%2FInbox%2F")->GetDisplayName(), L"Inbox");
  // The suffix counts up to the first free number: \"Inbox\" and \"Inbox (1)\" are taken, so the
  // answer is \"Inbox (2)\". A name that is free in its exact spelling comes back unchanged, as
  // with \"INBOX\" below.
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox"), L"Inbox (2)");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Sent"), L"Sent");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"INBOX"), L"INBOX");
  ExpectOrdered(root);
}

// Lookups by name and UID go through indexes of the children (not a walk over them, which made
// n folders cost n^2): they follow every rename, move and delete, and of two children of one
// name (folders whose UIDs are not their paths) give the first in UID order.
TEST(AssetFolderBase, LookupsFollowRenamesMovesAndDeletes) {
  auto store = TestStore::Make();
  auto root = store->Root();
  auto a = store->Add(root, L"A");
  auto b = store->Add(root, L"B");
  auto c = store->Add(root, L"C");
  EXPECT_EQ(root->FindSubFolderByName(L"B"), b);
  // A rename changes the UID as well, from %2FB%2F to %2FX%2F, so both indexes of the parent must
  // drop the old key and gain the new one.
  EXPECT_EQ(b->Rename(L"X"), kResultSuccess);
  EXPECT_EQ(root->FindSubFolderByName(L"B"), nullptr);
  EXPECT_EQ(root->FindSubFolderByName(L"X"), b);
  EXPECT_EQ(root->FindSubFolderByUID("%2FX%2F"), b);
  EXPECT_EQ(root->FindSubFolderByUID("%2FB%2F"), nullptr);
  // C is taken. The refusal must leave both index entries in place: X still leads to b, and C to
  // c.
  EXPECT_EQ(b->Rename(L"C"), kResultFailed);
  EXPECT_EQ(root->FindSubFolderByName(L"X"), b);
  EXPECT_EQ(root->FindSubFolderByName(L"C"), c);
  EXPECT_EQ(b->MoveTo(a), kResultSuccess);
  EXPECT_EQ(root->FindSubFolderByName(L"X"), nullptr);
  EXPECT_EQ(a->FindSubFolderByName(L"X"), b);
  // After the move the UID contains the new parent's name, so the entry in the new parent has to
  // use the new UID and not the one b had under the root.
  EXPECT_EQ(a->FindSubFolderByUID("%2FA%2FX%2F"), b);
  EXPECT_EQ(c->Delete(), kResultSuccess);
  EXPECT_EQ(root->FindSubFolderByName(L"C"), nullptr);
  EXPECT_EQ(root->FindSubFolderByUID("%2FC%2F"), nullptr);
  // Two children may share a name when their UIDs differ. \"m-twin\" is added second but sorts
  // before \"z-twin\", so the name must lead to it.
  auto later = store->AddWithUid(root, L"Twin", "z-twin");
  auto first = store->AddWithUid(root, L"Twin", "m-twin");
  ASSERT_TRUE(later && first);
  EXPECT_EQ(root->FindSubFolderByName(L"Twin"), first);
  EXPECT_EQ(root->FindSubFolderByUID("z-twin"), later);
  // Deleting one twin must not remove the name for the other; only when the second is gone does
  // the lookup find nothing.
  EXPECT_EQ(later->Delete(), kResultSuccess);
  EXPECT_EQ(root->FindSubFolderByName(L"Twin"), first);
  EXPECT_EQ(first->Delete(), kResultSuccess);
  EXPECT_EQ(root->FindSubFolderByName(L"Twin"), nullptr);
  ExpectOrdered(root);
}

TEST(AssetFolderBase, RenameKeepsChildrenOrderedAndRefusesClashes) {
  // Runs what earlier tests left in the process-wide queue, so that the observer counts only the
  // notifications of this test.
  DrainMainQueue();
  auto observer = std::make_shared<RecordingObserver>();
  auto entry = CVNotificationCenter::Instance()->AddObserver(
      AssetFolderAttributeUpdateNotification::TypeId(), observer);

  auto store = TestStore::Make();
  auto root = store->Root();
  auto b = store->Add(root, L"B");
  store->Add(root, L"D");
  store->Add(root, L"F");
  auto sub = store->Add(b, L"Sub");
  store->Add(sub, L"Leaf");

  // B moves to the end of the order, then to the front again.
  EXPECT_EQ(b->Rename(L"Z"), kResultSuccess);
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"D", L"F", L"Z"}));
  EXPECT_EQ(sub->GetFullPath(), L"/Z/Sub/");
  EXPECT_EQ(root->FindSubFolderByUID("%2FZ%2F"), b);
  // The UIDs of all descendants contain the renamed folder's name, so the whole subtree must be
  // reachable under the new path.
  EXPECT_EQ(store->RetrieveFolderMutable("%2FZ%2FSub%2FLeaf%2F")->GetDisplayName(), L"Leaf");
  EXPECT_EQ(b->Rename(L"A"), kResultSuccess);
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"A", L"D", L"F"}));
  ExpectOrdered(root);

  EXPECT_EQ(b->Rename(L"D"), kResultFailed);  // a sibling has that name
  EXPECT_EQ(b->Rename(L"A"), kResultSuccess);  // unchanged: nothing posted
  EXPECT_EQ(b->GetDisplayName(), L"A");
  EXPECT_EQ(root->Rename(L"Root"), kResultFailed);

  // A later insertion sees a correctly ordered set.
  store->Add(root, L"C");
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"A", L"C", L"D", L"F"}));

  DrainMainQueue();
  // Two are the renames to Z and to A. The clash, the unchanged name and the refused rename of the
  // root must post nothing.
  ASSERT_EQ(observer->seen.size(), 2u);
  auto last = std::static_pointer_cast<AssetFolderAttributeUpdateNotification>(observer->seen[1]);
  EXPECT_EQ(last->GetFolderUID(), "%2FA%2F");
  EXPECT_EQ(last->GetFolder().lock(), b);
  // The centre outlives the test, so the observer has to be taken out again.
  CVNotificationCenter::Instance()->RemoveObserver(AssetFolderAttributeUpdateNotification::TypeId(), entry);
}

TEST(AssetFolderBase, MoveToKeepsOrderAndRefusesItsOwnSubtreeAndOtherStores) {
  auto store = TestStore::Make();
  auto other = TestStore::Make(L"Other");
  auto root = store->Root();
  auto a = store->Add(root, L"A");
  auto m = store->Add(root, L"M");
  auto z = store->Add(root, L"Z");
  auto aChild = store->Add(a, L"Child");
  auto aGrandChild = store->Add(aChild, L"Grand");
  store->Add(m, L"B");
  store->Add(m, L"Y");

  // The subtree goes along: the grandchild's path changes from /A/Child/Grand/ to
  // /M/A/Child/Grand/, and A takes its sorted place before B.
  EXPECT_EQ(a->MoveTo(m), kResultSuccess);
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"M", L"Z"}));
  EXPECT_EQ(NamesOf(m), (std::vector<std::wstring>{L"A", L"B", L"Y"}));
  EXPECT_EQ(aGrandChild->GetFullPath(), L"/M/A/Child/Grand/");
  EXPECT_EQ(a->GetParentFolder(), m);
  ExpectOrdered(root);

  EXPECT_EQ(a->MoveTo(m), kResultSuccess);  // already there

  // Created after the successful moves, so the comparison below also shows that just the two
  // refused ones were reported. It redirects the error stream for the rest of the test.
  CaptureErrors errors;
  const std::string before = a->GetFolderUID();
  // The target lies below the folder itself; carrying this out would cut the subtree off from the
  // root. Path, parent and order are checked afterwards to show that nothing was changed halfway.
  EXPECT_EQ(a->MoveTo(aGrandChild), kResultFailed);  // into its own subtree
  EXPECT_EQ(a->MoveTo(a), kResultFailed);
  EXPECT_EQ(a->GetFolderUID(), before);
  EXPECT_EQ(a->GetParentFolder(), m);
  EXPECT_EQ(aGrandChild->GetFullPath(), L"/M/A/Child/Grand/");
  EXPECT_EQ(NamesOf(m), (std::vector<std::wstring>{L"A", L"B", L"Y"}));
  EXPECT_EQ(errors.Text(),
            "ERROR: Couldn't move folder A[%2FM%2FA%2F] under %2FM%2FA%2FChild%2FGrand%2F\n"
            "ERROR: Couldn't move folder A[%2FM%2FA%2F] under %2FM%2FA%2F\n");

  EXPECT_EQ(a->MoveTo(other->Root()), kResultFailed);  // another store
  EXPECT_EQ(a->GetParentFolder(), m);
  EXPECT_EQ(other->Root()->GetSubFolderCount(), 0u);

  // Puts a second \"A\" under Z, so the next move fails on the name alone; M and Z are otherwise a
  // valid pair of parents.
  auto clash = store->Add(z, L"A");
  EXPECT_EQ(a->MoveTo(z), kResultFailed);  // name clash
  EXPECT_EQ(NamesOf(m), (std::vector<std::wstring>{L"A", L"B", L"Y"}));
  EXPECT_EQ(a->MoveTo(nullptr), kResultFailed);

  // The format string is fixed: a name with conversion specifiers is printed as it is.
  auto percent = store->Add(root, L"%s%n%x");
  errors.Text();
  EXPECT_EQ(percent->MoveTo(percent), kResultFailed);
  // Searched for and not compared whole, because Text() never clears the buffer and the earlier
  // messages are still in it. The name appears raw, while in the UID each percent sign is escaped
  // as %25.
  EXPECT_NE(errors.Text().find("ERROR: Couldn't move folder %s%n%x[%2F%25s%25n%25x%2F]"),
            std::string::npos);

  EXPECT_EQ(z->MoveTo(m), kResultSuccess);
  // The same \"A\" that blocked the move above now comes along inside Z: /M/A/ and /M/Z/A/ are
  // different paths, so there is no clash.
  EXPECT_EQ(clash->GetFullPath(), L"/M/Z/A/");
  EXPECT_EQ(NamesOf(m), (std::vector<std::wstring>{L"A", L"B", L"Y", L"Z"}));
  ExpectOrdered(root);
}

TEST(AssetFolderBase, MatchingByUIDStillNeverLosesAFolder) {
  // A store that matches folders by UID skips the name checks; the UID clash is then found
  // when the folder is re-inserted, and the folder stays where it was.
  auto store = TestStore::Make();
  // A non-zero low byte turns on matching by UID.
  store->flags = 1;
  auto root = store->Root();
  auto a = store->Add(root, L"A");
  auto b = store->Add(root, L"B");
  auto m = store->Add(root, L"M");
  auto mA = store->Add(m, L"A");
  store->Add(a, L"Inside");

  // The new UID would be %2FA%2F, which the sibling already has. The folder must come back under
  // its old name and at its old place, not stay outside the tree.
  EXPECT_EQ(b->Rename(L"A"), kResultFailed);
  EXPECT_EQ(b->GetFullPath(), L"/B/");
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"A", L"B", L"M"}));

  CaptureErrors errors;
  // The clash is over %2FM%2FA%2F and shows only at insertion into M. By then the folder may have
  // left its old parent, so the checks below look for it, its child and the order under the root.
  EXPECT_EQ(a->MoveTo(m), kResultFailed);
  EXPECT_EQ(errors.Text(), "ERROR: Couldn't move folder A[%2FA%2F] under %2FM%2F\n");
  EXPECT_EQ(a->GetParentFolder(), root);
  EXPECT_EQ(store->RetrieveFolderMutable("%2FA%2FInside%2F")->GetDisplayName(), L"Inside");
  EXPECT_EQ(NamesOf(root), (std::vector<std::wstring>{L"A", L"B", L"M"}));
  // Compares the pointer and not just the name, since both folders are called \"A\".
  EXPECT_EQ(m->GetSubFolders(), (std::vector<std::shared_ptr<IAssetFolder>>{mA}));
  ExpectOrdered(root);
}

TEST(AssetFolderBase, DeleteDetachesAndPostsTheUID) {
  DrainMainQueue();
  auto observer = std::make_shared<RecordingObserver>();
  auto centre = CVNotificationCenter::Instance();
  // One observer takes all three types, so `seen` gives their order across types. The casts below
  // rely on that order.
  auto e1 = centre->AddObserver(AssetFolderDeleteNotification::TypeId(), observer);
  auto e2 = centre->AddObserver(AssetFolderCreateNotification::TypeId(), observer);
  auto e3 = centre->AddObserver(AssetStoreUpdateContentNotification::TypeId(), observer);

  auto store = TestStore::Make();
  auto root = store->Root();
  auto made = root->CreateAssetFolder(L"New", kFolderTypeMail, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetFolderType(), kFolderTypeMail);
  made->EndAddAssets(nullptr, nullptr, nullptr);
  // The base class lets adding begin but stores nothing: AddAsset reports a failed conversion with
  // no message.
  EXPECT_TRUE(made->BeginAddAssets(nullptr, nullptr, nullptr));
  AssetWriteResult r = made->AddAsset(nullptr, nullptr, nullptr, nullptr, "id");
  EXPECT_EQ(r.code, AssetConversionFailed);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(made->Delete(), kResultSuccess);
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  DrainMainQueue();
  // In order: the creation, the content update with the folder's UID, and the deletion.
  ASSERT_EQ(observer->seen.size(), 3u);
  EXPECT_EQ(std::static_pointer_cast<AssetFolderCreateNotification>(observer->seen[0])->GetFolder().lock(), made);
  EXPECT_EQ(std::static_pointer_cast<AssetStoreUpdateContentNotification>(observer->seen[1])->folderUids,
            std::set<std::string>{"%2FNew%2F"});
  // The deletion carries the UID as text, and it is the one the folder had in the tree. A folder
  // without a parent has the path \"/\", so the UID must be taken before the folder is detached.
  EXPECT_EQ(std::static_pointer_cast<AssetFolderDeleteNotification>(observer->seen[2])->folderUid,
            "%2FNew%2F");
  centre->RemoveObserver(AssetFolderDeleteNotification::TypeId(), e1);
  centre->RemoveObserver(AssetFolderCreateNotification::TypeId(), e2);
  centre->RemoveObserver(AssetStoreUpdateContentNotification::TypeId(), e3);
}

// TestFolder overrides none of these calls, so the answers are those a concrete folder inherits
// until it supplies its own.
TEST(AssetFolderBase, BaseAnswersOfUnsupportedOperations) {
  auto store = TestStore::Make();
  auto root = store->Root();
  std::shared_ptr<IAsset> out;
  EXPECT_EQ(root->CreateAssetIterator(0, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(root->CreateAssetIterator(1, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(root->RetrieveAsset("x", nullptr, nullptr, out), kResultFailed);
  EXPECT_EQ(root->ResetSyncState(nullptr, nullptr, true), kResultFailed);
  // Returns 0, whereas the stored count of a new folder is -1.
  EXPECT_EQ(root->UpdateItemCount(), 0);
  EXPECT_EQ(root->GetReserved5(), 0);
  EXPECT_TRUE(root->GetDeferredItems().empty());
  EXPECT_EQ(root->GetSourceIdentifier(), "");
  EXPECT_EQ(root->GetAssetStore(), store);
}

TEST(AssetFolderBase, ConcurrentRenamesMovesAndReadsKeepTheTreeWhole) {
  auto store = TestStore::Make();
  auto root = store->Root();
  std::vector<std::shared_ptr<TestFolder>> parents, movers;
  for (int p = 0; p < 4; ++p) parents.push_back(store->Add(root, L"P" + std::to_wstring(p)));
  for (int m = 0; m < 8; ++m) {
    // Two movers start under each parent: M0 and M4 under P0, M1 and M5 under P1, and so on. The
    // leaf gives each a subtree whose paths must follow.
    movers.push_back(store->Add(parents[m % 4], L"M" + std::to_wstring(m)));
    store->Add(movers.back(), L"Leaf");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // The ranges overlap on purpose: thread 0 at i = 2 and thread 1 at i = 0 both pick mover
        // 2, so threads work on the same folder.
        auto& mover = movers[(t * 2 + i) % movers.size()];
        switch (i % 3) {
          case 0:
            mover->MoveTo(parents[(t + i) % parents.size()]);
            break;
          case 1:
            // Thread and step number make the name unique, so a rename cannot fail because of
            // another thread's choice of name.
            mover->Rename(L"M" + std::to_wstring(t) + L"-" + std::to_wstring(i));
            break;
          default:
            // Renaming a parent changes the paths of all folders below it while other threads move
            // folders in and out.
            parents[i % parents.size()]->Rename(L"P" + std::to_wstring(t) + L"-" + std::to_wstring(i));
            // The result is not checked, because another thread may change the UID between reading
            // it and looking it up; the call is there to read while others write.
            store->RetrieveFolderMutable(mover->GetFolderUID());
            break;
        }
      }
    });
  }
  // The tree is inspected only after all threads have ended, so the checks below see a state at
  // rest.
  for (auto& t : threads) t.join();
  ExpectOrdered(root);
  size_t placed = 0;
  // Movers only ever go to the four parents, so counting one level is enough; the leaves lie
  // deeper and are not counted. A lost folder would make the sum less than 8, one listed twice
  // more.
  for (const auto& parent : root->GetSubFolders()) placed += parent->GetSubFolderCount();
  EXPECT_EQ(placed, movers.size());  // every folder is still in the tree, once
  for (const auto& mover : movers) {
    // The total alone would not show a stale index or path, so each folder must be found under its
    // current UID, and its path must agree with that of its parent.
    EXPECT_EQ(store->RetrieveFolderMutable(mover->GetFolderUID()), mover);
    EXPECT_EQ(mover->GetFullPath(), mover->GetParentFolder()->GetFullPath() + mover->GetDisplayName() + L"/");
  }
}
