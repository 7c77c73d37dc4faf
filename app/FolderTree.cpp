/*
 * Builds the tree of mail, calendar and other folders that the user ticks for export, and serves
 * it to a Qt view as an item model. TakeFolderFacts reads a source's folders into plain facts,
 * FolderNodeData turns each folder's facts into the texts of a row, and TreeNode links the rows
 * and hides some without removing them. Row numbers count live nodes only, and model indexes carry
 * raw TreeNode pointers, so a change to the nodes or to their isLive flags has to sit between
 * beginResetModel and endResetModel. Ticks live in the nodes; the filter of each kind is a summary
 * computed from them, or, when set by the user, written back to them. At the end exportSelection
 * hands the ticks and the counts already taken to the export's own choice of folders.
 */
#include "FolderTree.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTreeView>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

#include "MainThread.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/AssetTypes.h"
#include "export/FolderSelection.h"
#include "source/SourceOpening.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

namespace {

// Describes what setData does with the Ctrl key; data() adds it only to rows that have live
// children, where the key makes a difference.
const QString kSubfolderToolTip = QStringLiteral("Ctrl + click to exclude subfolders from selection.");

}  // namespace

// ---------------------------------------------------------------------------------------------

QString FileSizeToString(double bytes) {
  // Binary units named as such, as the PST size field's GiB.
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  // Index of the last entry of kUnits: the loop stops there, so a longer unit list needs a larger
  // number here.
  constexpr int kLastUnit = 4;
  // Anything above one byte is shown in KiB or larger: 500 gives "0.5 KiB" and 1536 gives "1.5
  // KiB". The division before the loop pairs with unit starting at 1.
  if (bytes > 1) {
    double x = bytes / 1024;
    int unit = 1;
    // For 1024 to the fifth power the loop ends with x at 1024 and unit at 4, which prints "1024.0
    // TiB".
    while (x >= 1024 && unit < kLastUnit) {  // the list ends at TB: larger values stay in TB
      x /= 1024;
      ++unit;
    }
    return QString::asprintf("%.1f %s", x, kUnits[unit]);
  }
  if (bytes == 1) return QStringLiteral("1 byte");
  return QString::asprintf("%.0f %s", bytes, kUnits[0]);
}

// Walks the folders depth first and returns their facts. No value means one thing only, that
// `cancel` stopped the walk; a null or hidden top folder gives empty facts instead, which
// populateTreeForAssetFolder passes over. A null `cancel` means that the walk cannot be stopped.
std::optional<FolderFacts> TakeFolderFacts(const std::shared_ptr<IAssetFolder>& folder, const CancelablePtr& cancel) {
  const auto stopped = [&cancel] { return cancel && cancel->IsCanceled(); };
  // Held in a std::function because the lambda calls itself for the subfolders. It captures by
  // reference, which holds as it runs only inside this call.
  std::function<std::optional<FolderFacts>(const std::shared_ptr<IAssetFolder>&, int)> take =
      [&](const std::shared_ptr<IAssetFolder>& at, int depth) -> std::optional<FolderFacts> {
    if (stopped()) return std::nullopt;
    FolderFacts facts;
    facts.folder = at;
    facts.unread = at->GetUnreadReason();
    facts.subFolders = at->GetSubFolderReadError();
    std::shared_ptr<IAssetStore> store = at->GetAssetStore();
    facts.countsBytes = store && StoreCountsBytes(store->GetStoreType());
    facts.ownCount = at->GetItemCount();
    // A store that counts bytes shows its folders' sizes: its files are read for the one count
    // only where "Ignore empty folders" asks it (a folder empty or uncounted by its own count).
    if (!facts.countsBytes || (facts.ownCount == 0 && facts.unread.empty() && facts.subFolders.empty())) {
      TakenCount counted;
      counted.count = CountFolderItems(*at, cancel, counted.error);
      // A count a stop ended is no count: the load ends here.
      if (counted.count < 0 && counted.error.empty() && stopped()) return std::nullopt;
      // Left empty for a byte-counting store's folder that needed no item count; FolderNodeData
      // then shows ownCount as a size.
      facts.counted = std::move(counted);
    }
    // Asked after the count, which may find what the folder's own tables leave out.
    facts.warning = at->GetReadWarning();
    // A warning alone marks the folder as damaged too, although its row gets no note, only a
    // tooltip.
    facts.damaged = !facts.unread.empty() || !facts.subFolders.empty() || !facts.warning.empty();
    // The engine's one rule of "Ignore empty folders", with the count taken.
    facts.stays = StaysWhenEmptyIgnored(*at, facts.counted ? &*facts.counted : nullptr);
    std::vector<std::shared_ptr<IAssetFolder>> children;
    // Subfolders are read lazily from the source: damage there leaves this folder without them,
    // never the window without its tree.
    try {
      // The top folder has depth 0. A folder at kMaxFolderDepth is still listed but its subfolders
      // are not asked for, which bounds the recursion on a source whose folders nest without end.
      if (depth < kMaxFolderDepth) children = at->GetSubFolders();
    } catch (const std::exception&) {
      // nothing lost: the folder names why its subfolders cannot be read (GetSubFolderReadError),
      // and the export names them among the folders not read.
      children.clear();
    }
    for (const auto& child : children) {
      // A hidden folder is left out with everything below it, since the walk does not go into it.
      if (!child || IsHiddenFolderType(child->GetFolderType())) continue;
      std::optional<FolderFacts> below = take(child, depth + 1);
      // A stop anywhere below drops the whole result, so that a half-read tree is never taken for
      // a complete one.
      if (!below) return std::nullopt;
      facts.children.push_back(std::move(*below));
    }
    return facts;
  };
  // Tested here as well because the loop above filters children only, not the folder the walk
  // starts from.
  if (!folder || IsHiddenFolderType(folder->GetFolderType())) return FolderFacts{};
  return take(folder, 0);
}

// Works out every text of the row once, from the facts, so that painting does not read the source
// again. Without a folder the members keep their defaults.
FolderNodeData::FolderNodeData(const FolderFacts& facts) : folder_(facts.folder), counted_(facts.counted) {
  if (!folder_) return;
  const int type = folder_->GetFolderType();
  // A plain subfolder counts as mail, so the mail filter covers it. It also keeps
  // kFolderTypeSubFolder free for setSelectedForTreeNode, where that value stands for any type.
  folderType = type == kFolderTypeSubFolder ? kFolderTypeMail : type;
  const std::wstring& unread = facts.unread;
  const std::wstring& subFolders = facts.subFolders;
  const std::wstring& warning = facts.warning;
  damaged = facts.damaged;
  std::shared_ptr<IAssetStore> store = folder_->GetAssetStore();
  const bool size = facts.countsBytes;
  // A store that counts bytes shows its folders' sizes; every other folder its items as --list
  // and the export count them (none for a folder not read).
  const std::string error = !size && counted_ ? counted_->error : std::string();
  // Bytes for a store that counts bytes, items otherwise, and -1 when no count was taken. The item
  // count stays negative if the counting gave a negative number.
  contentCount = size ? facts.ownCount : counted_ ? counted_->count : -1;
  stays_ = facts.stays;
  // Control characters of a name shown escaped, as the report and the log show them, not as
  // boxes.
  using CorvaneMIMEEngineCommon::EscapeControlCharacters;
  // The engine's reason, as the log gives it.
  const auto reason = [](const std::wstring& text) { return QString::fromStdWString(EscapeControlCharacters(text)); };
  // Only the first matching cause is told, the gravest first: the folder itself, then its
  // subfolders, then its items, then a mere warning. A folder with both an unread reason and a
  // warning shows the reason alone.
  if (!unread.empty()) {
    note = QStringLiteral("  (cannot be read)");
    problem = QStringLiteral("This folder cannot be read: %1. The export names it among the folders not read.")
                  .arg(reason(unread));
  } else if (!subFolders.empty()) {
    note = QStringLiteral("  (some subfolders cannot be read)");
    problem = QStringLiteral("Some of its subfolders cannot be read: %1. The export names them among the folders "
                             "not read.")
                  .arg(reason(subFolders));
  } else if (!error.empty()) {
    // What --list names as a folder whose items cannot be listed, the tree marks alike.
    damaged = true;
    note = QStringLiteral("  (cannot be read)");
    problem = QStringLiteral("Its items cannot be listed: %1. The export names them among the items not read.")
                  .arg(reason(CorvaneStringUtilities::UTF8ToWString(error)));
  } else if (!warning.empty()) {
    problem = QStringLiteral("Read with a warning: %1.").arg(reason(warning));
  }
  // A store of the engine's opening has no name of its own: its root is named after its place.
  if (type == kFolderTypeRoot && store && !store->GetDisplayName().empty())
    name = QString::fromStdWString(EscapeControlCharacters(store->GetDisplayName()));
  else if (type == kFolderTypeRoot && store)
    name = QString::fromStdString(
        EscapeControlCharactersUTF8(std::filesystem::path(store->GetLocation()).filename().string()));
  else
    name = QString::fromStdWString(EscapeControlCharacters(folder_->GetDisplayName(true)));
  // Zero and unknown counts leave countText empty, so such a row shows the name without brackets.
  if (contentCount > 0) {
    countText = QStringLiteral("  [%1]").arg(size ? FileSizeToString(static_cast<double>(contentCount))
                                                  : QString::number(contentCount));
  }
}

// Unlike the row's own text, this gives a count of zero as "[0]" and a size as a bare number of
// bytes; only an unknown count is left out.
QString FolderNodeData::description() const {
  if (contentCount < 0) return name + note;
  return QStringLiteral("%1 [%2]").arg(name).arg(contentCount) + note;
}

// ---------------------------------------------------------------------------------------------

void TreeNode::addChild(std::shared_ptr<TreeNode> child) { insertChild(std::move(child), children_.size()); }

// An index past the end appends. The child's earlier parent is not touched, so a node that already
// sits in a tree has to be removed from there first, or two parents would hold it while nodeParent
// names just one.
void TreeNode::insertChild(std::shared_ptr<TreeNode> child, size_t index) {
  if (!child) return;
  child->nodeParent = this;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(std::min(index, children_.size())),
                   std::move(child));
  isLeaf = children_.empty();
}

// Does nothing for a node that is not a direct child. The removal can drop the last reference to
// the child, so a caller with only a raw pointer must not use it afterwards.
void TreeNode::removeChild(const TreeNode* child) {
  if (indexOfChild(child) < 0) return;
  // The back link is cleared while the list still keeps the child alive; whoever else holds the
  // child then sees a detached node and not a pointer to a parent that may be gone.
  for (auto& c : children_)
    if (c.get() == child) c->nodeParent = nullptr;
  std::erase_if(children_, [child](const std::shared_ptr<TreeNode>& c) { return c.get() == child; });
  isLeaf = children_.empty();
}

void TreeNode::removeFromParent() {
  // The parent may hold the last reference, in which case this node is destroyed inside the call;
  // nothing may touch its members after it.
  if (nodeParent) nodeParent->removeChild(this);
}

// The position among all children, hidden ones included. It is not the row number in the view,
// which liveIndexOf gives.
int TreeNode::indexOfChild(const TreeNode* child) const {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == child) return static_cast<int>(i);
  return -1;
}

int TreeNode::numberOfChildren() const {
  return static_cast<int>(std::count_if(children_.begin(), children_.end(),
                                        [](const std::shared_ptr<TreeNode>& c) { return c->isLive; }));
}

// Also sets isLeaf by the live children, whereas insertChild and removeChild set it by all of
// them: a node with only hidden children becomes a leaf here.
std::vector<TreeNode*> TreeNode::children() {
  std::vector<TreeNode*> live;
  for (const auto& c : children_)
    if (c->isLive) live.push_back(c.get());
  isLeaf = live.empty();
  return live;
}

TreeNode* TreeNode::childAtIndex(int index) const {
  if (index < 0) return nullptr;
  // The index is counted down on live children only, because the test of isLive comes first. With
  // A live, B hidden and C live, index 1 drops to 0 at A, passes B and returns C.
  for (const auto& c : children_)
    if (c->isLive && index-- == 0) return c.get();
  return nullptr;
}

// The inverse of childAtIndex: with A live, B hidden and C live, C gives 1. A hidden child or a
// stranger gives -1, which indexForNode turns into an invalid index.
int TreeNode::liveIndexOf(const TreeNode* child) const {
  int at = 0;
  for (const auto& c : children_) {
    if (c.get() == child) return c->isLive ? at : -1;
    if (c->isLive) ++at;
  }
  return -1;
}

// A node counts as its own descendant, since the walk starts at the node itself; minimumNodeCover
// therefore also drops a node that is already in its result.
bool TreeNode::isDescendantOfNode(const TreeNode* node) const {
  for (const TreeNode* n = this; n; n = n->nodeParent)
    if (n == node) return true;
  return false;
}

bool TreeNode::isDescendantOfNodeInArray(const std::vector<TreeNode*>& nodes) const {
  return std::any_of(nodes.begin(), nodes.end(), [this](const TreeNode* n) { return isDescendantOfNode(n); });
}

// Replaces listed nodes by listed ancestors that cover them. Take A above B above C and the list
// B, A, C: B climbs to A, which is kept, and C is then dropped because it lies under A. The
// entries must not be null.
std::vector<TreeNode*> TreeNode::minimumNodeCover(const std::vector<TreeNode*>& nodes) {
  std::vector<TreeNode*> result;
  std::vector<TreeNode*> work(nodes);
  auto contains = [&work](const TreeNode* n) { return std::find(work.begin(), work.end(), n) != work.end(); };
  auto remove = [&work](const TreeNode* n) { std::erase(work, n); };
  while (!work.empty()) {
    TreeNode* node = work.front();
    work.erase(work.begin());
    // Climbs one parent at a time, and only while the next parent is still in the work list. Each
    // node left behind is removed, duplicates included, so it is not taken up again.
    while (node->nodeParent && contains(node->nodeParent)) {
      remove(node);
      node = node->nodeParent;
    }
    if (!node->isDescendantOfNodeInArray(result)) result.push_back(node);
    remove(node);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

QPixmap FolderIconNamed(const QString& name) {
  enum Shape { Folder, Calendar, Contact, AssetFolder, FolderGroup, Library, Close };
  static const QHash<QString, Shape> kShapes = {
      {QStringLiteral("Folder.png"), Folder},           {QStringLiteral("Calendar.png"), Calendar},
      {QStringLiteral("Contact.png"), Contact},         {QStringLiteral("AssetFolder.png"), AssetFolder},
      {QStringLiteral("FolderGroup.png"), FolderGroup}, {QStringLiteral("AppleMailLogo.png"), Library},
      {QStringLiteral("Close.png"), Close}};
  auto it = kShapes.find(name);
  // An unknown name gives a null pixmap, which data() reports as no decoration.
  if (it == kShapes.end()) return {};
  // Our own small drawings, made at twice the size for sharp edges on dense screens.
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below are drawn in a space of 18 by 18 units, which this doubles to the 36 pixels
  // of the pixmap.
  p.scale(2, 2);
  const QColor folderBlue(0x5b, 0x9b, 0xd5), dark(0x2f, 0x5f, 0x8f);
  auto folderShape = [&](const QColor& fill, qreal dx, qreal dy) {
    QPainterPath path;
    path.moveTo(1.5 + dx, 4 + dy);
    path.lineTo(6.5 + dx, 4 + dy);
    path.lineTo(8 + dx, 5.5 + dy);
    path.lineTo(15.5 + dx, 5.5 + dy);
    path.lineTo(15.5 + dx, 14.5 + dy);
    path.lineTo(1.5 + dx, 14.5 + dy);
    path.closeSubpath();
    p.setPen(QPen(dark, 1));
    p.setBrush(fill);
    p.drawPath(path);
    p.drawLine(QPointF(1.5 + dx, 7.5 + dy), QPointF(15.5 + dx, 7.5 + dy));
  };
  switch (it.value()) {
    case Folder:
      folderShape(folderBlue, 0.5, 0);
      break;
    case AssetFolder:
      folderShape(QColor(0x8f, 0xc3, 0x6b), 0.5, 0);
      break;
    case FolderGroup:
      // The paler folder is drawn first, up and to the right, so that the second one overlaps it.
      folderShape(QColor(0xa9, 0xc8, 0xe8), 1.5, -1.5);
      folderShape(folderBlue, -0.5, 1.5);
      break;
    case Calendar:
      p.setPen(QPen(QColor(0x80, 0x30, 0x30), 1));
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(2.5, 3.5, 13, 12), 1.5, 1.5);
      p.setBrush(QColor(0xd9, 0x4a, 0x3f));
      p.drawRect(QRectF(2.5, 3.5, 13, 3.5));
      p.setPen(QPen(Qt::darkGray, 1));
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) p.drawPoint(QPointF(5.5 + col * 3.5, 9.5 + row * 3));
      break;
    case Contact:
      p.setPen(QPen(dark, 1));
      p.setBrush(QColor(0xf2, 0xd3, 0xa7));
      p.drawEllipse(QRectF(6, 2.5, 6, 6));
      p.setBrush(folderBlue);
      p.drawRoundedRect(QRectF(3.5, 9.5, 11, 6), 3, 3);
      break;
    case Library:
      p.setPen(QPen(dark, 1));
      p.setBrush(QColor(0xe8, 0xf1, 0xfa));
      p.drawRoundedRect(QRectF(1.5, 4, 15, 10.5), 1.5, 1.5);
      p.drawLine(QPointF(1.5, 4.5), QPointF(9, 10));
      p.drawLine(QPointF(16.5, 4.5), QPointF(9, 10));
      break;
    case Close:
      p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(5, 5), QPointF(13, 13));
      p.drawLine(QPointF(13, 5), QPointF(5, 13));
      break;
  }
  p.end();
  // Set only once painting has ended: a ratio of 2 during painting would scale on top of p.scale
  // and draw everything at four times the size. The icon then takes up 18 by 18 logical pixels.
  pixmap.setDevicePixelRatio(2);
  return pixmap;
}

// ---------------------------------------------------------------------------------------------

int FolderViewController::FolderTypeOfKind(Kind kind) {
  // Indexed by the kind, so the entries must keep the order of the Kind enumeration.
  static constexpr int kTypes[KindCount] = {kFolderTypeMail, kFolderTypeContacts, kFolderTypeCalendar,
                                            kFolderTypeTasks, kFolderTypeNotes};
  return kTypes[kind];
}

FolderViewController::FolderViewController(QObject* parent) : QAbstractItemModel(parent) {}

FolderViewController::~FolderViewController() = default;

// An invalid index stands for the root, as Qt's models have it, and the result is null before the
// first store is added. The pointer inside an index is not owned and is good only until the next
// model reset.
TreeNode* FolderViewController::nodeForIndex(const QModelIndex& index) const {
  return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : rootNode_.get();
}

// The root, a detached node and a hidden node all give an invalid index, as none of them has a
// row.
QModelIndex FolderViewController::indexForNode(const TreeNode* node) const {
  if (!node || node == rootNode_.get() || !node->nodeParent) return {};
  const int row = node->nodeParent->liveIndexOf(node);
  return row < 0 ? QModelIndex() : createIndex(row, 0, const_cast<TreeNode*>(node));
}

QModelIndex FolderViewController::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0) return {};
  // A row that is negative or past the live children finds no child and gives an invalid index.
  TreeNode* node = nodeForIndex(parent);
  TreeNode* child = node ? node->childAtIndex(row) : nullptr;
  return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex FolderViewController::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  return indexForNode(static_cast<TreeNode*>(child.internalPointer())->nodeParent);
}

int FolderViewController::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  const TreeNode* node = nodeForIndex(parent);
  return node ? node->numberOfChildren() : 0;
}

Qt::ItemFlags FolderViewController::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QVariant FolderViewController::data(const QModelIndex& index, int role) const {
  // The index is tested first because nodeForIndex would answer an invalid one with the root.
  const TreeNode* node = index.isValid() ? nodeForIndex(index) : nullptr;
  if (!node || !node->nodeData) return {};
  // Not const, because the icon is stored in the node on first use.
  FolderNodeData& d = *node->nodeData;
  switch (role) {
    case Qt::DisplayRole:
      return d.name + d.countText + d.note;
    case NoteRole:
      return d.note;
    case NameRole:
      return d.name;
    case CountTextRole:
      return d.countText;
    case FolderTypeRole:
      return d.folderType;
    case Qt::CheckStateRole:
      return d.isSelected ? Qt::Checked : Qt::Unchecked;
    case Qt::ToolTipRole: {
      // Why the folder is marked, then how to leave its subfolders out.
      QStringList tip;
      if (!d.problem.isEmpty()) tip << d.problem;
      if (node->numberOfChildren() > 0) tip << kSubfolderToolTip;
      return tip.isEmpty() ? QVariant() : QVariant(tip.join(QLatin1Char('\n')));
    }
    case Qt::DecorationRole:
      // Loaded when a view first asks for it and then kept, even if the name had no drawing.
      // Without a delegate nothing is marked as loaded, so a later request tries again.
      if (!d.iconLoaded && delegate_) {
        // The icon follows the folder's type and the type of the folder's own store.
        std::shared_ptr<IAssetFolder> folder = d.getFolder();
        std::shared_ptr<IAssetStore> store = folder ? folder->GetAssetStore() : nullptr;
        d.iconRep = FolderIconNamed(
            delegate_->getFolderIconNameForFolderType(d.folderType, store ? store->GetStoreType() : -1));
        d.iconLoaded = true;
      }
      return d.iconRep.isNull() ? QVariant() : QVariant(d.iconRep);
    default:
      return {};
  }
}

bool FolderViewController::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !index.isValid()) return false;
  // The key is read at the moment of the click: with Ctrl held only this row changes, otherwise
  // its live descendants follow.
  const bool onlyRow = QGuiApplication::keyboardModifiers() & Qt::ControlModifier;
  clickRow(index, value.toInt() == Qt::Checked, onlyRow);
  return true;
}

void FolderViewController::clickRow(const QModelIndex& index, bool value, bool onlyRow) {
  TreeNode* node = index.isValid() ? nodeForIndex(index) : nullptr;
  if (!node || !node->nodeData) return;
  // kFolderTypeSubFolder matches nodes of every type here, so the clicked row changes whatever
  // kind it is.
  setSelectedForTreeNode(node, value, kFolderTypeSubFolder, !onlyRow);
  updateAllItemStatusForContainerClass(node->nodeData->folderType);
  invalidateView(false);
}

void FolderViewController::populateTreeForAssetFolder(const FolderFacts& facts, TreeNode* parent) {
  if (!facts.folder) return;
  auto node = std::make_shared<TreeNode>(std::make_shared<FolderNodeData>(facts));
  // The subtree is complete before the node joins its parent, and the children keep the order of
  // the facts.
  for (const FolderFacts& child : facts.children) populateTreeForAssetFolder(child, node.get());
  parent->addChild(std::move(node));
}

// Reads the store on the calling thread. With no cancel object the walk cannot be stopped, so
// facts always come back.
void FolderViewController::addStoreToFolderView(IAssetStore* store) {
  if (!store) return;
  if (std::optional<FolderFacts> facts = TakeFolderFacts(store->GetRootFolder(kFolderTypeRoot), nullptr))
    addFolderFactsToFolderView(*facts);
}

void FolderViewController::addFolderFactsToFolderView(const FolderFacts& root) {
  beginResetModel();
  // The root is made on the first store and has no row of its own; each store's top folder becomes
  // one of its children.
  if (!rootNode_) rootNode_ = std::make_shared<TreeNode>();
  populateTreeForAssetFolder(root, rootNode_.get());
  // Done inside the reset, because isLive decides which rows exist.
  if (ignoreEmptyFolders_) markEmptyChildrenForTreeNode(rootNode_.get());
  else unMarkEmptyChildrenForTreeNode(rootNode_.get());
  endResetModel();
  // A reset makes the view forget its expanded rows, so this has to follow endResetModel.
  invalidateView(true);
  updateAllItemStatusForContainerClass(kFolderTypeRoot);
  hasOpenedStores_ = true;
  Q_EMIT filtersChanged();
}

void FolderViewController::removeStoreFromFolderView(IAssetStore* store) {
  if (rootNode_ && store) {
    TreeNode* found = nullptr;
    // The store is found by the identity of its object among the top nodes, hidden ones included.
    for (const auto& child : rootNode_->allchildren()) {
      std::shared_ptr<IAssetFolder> folder = child->nodeData ? child->nodeData->getFolder() : nullptr;
      if (folder && folder->GetAssetStore().get() == store) {
        found = child.get();
        break;
      }
    }
    if (found) {
      // The reset begins before the node goes, since the view's indexes still point into it. The
      // delegate is told last, when the tree and the filters no longer include the store.
      beginResetModel();
      rootNode_->removeChild(found);
      endResetModel();
      updateAllItemStatusForContainerClass(kFolderTypeRoot);
      if (delegate_) delegate_->removedStoreFromView(store);
    }
  }
  hasOpenedStores_ = rootNode_ && rootNode_->numberOfChildren() > 0;
  Q_EMIT filtersChanged();
}

// Adds the ticked live nodes to `out`, a parent before its children; a null node means the whole
// tree. A store's root is passed over even when ticked, but its children are still visited.
void FolderViewController::getSelectedItems(TreeNode* node, FolderNodeList& out) const {
  if (!node) node = rootNode_.get();
  if (!node) return;
  const auto& d = node->nodeData;
  if (d && d->isSelected && d->folderType != kFolderTypeRoot &&
      (!ignoreEmptyFolders_ || (d->getFolder() && d->staysWhenEmptyIgnored())))
    out.push_back(d);
  for (const auto& child : node->allchildren())
    if (child->isLive) getSelectedItems(child.get(), out);
}

// Lets SelectExportFolders apply its rules to the ticks and maps its answer back to the rows, in
// the order it gives. Folders are matched by the address of their objects, so `source` has to hold
// the same folder objects as the tree.
FolderNodeList FolderViewController::exportSelection(const OpenedSource& source) const {
  // The ticked rows, as the tree shows them: a row hidden as empty is not ticked.
  std::map<const IAssetFolder*, std::shared_ptr<FolderNodeData>> ticked;
  std::function<void(const TreeNode*)> visit = [&](const TreeNode* node) {
    if (node->nodeData && node->nodeData->isSelected && node->nodeData->getFolder())
      ticked.emplace(node->nodeData->getFolder().get(), node->nodeData);
    for (const auto& child : node->allchildren())
      if (child->isLive) visit(child.get());
  };
  if (rootNode_) visit(rootNode_.get());
  FolderChoice choice;
  choice.mode = FolderChoice::Mode::kTicked;
  choice.ignoreEmptyFolders = ignoreEmptyFolders_;
  choice.ticked = [&](const std::shared_ptr<IAssetFolder>& folder) { return ticked.count(folder.get()) > 0; };
  // The counts the load took: the GUI thread counts nothing again.
  std::map<const IAssetFolder*, const TakenCount*> counts;
  // Goes through hidden nodes too, unlike the walk for the ticks, so that the counts of folders
  // hidden as empty are also at hand.
  std::function<void(const TreeNode*)> gather = [&](const TreeNode* node) {
    if (node->nodeData && node->nodeData->getFolder())
      counts.emplace(node->nodeData->getFolder().get(), node->nodeData->counted());
    for (const auto& child : node->allchildren()) gather(child.get());
  };
  if (rootNode_) gather(rootNode_.get());
  // Null means that no count is known for the folder. The three functions in `choice` refer to
  // local variables, so `choice` must not outlive this call.
  choice.counted = [&](const IAssetFolder& folder) -> const TakenCount* {
    const auto at = counts.find(&folder);
    return at == counts.end() ? nullptr : at->second;
  };
  FolderNodeList out;
  // at() throws for a folder that is not among the ticks, so this line relies on the selection
  // returning only folders for which choice.ticked said yes.
  for (const auto& folder : SelectExportFolders(source, choice).folders) out.push_back(ticked.at(folder.get()));
  return out;
}

void FolderViewController::setSelectedForTreeNode(TreeNode* node, bool value, int folderType,
                                                  bool includeChildren) {
  if (!node) node = rootNode_.get();
  if (!node) return;
  // A node of another type keeps its tick, but the walk still goes below it: a calendar under a
  // mail folder is reached when the calendars are set.
  if (node->nodeData && (folderType == kFolderTypeSubFolder || node->nodeData->folderType == folderType))
    node->nodeData->isSelected = value;
  if (!includeChildren) return;
  // Hidden nodes keep the tick they had and show it again once they return.
  for (const auto& child : node->allchildren())
    if (child->isLive) setSelectedForTreeNode(child.get(), value, folderType, true);
}

// Sums up the ticks of one type over a node and its live descendants: 1 all ticked, 0 none ticked,
// -1 mixed, -2 no folder of that type. A ticked mail folder with an unticked mail subfolder gives
// 1, then 0, hence -1.
int FolderViewController::getSelectedForTreeNode(const TreeNode* node, int folderType) const {
  if (!node) return -2;
  int value = node->nodeData && node->nodeData->folderType == folderType ? (node->nodeData->isSelected ? 1 : 0) : -2;
  for (const auto& child : node->allchildren()) {
    if (!child->isLive) continue;
    const int c = getSelectedForTreeNode(child.get(), folderType);
    // A branch without the type has no say; otherwise one calendar would make the mail state look
    // mixed.
    if (c == -2) continue;
    if (value == -2) value = c;
    else if (c != value) value = -1;
    if (value == -1) return -1;
  }
  return value;
}

// Covers hidden nodes as well, so that a tick taken off before the folder was hidden is not lost.
// The result is in the form that uncheckFolders takes.
std::vector<FolderViewController::FolderKey> FolderViewController::uncheckedFolders() const {
  std::vector<FolderKey> keys;
  std::function<void(const TreeNode*)> walk = [&](const TreeNode* node) {
    if (node->nodeData && !node->nodeData->isSelected)
      if (const std::shared_ptr<IAssetFolder> folder = node->nodeData->getFolder())
        keys.push_back({folder->GetFullPath(), folder->GetFolderUID()});
    for (const auto& child : node->allchildren()) walk(child.get());
  };
  if (rootNode_) walk(rootNode_.get());
  return keys;
}

void FolderViewController::uncheckFolders(const std::vector<FolderKey>& folders) {
  if (!rootNode_ || folders.empty()) return;
  std::set<std::wstring> paths;
  std::set<std::string> identifiers;
  for (const FolderKey& key : folders) {
    paths.insert(key.path);
    // An empty identifier is left out, as it would match every folder that has none; such a folder
    // is found by its path alone.
    if (!key.identifier.empty()) identifiers.insert(key.identifier);
  }
  std::function<void(TreeNode*)> walk = [&](TreeNode* node) {
    if (node->nodeData)
      if (const std::shared_ptr<IAssetFolder> folder = node->nodeData->getFolder())
        if (identifiers.count(folder->GetFolderUID()) || paths.count(folder->GetFullPath()))
          node->nodeData->isSelected = false;
    for (const auto& child : node->allchildren()) walk(child.get());
  };
  walk(rootNode_.get());
  invalidateView(false);
  updateAllItemStatusForContainerClass(kFolderTypeRoot);
}

// Recomputes the filters from the ticks, for one kind or, for a root or plain subfolder, for all
// five. Call it after a change of ticks or of the nodes. A type with no kind changes no filter but
// still sends the signal.
void FolderViewController::updateAllItemStatusForContainerClass(int folderType) {
  std::vector<Kind> kinds;
  switch (folderType) {
    case kFolderTypeCalendar: kinds = {Calendars}; break;
    case kFolderTypeContacts: kinds = {Contacts}; break;
    case kFolderTypeMail: kinds = {Email}; break;
    case kFolderTypeNotes: kinds = {Notes}; break;
    case kFolderTypeTasks: kinds = {Tasks}; break;
    case kFolderTypeSubFolder:
    case 8:
    case kFolderTypeRoot: kinds = {Email, Contacts, Calendars, Tasks, Notes}; break;
    default: break;
  }
  // While this is set, setFilter only stores its value and leaves the ticks alone, so a summary of
  // the ticks cannot overwrite them.
  isSelfUpdating_ = true;
  for (Kind kind : kinds) {
    filters_[kind] = getSelectedForTreeNode(rootNode_.get(), FolderTypeOfKind(kind));
    // With no tree, or no live folder of the kind, the summary is -2 and the kind counts as
    // absent.
    has_[kind] = filters_[kind] != -2;
  }
  updateHasSelectedFolders();
  isSelfUpdating_ = false;
  Q_EMIT filtersChanged();
}

void FolderViewController::updateHasSelectedFolders() {
  bool any = false;
  // A mixed kind (-1) counts as selected, since at least one of its folders is ticked.
  for (int k = 0; k < KindCount; ++k) any = any || (has_[k] && filters_[k] != 0);
  hasSelectedFolders_ = any;
}

// Takes 1, 0 or -1 for a kind and, for the first two, ticks or unticks every live folder of that
// kind.
void FolderViewController::setFilter(Kind kind, int value) {
  const int old = filters_[kind];
  filters_[kind] = value;
  if (!isSelfUpdating_) {
    if (value == -1) {
      // A mixed state cannot be chosen: it snaps back on a later turn of the event loop.
      const int code = kind * 256 + (old & 0xFF);
      PostToMainThread(this, [code](FolderViewController* tree) { tree->resetCB(code); });
    } else {
      setSelectedForTreeNode(rootNode_.get(), value != 0, FolderTypeOfKind(kind), true);
    }
    invalidateView(false);
    updateHasSelectedFolders();
  }
  Q_EMIT filtersChanged();
}

void FolderViewController::resetCB(int code) {
  if (code >= KindCount * 256) return;
  // An earlier state of 0 becomes 1 and every other becomes 0: code 512 turns kind 2 on, 767 turns
  // it off. The value passed is never -1, so setFilter does not post another reset.
  setFilter(static_cast<Kind>(code / 256), (code & 0xFF) == 0 ? 1 : 0);
}

void FolderViewController::setIgnoreEmptyFolders(bool ignore) {
  ignoreEmptyFolders_ = ignore;
  updateEmptyFolderStatus();
  updateHasSelectedFolders();
  Q_EMIT filtersChanged();
}

void FolderViewController::updateEmptyFolderStatus() {
  if (!rootNode_) return;
  // Hiding or showing nodes changes the row numbers, so the view has to drop its indexes first.
  beginResetModel();
  if (ignoreEmptyFolders_) markEmptyChildrenForTreeNode(rootNode_.get());
  else unMarkEmptyChildrenForTreeNode(rootNode_.get());
  endResetModel();
  invalidateView(true);
}

// Works from the leaves up, so that an empty folder stays visible when something below it stays.
// It goes into live children only and so never shows a hidden branch again;
// unMarkEmptyChildrenForTreeNode does that.
bool FolderViewController::markEmptyChildrenForTreeNode(TreeNode* node) {
  bool childLive = false;
  for (const auto& child : node->allchildren())
    if (child->isLive) childLive = markEmptyChildrenForTreeNode(child.get()) || childLive;
  // The engine's one rule, which its choice of the folders to export follows too.
  const std::shared_ptr<IAssetFolder> folder = node->nodeData ? node->nodeData->getFolder() : nullptr;
  node->isLive = (folder && node->nodeData->staysWhenEmptyIgnored()) || childLive;
  return node->isLive;
}

void FolderViewController::unMarkEmptyChildrenForTreeNode(TreeNode* node) {
  node->isLive = true;
  for (const auto& child : node->allchildren()) unMarkEmptyChildrenForTreeNode(child.get());
}

void FolderViewController::emitAllDataChanged(const QModelIndex& parent) {
  const int rows = rowCount(parent);
  if (rows == 0) return;
  // One dataChanged can cover only rows under the same parent, hence one signal per parent and the
  // recursion below.
  Q_EMIT dataChanged(index(0, 0, parent), index(rows - 1, 0, parent));
  for (int r = 0; r < rows; ++r) emitAllDataChanged(index(r, 0, parent));
}

// With `structure` the whole tree is expanded, as needed after a reset; without it only the rows'
// data is announced, so the branches the user closed stay closed. The model also works with no
// view set.
void FolderViewController::invalidateView(bool structure) {
  if (structure) {
    if (folderView_) folderView_->expandAll();
  } else {
    emitAllDataChanged({});
  }
  if (folderView_) folderView_->viewport()->update();
}

}  // namespace cvapp
