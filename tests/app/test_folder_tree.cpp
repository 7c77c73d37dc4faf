// The folder tree: nodes, labels, the per-kind tri-state filters, empty-folder hiding and the
// collection of checked folders, over an in-memory store.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../core/AssetTestSupport.h"
#include "AppTestSupport.h"
#include "CancelAtCall.h"
#include "FolderTree.h"
#include "source/SourceOpening.h"

namespace {

using namespace cvapp;
using cvassettest::TestFolder;
using cvassettest::TestStore;
using CorvaneMIMEEngineCommon::CollectFoldersBelow;
using CorvaneMIMEEngineCommon::OpenedSource;
using CorvaneMIMEEngineCommon::kFolderTypeCalendar;
using CorvaneMIMEEngineCommon::kFolderTypeContacts;
using CorvaneMIMEEngineCommon::kFolderTypeJournal;
using CorvaneMIMEEngineCommon::kFolderTypeMail;
using CorvaneMIMEEngineCommon::kFolderTypeNotes;
using CorvaneMIMEEngineCommon::kFolderTypeTasks;
using Kind = FolderViewController::Kind;

TEST(FileSizeToString, UnitsAndRounding) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {1, "1 byte"},          {0, "0 bytes"},         {500, "0.5 KiB"},      {1023, "1.0 KiB"},
      {1024, "1.0 KiB"},      {1536, "1.5 KiB"},      {1048576, "1.0 MiB"},  {1073741824.0 * 3, "3.0 GiB"},
      {1099511627776.0, "1.0 TiB"},
      // The unit list ends at TiB: a larger value stays in TiB instead of running past the list.
      {1099511627776.0 * 1024, "1024.0 TiB"}, {1099511627776.0 * 1048576, "1048576.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSizeToString(c.bytes).toStdString(), c.text) << c.bytes;
}

// Children live, hidden, live.
struct ThreeChildren {
  TreeNode parent;
  std::shared_ptr<TreeNode> a = std::make_shared<TreeNode>(), b = std::make_shared<TreeNode>(),
                            c = std::make_shared<TreeNode>();
  ThreeChildren() {
    parent.addChild(a);
    parent.addChild(b);
    parent.addChild(c);
    b->isLive = false;
  }
};

TEST(TreeNode, HiddenChildrenAreSkippedButKept) {
  ThreeChildren t;
  EXPECT_EQ(t.parent.numberOfChildren(), 2);
  EXPECT_EQ(t.parent.childAtIndex(1), t.c.get());
  EXPECT_EQ(t.parent.childAtIndex(2), nullptr);
  EXPECT_EQ(t.parent.liveIndexOf(t.b.get()), -1);
  t.a->isLive = false;
  t.c->isLive = false;
  EXPECT_EQ(t.parent.numberOfChildren(), 0);
  EXPECT_TRUE(t.parent.children().empty());
  EXPECT_TRUE(t.parent.isLeaf);
  EXPECT_EQ(t.parent.allchildren().size(), 3u);
  t.parent.removeChild(t.b.get());
  EXPECT_EQ(t.parent.allchildren().size(), 2u);
  EXPECT_EQ(t.b->nodeParent, nullptr);
}

TEST(TreeNode, MinimumNodeCover) {
  TreeNode top;
  auto parent = std::make_shared<TreeNode>(), child = std::make_shared<TreeNode>(),
       other = std::make_shared<TreeNode>();
  top.addChild(parent);
  parent->addChild(child);
  top.addChild(other);
  using V = std::vector<TreeNode*>;
  EXPECT_EQ(TreeNode::minimumNodeCover({parent.get(), child.get()}), V{parent.get()});
  EXPECT_EQ(TreeNode::minimumNodeCover({child.get(), parent.get()}), V{parent.get()});
  EXPECT_EQ(TreeNode::minimumNodeCover({other.get(), child.get()}), (V{other.get(), child.get()}));
  EXPECT_TRUE(child->isDescendantOfNodeInArray({parent.get()}));
  EXPECT_FALSE(parent->isDescendantOfNodeInArray({child.get(), other.get()}));
}

// Root (the store lists children by name)
//   Inbox (mail, 3) > Sub (0) > Deep (5)
//   Sent (0)
//   Uncounted (-1)
//   Contacts (2 items), Calendar (4 items)
//   Tasks (1) > Under tasks (2); Notes (1); Journal (1)   -- never shown
class FolderTreeTest : public ::testing::Test {
 public:
  void SetUp() override {
    store = TestStore::Make(L"My Store");
    auto root = store->Root();
    inbox = store->Add(root, L"Inbox", kFolderTypeMail);
    inbox->SetItemCount(3);
    sub = store->Add(inbox, L"Sub");
    sub->SetItemCount(0);
    deep = store->Add(sub, L"Deep");
    deep->SetItemCount(5);
    sent = store->Add(root, L"Sent");
    sent->SetItemCount(0);
    uncounted = store->Add(root, L"Uncounted");
    uncounted->SetItemCount(-1);
    contacts = store->Add(root, L"Contacts", kFolderTypeContacts);
    contacts->SetItemCount(2);
    calendar = store->Add(root, L"Calendar", kFolderTypeCalendar);
    calendar->SetItemCount(4);
    auto tasks = store->Add(root, L"Tasks", kFolderTypeTasks);
    tasks->SetItemCount(1);
    store->Add(tasks, L"Under tasks")->SetItemCount(2);
    store->Add(root, L"Notes", kFolderTypeNotes)->SetItemCount(1);
    store->Add(root, L"Journal", kFolderTypeJournal)->SetItemCount(1);
    tree = std::make_unique<FolderViewController>();
    tree->addStoreToFolderView(store.get());
  }

  TreeNode* Node(const QString& name) const {
    std::function<TreeNode*(TreeNode*)> find = [&](TreeNode* n) -> TreeNode* {
      if (n->nodeData && n->nodeData->name == name) return n;
      for (const auto& c : n->allchildren())
        if (TreeNode* f = find(c.get())) return f;
      return nullptr;
    };
    return find(tree->rootNode());
  }

  QStringList Collected() const {
    FolderNodeList out;
    tree->getSelectedItems(nullptr, out);
    QStringList names;
    for (const auto& d : out) names << d->name;
    return names;
  }

  QStringList Visible() const {
    QStringList names;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int r = 0; r < tree->rowCount(parent); ++r) {
        const QModelIndex i = tree->index(r, 0, parent);
        names << i.data(FolderViewController::NameRole).toString();
        walk(i);
      }
    };
    walk({});
    return names;
  }

  std::array<int, 5> Filters() const {
    return {tree->filter(FolderViewController::Email), tree->filter(FolderViewController::Contacts),
            tree->filter(FolderViewController::Calendars), tree->filter(FolderViewController::Tasks),
            tree->filter(FolderViewController::Notes)};
  }

  void Click(const QString& name, bool value, bool onlyRow = false) {
    tree->clickRow(tree->indexForNode(Node(name)), value, onlyRow);
  }

  std::shared_ptr<TestStore> store;
  std::shared_ptr<TestFolder> inbox, sub, deep, sent, uncounted, contacts, calendar;
  std::unique_ptr<FolderViewController> tree;
};

TEST_F(FolderTreeTest, BuildsCheckedRowsWithoutTasksNotesAndJournal) {
  EXPECT_EQ(Visible(), (QStringList{"My Store", "Calendar", "Contacts", "Inbox", "Sub", "Deep", "Sent",
                                    "Uncounted"}));
  EXPECT_EQ(Node("Sub")->nodeData->folderType, kFolderTypeMail);  // an ordinary subfolder counts as mail
  EXPECT_EQ(Node("Inbox")->nodeData->countText, "  [3]");
  EXPECT_EQ(Node("Inbox")->nodeData->description(), "Inbox [3]");
  EXPECT_EQ(Node("Sent")->nodeData->countText, "");
  EXPECT_EQ(Node("Uncounted")->nodeData->countText, "");
  EXPECT_EQ(Node("Uncounted")->nodeData->description(), "Uncounted");
  EXPECT_EQ(Filters(), (std::array<int, 5>{1, 1, 1, -2, -2}));
  EXPECT_TRUE(tree->hasFolders(FolderViewController::Contacts));
  EXPECT_FALSE(tree->hasFolders(FolderViewController::Tasks));
  EXPECT_TRUE(tree->hasOpenedStores());
  EXPECT_TRUE(tree->hasSelectedFolders());
  // Only rows with visible children carry the tool-tip, and it names the Ctrl key.
  EXPECT_EQ(tree->indexForNode(Node("Inbox")).data(Qt::ToolTipRole).toString(),
            "Ctrl + click to exclude subfolders from selection.");
  EXPECT_FALSE(tree->indexForNode(Node("Sent")).data(Qt::ToolTipRole).isValid());
}

// A name's control characters show escaped in the tree, as the report and the log show them,
// never as boxes.
TEST_F(FolderTreeTest, NamesShowTheirControlCharactersEscaped) {
  store->Add(store->Root(), L"Box\x1b[2J\u202e\x07")->SetItemCount(1);
  FolderViewController fresh;
  fresh.addStoreToFolderView(store.get());
  QStringList names;
  for (int r = 0; r < fresh.rowCount(fresh.index(0, 0)); ++r)
    names << fresh.index(r, 0, fresh.index(0, 0)).data(FolderViewController::NameRole).toString();
  EXPECT_TRUE(names.contains(QStringLiteral("Box\\x1b[2J\\u202e\\x07"))) << names.join(QLatin1Char('|')).toStdString();
}

// The folders unchecked on one tree are unchecked again on a tree loaded anew from the same
// library; the others stay checked, folders unknown to the list too.
TEST_F(FolderTreeTest, UncheckedFoldersAreUncheckedAgainOnAReload) {
  Click("Sent", false);
  Click("Deep", false, true);
  const QStringList before = Collected();
  const std::vector<FolderViewController::FolderKey> unchecked = tree->uncheckedFolders();
  ASSERT_EQ(unchecked.size(), 2u);
  store->Add(store->Root(), L"New since")->SetItemCount(1);
  FolderViewController reloaded;
  reloaded.addStoreToFolderView(store.get());
  reloaded.uncheckFolders(unchecked);
  FolderNodeList out;
  reloaded.getSelectedItems(nullptr, out);
  QStringList after;
  for (const auto& d : out) after << d->name;
  QStringList expected = before;
  expected << QStringLiteral("New since");
  std::sort(expected.begin(), expected.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, expected);
  EXPECT_EQ(reloaded.filter(FolderViewController::Email), -1);
}

TEST_F(FolderTreeTest, RowClicksAndFilterRules) {
  using F = std::array<int, 5>;
  const struct {
    const char* what;
    std::function<void(FolderTreeTest&)> act;
    F filters;
    QStringList collected;
  } cases[] = {
      {"unchecking one of two mail siblings mixes the mail filter",
       [](FolderTreeTest& t) { t.Click("Sent", false); }, F{-1, 1, 1, -2, -2},
       {"Calendar", "Contacts", "Inbox", "Sub", "Deep", "Uncounted"}},
      {"a row click takes the visible descendants along",
       [](FolderTreeTest& t) { t.Click("Inbox", false); }, F{-1, 1, 1, -2, -2},
       {"Calendar", "Contacts", "Sent", "Uncounted"}},
      {"Ctrl-click changes the row alone",
       [](FolderTreeTest& t) { t.Click("Inbox", false, true); }, F{-1, 1, 1, -2, -2},
       {"Calendar", "Contacts", "Sub", "Deep", "Sent", "Uncounted"}},
      {"setting the mixed mail filter to 1 checks every mail folder",
       [](FolderTreeTest& t) {
         t.Click("Sent", false);
         t.tree->setFilter(FolderViewController::Email, 1);
       },
       F{1, 1, 1, -2, -2}, {"Calendar", "Contacts", "Inbox", "Sub", "Deep", "Sent", "Uncounted"}},
      {"the contacts filter at 0 unchecks only contact folders",
       [](FolderTreeTest& t) { t.tree->setFilter(FolderViewController::Contacts, 0); }, F{1, 0, 1, -2, -2},
       {"Calendar", "Inbox", "Sub", "Deep", "Sent", "Uncounted"}},
      {"unchecking the store's row unchecks everything",
       [](FolderTreeTest& t) { t.Click("My Store", false); }, F{0, 0, 0, -2, -2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh tree for each case
    c.act(*this);
    cvapptest::Pump();
    EXPECT_EQ(Filters(), c.filters);
    EXPECT_EQ(Collected(), c.collected);
    EXPECT_EQ(tree->hasSelectedFolders(), !c.collected.isEmpty());
  }
}

TEST_F(FolderTreeTest, MixedFilterFromOutsideSnapsBackOnALaterTurn) {
  const struct {
    const char* what;
    int before;
    int after;
  } cases[] = {{"from 0 to 1", 0, 1}, {"from 1 to 0", 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree->setFilter(FolderViewController::Calendars, c.before);
    cvapptest::Pump();
    tree->setFilter(FolderViewController::Calendars, -1);
    EXPECT_EQ(tree->filter(FolderViewController::Calendars), -1);  // not inside the same call
    EXPECT_EQ(Node("Calendar")->nodeData->isSelected, c.before == 1);
    cvapptest::Pump();
    EXPECT_EQ(tree->filter(FolderViewController::Calendars), c.after);
    EXPECT_EQ(Node("Calendar")->nodeData->isSelected, c.after == 1);
  }
  // A kind without folders (-2) snaps to 0.
  tree->setFilter(FolderViewController::Tasks, -1);
  cvapptest::Pump();
  EXPECT_EQ(tree->filter(FolderViewController::Tasks), 0);
}

TEST_F(FolderTreeTest, IgnoringEmptyFoldersHidesThemAndLeavesThemOut) {
  tree->setIgnoreEmptyFolders(true);
  // Sent (0) goes; Sub (0) stays for Deep's sake but is not collected; an uncounted folder is
  // not taken for an empty one.
  EXPECT_EQ(Visible(), (QStringList{"My Store", "Calendar", "Contacts", "Inbox", "Sub", "Deep", "Uncounted"}));
  EXPECT_EQ(Collected(), (QStringList{"Calendar", "Contacts", "Inbox", "Deep", "Uncounted"}));
  // A hidden folder keeps its check mark, and filter changes leave it alone.
  tree->setFilter(FolderViewController::Email, 0);
  EXPECT_TRUE(Node("Sent")->nodeData->isSelected);
  tree->setIgnoreEmptyFolders(false);
  EXPECT_EQ(Visible().size(), 8);
  EXPECT_EQ(Collected(), (QStringList{"Calendar", "Contacts", "Sent"}));
}

// An uncounted container whose subfolders are all empty may hold items of its own: the tree
// keeps it, as the engine's choice (SelectExportFolders) and corvane-export's --skip-empty do.
TEST_F(FolderTreeTest, UncountedContainerOfEmptyFoldersStaysAsTheEngineKeepsIt) {
  FolderViewController view;
  auto s = TestStore::Make(L"Store");
  auto account = s->Add(s->Root(), L"Account");
  account->SetItemCount(-1);
  s->Add(account, L"Empty")->SetItemCount(0);
  s->Add(s->Root(), L"Full")->SetItemCount(2);
  view.addStoreToFolderView(s.get());
  view.setIgnoreEmptyFolders(true);
  QStringList names;
  for (int r = 0; r < view.rowCount(view.index(0, 0)); ++r)
    names << view.index(r, 0, view.index(0, 0)).data(FolderViewController::NameRole).toString();
  EXPECT_EQ(names, (QStringList{"Account", "Full"}));
  FolderNodeList out;
  view.getSelectedItems(nullptr, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->name, "Account");
  EXPECT_EQ(out[1]->name, "Full");
}

// "Ignore empty folders" is the engine's one rule in the tree as in the export's choice: the rows
// shown, the folders ticked and the folders the export reads follow StaysWhenEmptyIgnored. A
// damaged folder stays though counted empty; a folder not read shows no count, as --list gives
// none (-1).
TEST_F(FolderTreeTest, TheTreeAndTheExportFollowOneRuleOfEmptyFolders) {
  FolderViewController view;
  auto s = TestStore::Make(L"Store");
  s->Root()->SetItemCount(0);
  const auto add = [&](const std::shared_ptr<CorvaneMIMEEngineCommon::IAssetFolderMutable>& parent, const wchar_t* name,
                       int64_t count) {
    auto folder = s->Add(parent, name);
    folder->SetItemCount(count);
    return folder;
  };
  add(s->Root(), L"Full", 3);
  add(s->Root(), L"Empty", 0);
  add(s->Root(), L"Uncounted", -1);
  add(s->Root(), L"Damaged", 4)->SetUnreadReason(L"Permission denied");
  add(s->Root(), L"Bare", 0)->SetUnreadReason(L"Permission denied");
  add(add(s->Root(), L"Holder", 0), L"Inner", 2);
  add(add(s->Root(), L"Hollow", 0), L"Nothing", 0);
  view.addStoreToFolderView(s.get());
  view.setIgnoreEmptyFolders(true);
  QStringList shown;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < view.rowCount(parent); ++r) {
      const QModelIndex row = view.index(r, 0, parent);
      shown << row.data(FolderViewController::NameRole).toString() + row.data(FolderViewController::CountTextRole).toString();
      walk(row);
    }
  };
  walk(view.index(0, 0));
  EXPECT_EQ(shown, (QStringList{"Bare", "Damaged", "Full  [3]", "Holder", "Inner  [2]", "Uncounted"}));
  // What the tree ticks, and what the export reads of it, are the engine's choice.
  OpenedSource source;
  source.stores = {s};
  std::set<std::wstring> engine;
  for (const auto& folder : CollectFoldersBelow(s->Root(), true)) engine.insert(folder->GetFullPath());
  EXPECT_EQ(engine, (std::set<std::wstring>{L"/Bare/", L"/Damaged/", L"/Full/", L"/Holder/Inner/", L"/Uncounted/"}));
  std::set<std::wstring> exported, ticked;
  for (const auto& node : view.exportSelection(source)) exported.insert(node->getFolder()->GetFullPath());
  FolderNodeList out;
  view.getSelectedItems(nullptr, out);
  for (const auto& node : out) ticked.insert(node->getFolder()->GetFullPath());
  EXPECT_EQ(exported, engine);
  EXPECT_EQ(ticked, engine);
}

TEST_F(FolderTreeTest, EmptyStoreIsHiddenWholeAndNothingIsCollected) {
  FolderViewController empty;
  auto emptyStore = TestStore::Make(L"Empty");
  emptyStore->Add(emptyStore->Root(), L"Nothing")->SetItemCount(0);
  emptyStore->Root()->SetItemCount(0);
  empty.addStoreToFolderView(emptyStore.get());
  empty.setIgnoreEmptyFolders(true);
  EXPECT_EQ(empty.rowCount(), 0);
  FolderNodeList out;
  empty.getSelectedItems(nullptr, out);
  EXPECT_TRUE(out.empty());
}

class RecordingDelegate : public IStoreViewDelegate {
 public:
  void removedStoreFromView(IAssetStore* store) override { removed.push_back(store); }
  QString getFolderIconNameForFolderType(int, int) override { return QStringLiteral("Folder.png"); }
  std::vector<IAssetStore*> removed;
};

TEST_F(FolderTreeTest, RemovingStores) {
  RecordingDelegate delegate;
  tree->setStoreViewDelegate(&delegate);
  auto other = TestStore::Make(L"Other");
  tree->removeStoreFromFolderView(other.get());  // not shown: only hasOpenedStores is recomputed
  EXPECT_TRUE(delegate.removed.empty());
  EXPECT_TRUE(tree->hasOpenedStores());
  EXPECT_EQ(tree->rowCount(), 1);
  EXPECT_FALSE(tree->index(0, 0).data(Qt::DecorationRole).isNull());
  tree->removeStoreFromFolderView(store.get());
  EXPECT_EQ(delegate.removed, std::vector<IAssetStore*>{store.get()});
  EXPECT_EQ(tree->rowCount(), 0);
  EXPECT_FALSE(tree->hasOpenedStores());
  EXPECT_EQ(Filters(), (std::array<int, 5>{-2, -2, -2, -2, -2}));
  EXPECT_FALSE(tree->hasSelectedFolders());
}

// A folder whose one count asks the stop once, as a count does between its blocks or nodes,
// and finds items its own count (0) does not, as a PST folder's node database may.
class AskingFolder : public TestFolder {
 public:
  AskingFolder(const std::wstring& name, const std::shared_ptr<TestStore>& store,
               const std::shared_ptr<CorvaneMIMEEngineCommon::IAssetFolderMutable>& parent,
               std::vector<std::wstring>& counted, int32_t type = 0)
      : TestFolder(name, store, parent, type), counted_(counted) {
    SetItemCount(0);
  }
  int64_t CountItemsForRun(const CorvaneMIMEEngineCommon::CancelablePtr& cancel, std::string&) override {
    counted_.push_back(GetDisplayName());
    return cancel && cancel->IsCanceled() ? -1 : 3;
  }

 private:
  std::vector<std::wstring>& counted_;
};

// The tree's facts are taken with the load's stop, asked before each folder and within its
// count: a stop ends the walk there, before the next folder is counted. The tree made from them,
// its "Ignore empty folders" and the export's choice count nothing again.
TEST(FolderFacts, AStopEndsTheCountBeforeTheNextFolderAndTheTreeCountsNothingAgain) {
  auto store = TestStore::Make(L"Source");
  store->Root()->SetItemCount(0);
  std::vector<std::wstring> counted;
  const auto add = [&](const std::shared_ptr<CorvaneMIMEEngineCommon::IAssetFolderMutable>& parent,
                       const wchar_t* name, int32_t type = 0) {
    auto folder = std::make_shared<AskingFolder>(name, store, parent, counted, type);
    EXPECT_TRUE(std::dynamic_pointer_cast<CorvaneMIMEEngineCommon::AssetFolderBase>(parent)->AddSubFolder(folder));
    return folder;
  };
  add(add(store->Root(), L"A"), L"B");
  add(store->Root(), L"C");
  // A folder of a kind the tree does not show is neither counted for it nor asked by the choice.
  add(store->Root(), L"Tasks", kFolderTypeTasks);
  // The asks: the root (1, its count asks none), then for each of A, B, C one before it and one
  // in its count.
  const struct {
    int at;
    std::vector<std::wstring> counted;
  } cases[] = {
      {1, {}}, {2, {}}, {3, {L"A"}}, {4, {L"A"}}, {5, {L"A", L"B"}}, {6, {L"A", L"B"}}, {7, {L"A", L"B", L"C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    counted.clear();
    EXPECT_FALSE(TakeFolderFacts(store->Root(), std::make_shared<cvtest::CancelAtCall>(c.at)));
    EXPECT_EQ(counted, c.counted);
  }
  counted.clear();
  std::optional<FolderFacts> facts = TakeFolderFacts(store->Root(), std::make_shared<cvtest::CancelAtCall>(8));
  ASSERT_TRUE(facts);
  EXPECT_EQ(counted, (std::vector<std::wstring>{L"A", L"B", L"C"}));
  ASSERT_EQ(facts->children.size(), 2u);
  ASSERT_EQ(facts->children[0].children.size(), 1u);
  for (const FolderFacts* f : {&facts->children[0], &facts->children[0].children[0], &facts->children[1]}) {
    ASSERT_TRUE(f->counted);
    EXPECT_EQ(f->counted->count, 3);
    EXPECT_EQ(f->counted->error, "");
  }

  counted.clear();
  FolderViewController view;
  view.addFolderFactsToFolderView(*facts);
  view.setIgnoreEmptyFolders(true);
  FolderNodeList ticked;
  view.getSelectedItems(nullptr, ticked);
  OpenedSource source;
  source.stores = {store};
  const FolderNodeList exported = view.exportSelection(source);
  EXPECT_EQ(counted, std::vector<std::wstring>{});
  // Empty by their own counts, they hold what the one count found: shown, ticked and exported.
  EXPECT_EQ(ticked.size(), 3u);
  EXPECT_EQ(exported.size(), 3u);
  EXPECT_EQ(view.index(0, 0, view.index(0, 0)).data(FolderViewController::CountTextRole).toString(), "  [3]");
}

}  // namespace
