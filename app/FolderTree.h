#pragma once
// The folder tree of the folder page: nodes over the source store's folders, the model that
// shows them as checkable rows, the five per-kind tri-state filters, empty-folder hiding and the
// collection of checked folders (the row cell is CheckBoxWithImageCell.h).
#include <QAbstractItemModel>
#include <QPixmap>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/SourceOpening.h"

class QTreeView;

namespace cvapp {

using CorvaneMIMEEngineCommon::IAssetFolder;
using CorvaneMIMEEngineCommon::IAssetStore;

// The short size text of a byte count: "1 BYTES", "0.5 KB", "1.5 KB", "1.0 MB" ... "TB".
QString FileSizeToString(double bytes);

// What the tree shows of a folder and of the folders below it, taken off the GUI thread (the
// window's load takes it on its thread): the one count reads mbox files to their end and walks
// PST node databases, and a folder's subfolders and reasons may be read from the disk. The rows
// are made from it alone.
struct FolderFacts {
  std::shared_ptr<IAssetFolder> folder;
  std::wstring unread;      // GetUnreadReason
  std::wstring subFolders;  // GetSubFolderReadError
  std::wstring warning;     // GetReadWarning, asked after the count
  bool damaged = false;     // FolderIsDamaged
  bool countsBytes = false;  // its store's folders count bytes: the tree shows their sizes
  int64_t ownCount = -1;     // the folder's own count (bytes where it counts bytes)
  // The one count (CountFolderItems), as --list and the export take it; for a store that counts
  // bytes only where "Ignore empty folders" asks for it (an empty or uncounted folder).
  std::optional<CorvaneMIMEEngineCommon::TakenCount> counted;
  bool stays = true;  // StaysWhenEmptyIgnored, with the count taken
  std::vector<FolderFacts> children;
};

// The facts of `folder` and of the folders below it as the tree shows them (hidden folder types
// left out, as deep as the tree goes). `cancel` (may be empty) is asked before each folder and
// within each count: a stop ends the walk there, and nullopt is answered.
std::optional<FolderFacts> TakeFolderFacts(const std::shared_ptr<IAssetFolder>& folder,
                                           const CorvaneMIMEEngineCommon::CancelablePtr& cancel);

// One folder of the tree as the tree shows it and the export reads it.
class FolderNodeData {
 public:
  explicit FolderNodeData(const FolderFacts& facts);  // checked when made
  std::shared_ptr<IAssetFolder> getFolder() const { return folder_; }
  // The one count as the load took it; null where it was not taken.
  const CorvaneMIMEEngineCommon::TakenCount* counted() const { return counted_ ? &*counted_ : nullptr; }
  // "Ignore empty folders" keeps it (StaysWhenEmptyIgnored, with the count the load took).
  bool staysWhenEmptyIgnored() const { return stays_; }

  bool isSelected = true;
  // Not read, its subfolders not read, or read through a fallback: the export names it, so it is
  // never hidden as empty.
  bool damaged = false;
  int folderType = 0;         // the folder's type, ordinary subfolders (7) as mail (4)
  int64_t contentCount = -1;  // items; bytes for mailbox-archive, MBOX and package stores; -1 uncounted
  QString name;               // the label's name part
  QString countText;          // the label's count part ("  [3]"), empty without a count
  // A folder that cannot be read, or whose subfolders cannot all be read, is marked after its
  // count ("  (cannot be read)"); `problem` says why, as the row's tool tip (also for a folder
  // read with a warning, which has no mark). Both empty for a folder read whole.
  QString note;
  QString problem;
  QPixmap iconRep;            // filled on first display
  bool iconLoaded = false;

  // The label as plain text; the name alone when the count is unknown.
  QString description() const;

 private:
  std::shared_ptr<IAssetFolder> folder_;
  std::optional<CorvaneMIMEEngineCommon::TakenCount> counted_;
  bool stays_ = true;
};

using FolderNodeList = std::vector<std::shared_ptr<FolderNodeData>>;
using OpenedSourcePtr = std::shared_ptr<CorvaneMIMEEngineCommon::OpenedSource>;

// A node of the outline: data, a non-owning parent link and ordered children, each of which
// may be hidden (not live) without being removed.
class TreeNode {
 public:
  explicit TreeNode(std::shared_ptr<FolderNodeData> data = nullptr) : nodeData(std::move(data)) {}

  std::shared_ptr<FolderNodeData> nodeData;  // null for the invisible top node
  TreeNode* nodeParent = nullptr;
  bool isLive = true;
  bool isLeaf = true;

  void addChild(std::shared_ptr<TreeNode> child);
  void insertChild(std::shared_ptr<TreeNode> child, size_t index);
  void removeChild(const TreeNode* child);
  void removeFromParent();
  void removeAllChildren() { children_.clear(); }
  int indexOfChild(const TreeNode* child) const;  // among all children; -1 when absent

  int numberOfChildren() const;                       // live children
  std::vector<TreeNode*> children();                  // live children; updates isLeaf
  const std::vector<std::shared_ptr<TreeNode>>& allchildren() const { return children_; }
  TreeNode* childAtIndex(int index) const;            // counting live children only
  int liveIndexOf(const TreeNode* child) const;       // position among the live children
  bool isDescendantOfNode(const TreeNode* node) const;
  bool isDescendantOfNodeInArray(const std::vector<TreeNode*>& nodes) const;
  // The smallest list of nodes whose subtrees hold all the given ones, in first-seen order.
  static std::vector<TreeNode*> minimumNodeCover(const std::vector<TreeNode*>& nodes);

 private:
  std::vector<std::shared_ptr<TreeNode>> children_;
};

// What the folder page answers the tree.
class IStoreViewDelegate {
 public:
  virtual ~IStoreViewDelegate() = default;
  virtual void removedStoreFromView(IAssetStore* store) = 0;
  virtual QString getFolderIconNameForFolderType(int folderType, int storeType) = 0;
};

// The icon of a resource name ("Folder.png" ...), 18 x 18; null for an unknown name.
QPixmap FolderIconNamed(const QString& name);

// The tree's data source and its selection logic.
class FolderViewController : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Kind { Email = 0, Contacts, Calendars, Tasks, Notes, KindCount };
  enum Roles { FolderTypeRole = Qt::UserRole + 1, NameRole, CountTextRole, NodeRole, NoteRole };
  static int FolderTypeOfKind(Kind kind);

  explicit FolderViewController(QObject* parent = nullptr);
  ~FolderViewController() override;

  void setStoreViewDelegate(IStoreViewDelegate* delegate) { delegate_ = delegate; }
  // The outline view, which the controller expands after it rebuilds the rows.
  void setFolderView(QTreeView* view) { folderView_ = view; }

  // Takes the store's facts on the calling thread (TakeFolderFacts) and shows them.
  void addStoreToFolderView(IAssetStore* store);
  // Shows a store's folders from facts taken already (the window's load took them on its thread).
  void addFolderFactsToFolderView(const FolderFacts& root);
  void removeStoreFromFolderView(IAssetStore* store);
  // Appends the checked folders from `node` (null: the top) in tree order.
  void getSelectedItems(TreeNode* node, FolderNodeList& out) const;
  // The folders the export reads: the engine's choice (SelectExportFolders) among the ticked
  // rows of `source`'s stores, with the "Ignore empty folders" box, in export order.
  FolderNodeList exportSelection(const CorvaneMIMEEngineCommon::OpenedSource& source) const;

  // Check marks: the node (null: the top) when its type matches (7: every type), and with
  // `includeChildren` every live descendant of a matching type.
  void setSelectedForTreeNode(TreeNode* node, bool value, int folderType, bool includeChildren);
  int getSelectedForTreeNode(const TreeNode* node, int folderType) const;
  // A click on a row's check box: the row and (unless `onlyRow`) its live descendants.
  void clickRow(const QModelIndex& index, bool value, bool onlyRow);
  void updateAllItemStatusForContainerClass(int folderType);
  void updateEmptyFolderStatus();
  bool markEmptyChildrenForTreeNode(TreeNode* node);
  void unMarkEmptyChildrenForTreeNode(TreeNode* node);

  // The folders the user unchecked, by their path and identifier, and the same choices made
  // again on a tree loaded anew (another accounts folder renames accounts, so a folder is
  // found by either). Unknown folders stay checked.
  struct FolderKey {
    std::wstring path;
    std::string identifier;
  };
  std::vector<FolderKey> uncheckedFolders() const;
  void uncheckFolders(const std::vector<FolderKey>& folders);

  // Filters: -2 no folder of the kind, 0 none checked, 1 all checked, -1 mixed. Setting one
  // from outside checks or unchecks every live folder of the kind; -1 is refused and snaps
  // back on a later turn of the event loop (to 1 from 0, else to 0).
  int filter(Kind kind) const { return filters_[kind]; }
  void setFilter(Kind kind, int value);
  bool hasFolders(Kind kind) const { return has_[kind]; }
  bool hasOpenedStores() const { return hasOpenedStores_; }
  bool hasSelectedFolders() const { return hasSelectedFolders_; }
  bool ignoreEmptyFolders() const { return ignoreEmptyFolders_; }
  void setIgnoreEmptyFolders(bool ignore);

  TreeNode* rootNode() const { return rootNode_.get(); }
  TreeNode* nodeForIndex(const QModelIndex& index) const;
  QModelIndex indexForNode(const TreeNode* node) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override { return 1; }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 Q_SIGNALS:
  void filtersChanged();  // a filter, a has-folders flag or hasSelectedFolders changed

 private:
  void populateTreeForAssetFolder(const FolderFacts& facts, TreeNode* parent);
  void updateHasSelectedFolders();
  void invalidateView(bool structure);
  void resetCB(int code);
  void emitAllDataChanged(const QModelIndex& parent);

  std::shared_ptr<TreeNode> rootNode_;
  IStoreViewDelegate* delegate_ = nullptr;
  QTreeView* folderView_ = nullptr;
  std::array<int, KindCount> filters_{-2, -2, -2, -2, -2};
  std::array<bool, KindCount> has_{};
  bool isSelfUpdating_ = false;
  bool ignoreEmptyFolders_ = false;
  bool hasOpenedStores_ = false;
  bool hasSelectedFolders_ = false;
};

}  // namespace cvapp

Q_DECLARE_METATYPE(cvapp::FolderNodeList)
Q_DECLARE_METATYPE(cvapp::OpenedSourcePtr)
