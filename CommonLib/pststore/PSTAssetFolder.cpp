#include "pststore/PSTAssetFolder.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "core/runtime/ErrorStream.h"
#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "core/model/WrittenCode.h"
#include "pststore/PSTAssetFolderIterator.h"
#include "pststore/PSTAssetStore.h"
#include "pststore/PSTAssets.h"
#include "pststore/PSTItemKinds.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/page.h"

namespace CorvaneMIMEEngineCommon {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string HexId(uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

std::wstring PSTFolderName(const std::shared_ptr<cvpst::folder>& f) {
  if (!f || !f->get_property_bag().prop_exists(cvpst::pr_display_name)) return L"-- No Name --";
  return f->get_name();
}

// The item's own read state, added to whatever flags its copy wrote (a message without flags
// yet starts from none).
void MarkRead(cvpst::message& message) {
  cvpst::property_bag& bag = message.get_property_bag();
  const unsigned int flags = bag.prop_exists(cvpst::pr_message_flags) ? bag.get_value_4(cvpst::pr_message_flags) : 0;
  message.write_prop(cvpst::pr_message_flags, static_cast<long long>(flags | cvpst::msgflag_read));
}

template <typename Interface, typename Use>
bool UseAs(IAsset& asset, Use& use) {
  auto* item = dynamic_cast<Interface*>(&asset);
  return item && use(*item);
}

// Calls use(item) with the item as the interface of its kind (each kind has its own
// CopyToPST) and answers what it answers; false when the item is not of that interface.
template <typename Use>
bool UseAsItsKind(IAsset& asset, int32_t assetType, Use use) {
  switch (assetType) {
    case kAssetTypeEmail: return UseAs<IEmailAsset>(asset, use);
    case kAssetTypeContact: return UseAs<IContactAsset>(asset, use);
    case kAssetTypeCalendarEvent: return UseAs<ICalendarEventAsset>(asset, use);
    case kAssetTypeTask: return UseAs<ITaskAsset>(asset, use);
    case kAssetTypeNote: return UseAs<INoteAsset>(asset, use);
    case kAssetTypeJournal: return UseAs<IJournalAsset>(asset, use);
    default: return false;
  }
}

}  // namespace

PSTAssetFolder::PSTAssetFolder(std::shared_ptr<cvpst::folder> pstFolder, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, const std::wstring& displayName)
    : AssetFolderBase(displayName.empty() ? PSTFolderName(pstFolder) : displayName, std::string(), std::move(store),
                      std::move(parent), false),
      pstFolder_(std::move(pstFolder)) {
  if (pstFolder_ && pstFolder_->get_property_bag().prop_exists(cvpst::pr_container_class)) {
    const std::wstring containerClass =
        cvpst::read_prop<std::wstring>(pstFolder_->get_property_bag(), cvpst::pr_container_class);
    folderType_ = FolderTypeForContainerClass(containerClass, folderType_.load());
  }
}

PSTAssetFolder::~PSTAssetFolder() { pstFolder_.reset(); }

int32_t PSTAssetFolder::FolderTypeForContainerClass(const std::wstring& containerClass, int32_t fallback) {
  const PSTItemKind* kind = PSTItemKindOfContainerClass(containerClass);
  return kind ? kind->folderType : fallback;
}

std::wstring PSTAssetFolder::ContainerClassForFolderType(int32_t folderType) {
  const PSTItemKind* kind = PSTItemKindOfFolderType(folderType);
  return kind ? std::wstring(kind->containerClass) : std::wstring();
}

std::shared_ptr<PSTAssetStore> PSTAssetFolder::PSTStore() {
  return std::dynamic_pointer_cast<PSTAssetStore>(GetAssetStoreMutable());
}

std::shared_ptr<PSTAssetFolder> PSTAssetFolder::NewChild(std::shared_ptr<cvpst::folder> pstFolder) {
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  // A folder is known by its path: a second subfolder of the same name (which a PST may hold)
  // is "Name (2)", so that it keeps its items and every output tells the two apart.
  const std::wstring name = PSTFolderName(pstFolder);
  std::wstring shown = name;
  for (uint64_t n = 2; FindSubFolderByNameMutable(shown); ++n) shown = name + L" (" + std::to_wstring(n) + L")";
  auto child = std::make_shared<PSTAssetFolder>(std::move(pstFolder), GetAssetStoreMutable(), self, shown);
  child->UpdateItemCount();
  return child;
}

int32_t PSTAssetFolder::UpdateItemCount() {
  Lock lock(FolderMutex());
  int64_t count = 0;
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (own && own->get_property_bag().prop_exists(cvpst::pr_content_count))
    count = static_cast<int32_t>(own->get_content_count());
  itemCount_ = count;
  return 0;
}

int32_t PSTAssetFolder::LoadSubFolders() {
  Lock lock(FolderMutex());
  if (childrenLoaded_) return 0;
  // Marked first: attaching a child looks the children up again.
  childrenLoaded_ = true;
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (!own) return 0;
  // Read lazily, after the store opened. A row of the hierarchy table that cannot be read
  // (or the whole table) leaves its subfolders to the node database, which names every
  // folder's parent; so do subfolders the node database holds and the table does not list. A
  // subfolder that is there and cannot be opened loses that folder only, and the reason is
  // kept for the export to name.
  auto noteFault = [](auto& kept, const std::exception& e) {
    if (kept.empty()) kept = PathStringToWString(e.what());
  };
  const uint64_t faults = PSTBlockFaultsOnThisThread();
  std::wstring damagedRows;
  std::set<cvpst::node_id> listed;
  try {
    const std::shared_ptr<cvpst::table_impl>& table = own->get_hierarchy_table();
    const uint64_t rows = table->size();
    for (uint64_t row = 0; row < rows; ++row) {
      cvpst::node_id id = 0;
      try {
        id = table->get_row_id(row);
      } catch (const std::exception& e) {
        noteFault(damagedRows, e);
        continue;
      }
      const cvpst::nid_type type = cvpst::get_nid_type(id);
      // nothing lost: a search folder holds no items of its own, only a query over others.
      if (type == cvpst::nid_type_search_folder) continue;
      if (type != cvpst::nid_type_normal_folder) {
        noteFault(damagedRows, std::runtime_error("a row names node " + HexId(id) + ", which is no folder"));
        continue;
      }
      listed.insert(id);
      AddChildFolder(id, [&] { return own->folder_from_row(row); });
    }
  } catch (const std::exception& e) {
    noteFault(damagedRows, e);
  }
  try {
    const std::vector<cvpst::node_id> unlisted = FoldersOnlyInNodeDatabase(listed);
    if (!damagedRows.empty()) {
      AddReadWarning(L"its hierarchy table is damaged (" + damagedRows +
                     L"); its subfolders were found through the node database");
    } else if (!unlisted.empty()) {
      AddReadWarning(L"its hierarchy table lists " + std::to_wstring(listed.size()) + L" of the " +
                     std::to_wstring(listed.size() + unlisted.size()) +
                     L" subfolders the node database holds; the others were found through the node database");
    }
    const cvpst::shared_db_ptr& db = own->get_db();
    for (cvpst::node_id id : unlisted)
      AddChildFolder(id, [&] { return cvpst::folder::open(db, db->lookup_node(id), own); });
  } catch (const std::exception& e) {
    if (!damagedRows.empty()) subFolderReadError_ = damagedRows + L"; the node database: " + PathStringToWString(e.what());
    // A table read whole stays the answer when the node database cannot be asked to check it.
    else AddReadWarning(L"its subfolders could not be checked against the node database (" +
                        PathStringToWString(e.what()) + L")");
  }
  if (PSTBlockFaultsOnThisThread() != faults) NoteTableFault();
  return subFolderReadError_.empty() ? 0 : 2;
}

std::vector<cvpst::node_id> PSTAssetFolder::FoldersOnlyInNodeDatabase(const std::set<cvpst::node_id>& listed) {
  std::vector<cvpst::node_id> found;
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  if (!store) return found;
  // The opening walked the node database: what it met of damage is named by the folder that
  // reads it first (whether or not the walk ended whole), as when that folder's check walked it.
  struct NameCensusFaults {
    PSTAssetFolder& folder;
    PSTAssetStore& store;
    ~NameCensusFaults() {
      if (store.TakeCensusFaults()) folder.NoteTableFault();
    }
  } nameFaults{*this, *store};
  const PSTAssetStore::NodeCensus& census = store->GetNodeCensus();
  const auto at = census.subfolders.find(PSTNodeId());
  if (at == census.subfolders.end()) return found;
  for (cvpst::node_id id : at->second)
    if (!listed.count(id)) found.push_back(id);
  return found;
}

void PSTAssetFolder::AddChildFolder(cvpst::node_id id, const std::function<std::shared_ptr<cvpst::folder>()>& open) {
  // A folder node met before is not entered again, whatever object stands for it: a node
  // tree entry that points a subfolder's table at its parent's would else make the tree
  // endless (and the export of its items with it).
  for (std::shared_ptr<IAssetFolder> up = shared_from_this(); up; up = up->GetParentFolder()) {
    auto pst = std::dynamic_pointer_cast<PSTAssetFolder>(up);
    if (pst && pst->PSTNodeId() == id) {
      AddReadWarning(L"its subfolders name folder node " + PathStringToWString(HexId(id)) + L" (" +
                     pst->GetFullPath() + L"), which holds this folder: a loop, not entered again");
      return;
    }
  }
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  if (store && !store->ClaimFolderNode(id)) {
    AddReadWarning(L"its subfolders name folder node " + PathStringToWString(HexId(id)) +
                   L", which is listed elsewhere in the file's folders already: not entered again");
    return;
  }
  try {
    std::shared_ptr<PSTAssetFolder> child = NewChild(open());
    if (!AddSubFolder(child))
      AddReadWarning(L"its subfolder " + child->GetDisplayName(true) + L" (node " + PathStringToWString(HexId(id)) +
                     L") could not be entered in the folder tree");
  } catch (const std::exception& e) {
    if (subFolderReadError_.empty()) subFolderReadError_ = PathStringToWString(e.what());
  }
}

namespace {

// Node ids a warning names: the first few, and how many more.
class NamedNodes {
 public:
  void Add(const std::string& text) {
    if (++count_ <= kShown) text_ += (text_.empty() ? "" : ", ") + text;
  }
  bool Empty() const { return count_ == 0; }
  std::wstring Text() const {
    std::string all = text_;
    if (count_ > kShown) all += " and " + std::to_string(count_ - kShown) + " more";
    return PathStringToWString(all);
  }

 private:
  static constexpr uint64_t kShown = 5;
  uint64_t count_ = 0;
  std::string text_;
};

}  // namespace

bool PSTAssetFolder::FolderReachesRoot(const cvpst::shared_db_ptr& db, cvpst::node_id id) {
  // Bounded: a chain of parents that loops never reaches the root.
  for (int step = 0; step < 4096; ++step) {
    if (id == cvpst::nid_root_folder) return true;
    if (cvpst::get_nid_type(id) != cvpst::nid_type_normal_folder) return false;
    cvpst::node_id parent = 0;
    try {
      parent = db->lookup_node_info(id).parent_id;
    } catch (const cvpst::key_not_found<cvpst::node_id>&) {
      return false;  // nothing lost: no such folder, so the table's folder keeps the message
    }
    if (parent == id) return false;
    id = parent;
  }
  return false;
}

const std::vector<cvpst::node_id>& PSTAssetFolder::MessagesOnlyInNodeDatabase(
    const std::shared_ptr<cvpst::table_impl>& table, const CancelablePtr& cancel) {
  Lock lock(FolderMutex());
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (messagesChecked_ || !own || !table) return unlistedMessages_;
  messagesChecked_ = true;
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  // A file being written is the run's own: its tables and nodes change together.
  if (!store || store->IsWritable()) return unlistedMessages_;
  const cvpst::node_id self = own->get_id();
  const uint64_t counted =
      own->get_property_bag().prop_exists(cvpst::pr_content_count) ? own->get_content_count() : 0;
  // Said once the check is whole: a check stopped half way keeps nothing, and is made again.
  std::vector<std::wstring> warnings;
  try {
    const uint64_t rows = table->size();
    const cvpst::shared_db_ptr& db = own->get_db();
    // Each row is asked whose message it is: the node database names every message's folder.
    NamedNodes noMessage, elsewhere, strays, twice;
    struct Listed {
      cvpst::node_id id;
      uint64_t row;
      bool own;
      bool operator<(const Listed& o) const { return id != o.id ? id < o.id : row < o.row; }
    };
    std::vector<Listed> listed;
    for (uint64_t row = 0; row < rows; ++row) {
      if (cancel && cancel->IsCanceled()) throw PSTWalkStopped();
      cvpst::node_id id = 0;
      try {
        id = table->get_row_id(row);
      } catch (const std::exception&) {
        continue;  // nothing lost: the walk reads that row itself and names what is wrong with it.
      }
      if (cvpst::get_nid_type(id) != cvpst::nid_type_normal_message) {
        noMessage.Add(HexId(id));
        rowsLeftOut_.push_back(row);
        continue;
      }
      cvpst::node_id parent = self;
      try {
        parent = db->lookup_node_info(id).parent_id;
      } catch (const cvpst::key_not_found<cvpst::node_id>&) {
        // nothing lost: the walk opens the row's message and names it as not found.
      }
      if (parent != self) {
        if (FolderReachesRoot(db, parent)) {
          elsewhere.Add(HexId(id) + " (folder node " + HexId(parent) + ")");
          rowsLeftOut_.push_back(row);
          continue;
        }
        strays.Add(HexId(id) + " (folder node " + HexId(parent) + ")");
      }
      listed.push_back({id, row, parent == self});
    }
    // A message listed twice is written from its first row.
    std::sort(listed.begin(), listed.end());
    uint64_t ownListed = 0;
    std::vector<cvpst::node_id> ids;
    ids.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      if (i > 0 && listed[i].id == listed[i - 1].id) {
        twice.Add(HexId(listed[i].id));
        rowsLeftOut_.push_back(listed[i].row);
        continue;
      }
      ids.push_back(listed[i].id);
      if (listed[i].own) ++ownListed;
    }
    listed = {};
    std::sort(rowsLeftOut_.begin(), rowsLeftOut_.end());
    if (!noMessage.Empty())
      warnings.push_back(L"its contents table names node " + noMessage.Text() + L", which is no message: left out");
    if (!twice.Empty())
      warnings.push_back(L"its contents table lists message " + twice.Text() + L" more than once: written once");
    if (!elsewhere.Empty())
      warnings.push_back(L"its contents table lists message " + elsewhere.Text() +
                         L", which the node database puts in another folder: written there, not here");
    if (!strays.Empty())
      warnings.push_back(L"its contents table lists message " + strays.Text() +
                         L", whose folder in the node database is not in the folder tree: written here");
    const PSTAssetStore::NodeCensus& census = store->GetNodeCensus(cancel);
    const auto at = census.messages.find(self);
    const uint64_t held = at == census.messages.end() ? 0 : at->second;
    const uint64_t kept = rows - rowsLeftOut_.size();
    if (held > ownListed || counted > kept) {
      for (cvpst::node_id id : store->MessagesInNodeDatabase(self, cancel))
        if (!std::binary_search(ids.begin(), ids.end(), id)) unlistedMessages_.push_back(id);
      const std::wstring said = L"its contents table lists " + std::to_wstring(rows) + L" items, the folder counts " +
                                std::to_wstring(counted) + L" and the node database holds " + std::to_wstring(held);
      if (!unlistedMessages_.empty())
        warnings.push_back(said + L"; the " + std::to_wstring(unlistedMessages_.size()) +
                           L" it does not list were read through the node database");
      else
        warnings.push_back(said + L"; no item beyond the table's could be found");
    }
  } catch (const PSTWalkStopped&) {
    messagesChecked_ = false;
    rowsLeftOut_.clear();
    unlistedMessages_.clear();
    throw;
  } catch (const std::exception& e) {
    std::sort(rowsLeftOut_.begin(), rowsLeftOut_.end());
    warnings.push_back(L"its items could not be checked against the node database (" + PathStringToWString(e.what()) +
                       L")");
  }
  for (const std::wstring& warning : warnings) AddReadWarning(warning);
  return unlistedMessages_;
}

const std::vector<cvpst::node_id>* PSTAssetFolder::MessagesInPlaceOfTable(const std::string& why,
                                                                           const CancelablePtr& cancel) {
  Lock lock(FolderMutex());
  if (tableReplaced_) return &messagesInPlaceOfTable_;
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  // A file being written is the run's own: its tables and nodes change together.
  if (!own || !store || store->IsWritable()) return nullptr;
  const int64_t counted = own->get_property_bag().prop_exists(cvpst::pr_content_count) ? own->get_content_count() : 0;
  std::vector<cvpst::node_id> found;
  try {
    found = store->MessagesInNodeDatabase(own->get_id(), cancel);
  } catch (const PSTWalkStopped&) {
    throw;  // the run's stop, no answer about the folder: asked again on the next walk
  } catch (const std::exception&) {
    return nullptr;  // nothing lost: the table's failure stands, and the run names the folder as not read
  }
  if (found.empty() && counted > 0) return nullptr;  // its items are unknown: the table's failure stands
  // A message the node database puts here is this folder's whatever other tables list it: they
  // leave it out (RowLeftOut) and it is written here, once.
  const std::wstring table = L"its contents table could not be read (" + PathStringToWString(why) + L")";
  AddReadWarning(found.empty() ? table + L" and the node database holds no message of it"
                 : found.size() == 1
                     ? table + L"; the message the node database holds for it was read through the node database"
                     : table + L"; the " + std::to_wstring(found.size()) +
                           L" messages the node database holds for it were read through the node database");
  messagesInPlaceOfTable_ = std::move(found);
  tableReplaced_ = true;
  return &messagesInPlaceOfTable_;
}

bool PSTAssetFolder::NodeDatabaseHoldsMessages(const CancelablePtr& cancel) {
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  if (!own || !store || store->IsWritable()) return false;
  try {
    const PSTAssetStore::NodeCensus& census = store->GetNodeCensus(cancel);
    const auto at = census.messages.find(own->get_id());
    return at != census.messages.end() && at->second > 0;
  } catch (const PSTWalkStopped&) {
    throw;  // the run's stop, not a census that cannot be read
  } catch (const std::exception&) {
    return false;  // nothing lost: the folder is then taken at its own count, as without the census
  }
}

bool PSTAssetFolder::RowLeftOut(uint64_t row) {
  Lock lock(FolderMutex());
  return std::binary_search(rowsLeftOut_.begin(), rowsLeftOut_.end(), row);
}

uint64_t PSTAssetFolder::RowsLeftOut() {
  Lock lock(FolderMutex());
  return rowsLeftOut_.size();
}

void PSTAssetFolder::AddReadWarning(const std::wstring& warning) {
  Lock lock(FolderMutex());
  if (!readWarning_.empty()) readWarning_ += L"; ";
  readWarning_ += warning;
}

void PSTAssetFolder::NoteTableFault() {
  Lock lock(FolderMutex());
  tableFault_ = true;
}

std::wstring PSTAssetFolder::GetReadWarning() {
  Lock lock(FolderMutex());
  std::wstring warning = readWarning_;
  if (tableFault_) {
    if (!warning.empty()) warning += L"; ";
    warning += L"its tables were read with damaged blocks or pages (named in the engine errors), used as read";
  }
  return warning;
}

int64_t PSTAssetFolder::CountItemsForRun(const CancelablePtr& cancel, std::string& error) {
  // Read again by the walk: kept open, the table would hold a block for every row it read.
  const auto closeTable = [this] {
    std::shared_ptr<PSTAssetStore> store = PSTStore();
    if (store && !store->IsWritable() && OpenPSTFolder()) OpenPSTFolder()->close_contents_table();
  };
  try {
    if (cancel && cancel->IsCanceled()) return -1;
    PSTAssetFolderIterator walk(nullptr, cancel, nullptr, std::static_pointer_cast<PSTAssetFolder>(shared_from_this()));
    const uint64_t count = walk.CountWalked();
    closeTable();
    return static_cast<int64_t>(count);
  } catch (const PSTWalkStopped&) {
    // nothing lost: stopped between nodes, the count is unknown and no fault of the folder (no
    // reason given); the next count checks the folder afresh.
    closeTable();
    return -1;
  } catch (const std::exception& e) {
    // nothing lost: the reason goes to the caller, which names the folder's items as not listed,
    // as the export's walk does.
    error = e.what();
    return -1;
  }
}

std::wstring PSTAssetFolder::GetSubFolderReadError() {
  Lock lock(FolderMutex());
  LoadSubFolders();
  return subFolderReadError_;
}

std::shared_ptr<IAssetFolderMutable> PSTAssetFolder::CreateAssetFolder(const std::wstring& name, int32_t folderType,
                                                                       const std::string& /*uid*/) {
  const std::wstring folderName = name.empty() ? std::wstring(L"-- NO NAME --") : name;
  if (std::shared_ptr<IAssetFolderMutable> found = FindSubFolderByNameMutable(folderName)) return found;
  // The name-less root has no PST folder to create in.
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (!own) return nullptr;
  std::shared_ptr<cvpst::folder> created = cvpst::create_folder(own, folderName, ContainerClassForFolderType(folderType));
  std::shared_ptr<PSTAssetFolder> child = NewChild(created);
  if (!AddSubFolder(child)) return nullptr;
  AssetFolderBase::CreateAssetFolder(folderName, folderType, child->GetFolderUID());
  return child;
}

std::shared_ptr<IAssetIterator> PSTAssetFolder::CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                                    const CancelablePtr& cancelable,
                                                                    const LoggerPtr& logger) {
  // A PST folder keeps no record of what it handed out: only the walk over every item.
  if (mode != 0) return nullptr;
  auto self = std::static_pointer_cast<PSTAssetFolder>(shared_from_this());
  return std::make_shared<PSTAssetFolderIterator>(presenter, cancelable, logger, self);
}

void PSTAssetFolder::EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder, const PresenterPtr& presenter,
                                  const LoggerPtr& logger) {
  // A folder whose messages were all committed already holds nothing to save: saving it again
  // would open a batch for nothing.
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (own && own->has_unsaved_changes()) {
    std::shared_ptr<PSTAssetStore> store = PSTStore();
    try {
      own->save_changes();
      own->save_contents_table();
      own->save();
    } catch (const cvpst::write_error& e) {
      if (store) store->ThrowOutputFailed(e);
      throw;
    }
  }
  // The batch goes on into the next folder: a commit per folder would cost two syncs per
  // folder. The driver saves it at the end of the run (SaveBatch), or the store's close does.
  if (std::shared_ptr<PSTAssetStore> store = PSTStore()) store->CommitIfDue(presenter);
  AssetFolderBase::EndAddAssets(sourceFolder, presenter, logger);
  ReleaseDoneFolder();
}

const std::shared_ptr<cvpst::folder>& PSTAssetFolder::OpenPSTFolder() {
  if (pstFolder_ || releasedId_ == 0) return pstFolder_;
  std::shared_ptr<cvpst::folder> folder = released_.lock();
  if (!folder) {
    auto parent = std::dynamic_pointer_cast<PSTAssetFolder>(GetParentFolder());
    const std::shared_ptr<cvpst::folder> above = parent ? parent->OpenPSTFolder() : nullptr;
    if (!above) throw std::runtime_error("the PST folder " + HexId(releasedId_) + " cannot be opened again");
    const cvpst::shared_db_ptr& db = above->get_db();
    folder = cvpst::folder::open(db, db->lookup_node(releasedId_), above);
  }
  pstFolder_ = std::move(folder);
  released_.reset();
  releasedId_ = 0;
  return pstFolder_;
}

uint32_t PSTAssetFolder::PSTNodeId() const { return pstFolder_ ? pstFolder_->get_id() : releasedId_; }

void PSTAssetFolder::ReleaseDoneFolder() {
  if (!pstFolder_ || !pstFolder_->get_parent()) return;
  // Opened again under its parent's PST folder: only a folder whose parent in the tree stands
  // for its parent in the file lets go.
  auto parent = std::dynamic_pointer_cast<PSTAssetFolder>(GetParentFolder());
  if (!parent || parent->PSTNodeId() != pstFolder_->get_parent()->get_id()) return;
  releasedId_ = pstFolder_->get_id();
  released_ = pstFolder_;
  pstFolder_.reset();
}

bool PSTAssetFolder::HasUnsavedBatch() {
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  return store && store->HasUncommittedChanges();
}

void PSTAssetFolder::SaveBatch(const PresenterPtr& presenter) {
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  if (store && store->HasUncommittedChanges()) store->Commit(presenter);
}

AssetWriteResult PSTAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                                          const LoggerPtr& logger, const CancelablePtr& /*cancelable*/,
                                          const std::string& /*itemId*/) {
  AssetWriteResult result{AssetConversionFailed, ""};
  std::shared_ptr<PSTAssetStore> store = PSTStore();
  PSTFilePtr file = store ? store->GetPSTFile() : nullptr;
  const std::shared_ptr<cvpst::folder>& own = OpenPSTFolder();
  if (!asset || !file || !own) return result;
  const int32_t assetType = asset->GetAssetType();
  const PSTItemKind* kind = PSTItemKindOfItemType(assetType);
  // An item that cannot be converted leaves nothing in the file: not even a message made and
  // taken out again.
  if (!kind || !UseAsItsKind(*asset, assetType, [](auto&) { return true; })) return result;

  // Saved once, when filled: a save right away would place blocks that the item's save
  // replaces at once.
  PSTMessagePtr message =
      cvpst::create_message(own, std::wstring(kind->messageClass), cvpst::new_message_save::deferred);
  bool converted = false;
  uint64_t number = 0;  // the item's number in the file, once saved into it
  std::exception_ptr canceled;  // the run stopped part way: the item goes on up, once taken out
  try {
    converted = UseAsItsKind(*asset, assetType, [&](auto& item) { return item.CopyToPST(file, message); });
    // Items fill the message with their content only; their read state is set here, for every kind.
    if (converted && (asset->GetAssetFlags() & kAssetFlagRead)) MarkRead(*message);
    if (converted && store->GetWriteWrapper()) store->GetWriteWrapper()->ItemFilled();
    if (converted) {
      // The folder's contents table and counts are saved once before each commit, not with
      // every message.
      const bool noted = own->has_unsaved_changes();
      cvpst::save_message(*message, cvpst::parent_save::deferred);
      if (!noted) store->NoteUnsavedFolder(own);
      number = store->NoteItemSaved();
    }
  } catch (const cvpst::write_error& e) {
    // The disk refused a write: the file takes nothing more, this item included.
    store->ThrowOutputFailed(e);
  } catch (const RunCanceled&) {
    converted = false;
    canceled = std::current_exception();
  } catch (const std::exception& e) {
    converted = false;
    if (logger) logger->Log(L"ERROR : " + PathStringToWString(e.what()), false, true);
  } catch (...) {
    converted = false;
    if (logger) logger->Log(L"ERROR : an unknown error while converting this item", false, true);
  }
  // A half-filled message is taken out again: the file holds whole items only.
  try {
    if (!converted) cvpst::delete_message(own, message);
  } catch (const cvpst::write_error& e) {
    store->ThrowOutputFailed(e);
  }
  message.reset();
  if (canceled) std::rethrow_exception(canceled);
  // The committed contents table is read back as needed: kept open it would hold a block
  // for every row written to the folder.
  // In an export its end (the waits for the disk, the header) goes on while the next items are
  // made: the answer says its items are under way, and on the disk once the next commit, or the
  // batch's end, waited for it.
  const bool committed = store->CommitIfDue(presenter, store->CommitsFinishLater());
  result.itemNumber = number;
  result.saves = store->Saves();
  if (committed) own->close_contents_table();
  // An incomplete item answers its warning even when the file is full: the provider looks at
  // the size limit itself before the next item.
  if (converted) {
    const int32_t written = WrittenCode(*asset);
    result.code = written == AssetWritten && store->IsSizeLimitReached() ? AssetTargetFull : written;
  }
  return result;
}

std::wstring PSTAssetFolder::MapFileName(const std::shared_ptr<IAsset>& /*asset*/) {
  throw std::runtime_error("PSTAssetFolder::MapFileName : Not implemented.");
}

bool PSTAssetFolder::ShouldHandleThisFile(const std::string& /*path*/) {
  throw std::runtime_error("PSTAssetFolder::ShouldHandleThisFile : Not implemented.");
}

}  // namespace CorvaneMIMEEngineCommon
