#include "pststore/PSTAssetStore.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/runtime/ErrorStream.h"
#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "pststore/BlankPST.h"
#include "pststore/PSTAssetFolder.h"
#include "pststore/PSTAssets.h"
#include "pststore/PSTItemPreparer.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/database.h"
#include "pst/ndb/page.h"

namespace CorvaneMIMEEngineCommon {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
namespace fs = std::filesystem;

constexpr unsigned short kClientVersionTopIsRoot = 12;

// An ANSI file's text is read in the store's code page.
void ApplyTextEncoding(const cvpst::shared_db_ptr& db, const PSTAssetStore::EncodingPtr& encoding) {
  if (db->get_client_version() != kClientVersionTopIsRoot && db->get_file_version() < 20)
    db->set_text_encoding_info(encoding);
}

struct DefaultFolder {
  int32_t assetType;
  const wchar_t* name;
  int32_t folderType;
};
constexpr DefaultFolder kDefaultFolders[] = {
    {kAssetTypeEmail, L"Inbox", kFolderTypeMail},
    {kAssetTypeContact, L"Contacts", kFolderTypeContacts},
    {kAssetTypeCalendarEvent, L"Calendar", kFolderTypeCalendar},
    {kAssetTypeTask, L"Task", kFolderTypeTasks},
    {kAssetTypeNote, L"Note", kFolderTypeNotes},
    {kAssetTypeJournal, L"Journal", kFolderTypeJournal},
};

// "1234" with ASCII digits, whatever the locale.
std::wstring Count(uint64_t n) { return std::to_wstring(n); }

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

PSTAssetStore::PSTAssetStore(const std::string& path, const std::wstring& displayName, EncodingPtr encoding,
                             uint64_t sizeLimit, const std::string& stateDbPath)
    : AssetStoreBase(path, displayName.empty() ? std::wstring(L"Outlook Data File") : displayName,
                     PSTStoreTypeForPath(path), stateDbPath),
      encoding_(std::move(encoding)),
      sizeLimit_(sizeLimit) {}

PSTAssetStore::~PSTAssetStore() {
  encoding_.reset();
  pst_.reset();
}

int32_t PSTAssetStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                            const LoggerPtr& logger, bool create, bool /*reserved*/,
                            const std::shared_ptr<void>& /*reserved1*/, const std::shared_ptr<void>& /*reserved2*/) {
  Lock lock(StateDBMutex());
  if (IsOpen()) return kResultSuccess;
  openForWriting_ = create;
  fileIsNew_ = false;
  createError_ = 0;
  createFailure_.clear();
  const int32_t result = OpenStore(presenter, cancelable, logger, create, [this]() { return PrepareFile(); });
  if (result != kResultSuccess) {
    SetRootFolder(nullptr);
    ReleaseFile();
    // A file this Open wrote and could not open is not left behind.
    if (fileIsNew_) {
      std::error_code ec;
      fs::remove(GetLocation(), ec);
    }
  }
  fileIsNew_ = false;
  return result;
}

bool PSTAssetStore::PrepareFile() {
  const std::string path = GetLocation();
  if (PathExists(path)) return true;
  // A blank that cannot be written is reported by CreatePSTFromTemplate and removed; why is
  // kept for the output's provider.
  BlankPSTFailure failure;
  fileIsNew_ = CreatePSTFromTemplate(path, &failure);
  if (!fileIsNew_) {
    createError_ = failure.error;
    createFailure_ = failure.reason;
  }
  return fileIsNew_;
}

int32_t PSTAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                      const LoggerPtr& logger) {
  const std::string path = GetLocation();
  if (!PathExists(path)) return kResultFailed;
  // Damaged pages or blocks met before any folder is read (the trees' roots, the store's
  // own node) belong to the file as a whole.
  const uint64_t faults = PSTBlockFaultsOnThisThread();
  if (!pst_) {
    cvpst::shared_db_ptr db;
    try {
      db = openForWriting_ && writeWrapper_ ? cvpst::open_database(writeWrapper_->OpenForWriting(path))
                                            : cvpst::open_database(path, !openForWriting_);
    } catch (const std::exception& e) {
      ErrorPrintf("ERROR: PSTAssetStore - %s: %s\n", path.c_str(), e.what());
      openFailure_ = std::string("it is no PST file that can be read (") + e.what() + ")";
    }
    if (!db) {
      if (logger)
        logger->Log(L"Failed to open or recover data from following pst file: \r\n" + PathStringToWString(path) +
                        L"It does not seem to be a valid pst file. Please contact us if you need assistance.",
                    true, true);
      return kResultFailed;
    }
    pst_ = std::make_shared<cvpst::pst>(db);
    writable_ = openForWriting_;
    itemsTaken_ = 0;
    saves_ = SavedItems();
    readWarnings_.clear();
    nameMapNamed_.clear();
    unreachedNamed_ = false;
    if (!writable_) {
      NoteTruncation(path, db);
      NoteUnreadableRecordKey(db);
      NoteDamagedNameMap(db);
    }
  }
  if (cancelable && cancelable->IsCanceled()) return kResultCancelled;
  if (!encoding_) encoding_ = CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(1252);
  ApplyTextEncoding(pst_->get_db(), encoding_);
  if (presenter) presenter->PostMessage(L"Loading Folders ...");
  try {
    BuildFolderTree(fileIsNew_);
    if (PSTBlockFaultsOnThisThread() != faults && !writable_)
      readWarnings_.push_back(L"damaged B-tree pages or blocks were met while opening the file (named in the engine "
                              L"errors); their data is used as read");
    // A source's node database is walked here, once, where the opening's stop is heeded: the
    // checks of its folders against it (subfolders the tables leave out, folders no walk
    // reaches) read what this walk found, whichever front or thread asks them later.
    if (!writable_) {
      try {
        GetNodeCensus(cancelable);
      } catch (const PSTWalkStopped&) {
        return kResultCancelled;
      } catch (const std::exception&) {
        // nothing lost: the failure is kept by the census and thrown to each check that asks
        // for it, which names it for its folder or for the file.
      }
    }
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: PSTAssetStore - cannot read the folders of %s: %s\n", path.c_str(), e.what());
    openFailure_ = std::string("its folders cannot be read (") + e.what() + ")";
    return kResultFailed;
  }
  return kResultSuccess;
}

void PSTAssetStore::BuildFolderTree(bool fileIsNew) {
  Lock lock(FolderTreeMutex());
  const cvpst::shared_db_ptr& db = pst_->get_db();
  if (fileIsNew) {
    // Its own record key: the blank PST's is every written file's, and the items' entry ids
    // and the identities made up for them from it would be the same across files.
    // (Before the store's property bag is first opened, which reads the node once.)
    cvpst::renew_store_record_key(db);
    cvpst::property_bag& bag = *pst_->get_property_bag();
    cvpst::write_string_prop(bag, cvpst::pr_display_name, GetDisplayName());
    cvpst::save_node(*bag.get_node().get_impl());
  }
  std::shared_ptr<cvpst::folder> top = cvpst::open_root_folder(db);
  if (db->get_client_version() != kClientVersionTopIsRoot) {
    auto first = cvpst::subfolder_rows_begin(top);
    if (first == cvpst::subfolder_rows_end(top)) throw std::runtime_error("the root folder has no top folder");
    top = *first;
  }
  {
    std::lock_guard<std::mutex> nodes(nodesMutex_);
    census_.reset();
    censusFailure_ = nullptr;
    censusFaults_ = false;
    folderNodes_ = {top->get_id()};
  }
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<PSTAssetFolder>(top, self, std::weak_ptr<IAssetFolderMutable>(), L"Store Root");
  if (const int32_t counted = root->UpdateItemCount(); counted != 0)
    throw std::runtime_error("the top folder cannot be counted");
  if (root->GetItemCount() < 1) {
    SetRootFolder(root);
    return;
  }
  // A top folder that holds items of its own gets a name-less root above it.
  auto nameless = std::make_shared<PSTAssetFolder>(nullptr, self, std::weak_ptr<IAssetFolderMutable>(), L"");
  auto child = std::make_shared<PSTAssetFolder>(top, self, std::weak_ptr<IAssetFolderMutable>(nameless), L"");
  if (child->UpdateItemCount() != 0) throw std::runtime_error("the top folder cannot be counted");
  nameless->AddSubFolder(child);
  SetRootFolder(nameless);
}

const PSTAssetStore::NodeCensus& PSTAssetStore::GetNodeCensus(const CancelablePtr& cancel) {
  std::lock_guard<std::mutex> nodes(nodesMutex_);
  if (census_) return *census_;
  if (censusFailure_) std::rethrow_exception(censusFailure_);
  PSTFilePtr file = pst_;
  if (!file) throw std::runtime_error("the PST file is closed");
  auto census = std::make_unique<NodeCensus>();
  const uint64_t faults = PSTBlockFaultsOnThisThread();
  // However the walk ends, what it met is named.
  struct NoteFaults {
    bool& noted;
    uint64_t faults;
    ~NoteFaults() {
      if (PSTBlockFaultsOnThisThread() != faults) noted = true;
    }
  } noteFaults{censusFaults_, faults};
  try {
    std::shared_ptr<cvpst::nbt_page> nbt = file->get_db()->read_nbt_root();
    for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) {
      if (cancel && cancel->IsCanceled()) throw PSTWalkStopped();
      const cvpst::node_info& info = it.value();
      if (info.id == info.parent_id) continue;
      const cvpst::nid_type type = cvpst::get_nid_type(info.id);
      if (type == cvpst::nid_type_normal_folder)
        census->subfolders[info.parent_id].push_back(info.id);
      else if (type == cvpst::nid_type_normal_message)
        ++census->messages[info.parent_id];
    }
  } catch (const PSTWalkStopped&) {
    throw;
  } catch (...) {
    // Kept: each folder's check would else walk the tree again to the same fault.
    censusFailure_ = std::current_exception();
    throw;
  }
  census_ = std::move(census);
  return *census_;
}

std::vector<uint32_t> PSTAssetStore::MessagesInNodeDatabase(uint32_t folderId, const CancelablePtr& cancel) {
  PSTFilePtr file = pst_;
  if (!file) throw std::runtime_error("the PST file is closed");
  std::vector<uint32_t> found;
  std::shared_ptr<cvpst::nbt_page> nbt = file->get_db()->read_nbt_root();
  for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) {
    if (cancel && cancel->IsCanceled()) throw PSTWalkStopped();
    const cvpst::node_info& info = it.value();
    if (info.parent_id == folderId && cvpst::get_nid_type(info.id) == cvpst::nid_type_normal_message)
      found.push_back(info.id);
  }
  return found;
}

bool PSTAssetStore::TakeCensusFaults() {
  std::lock_guard<std::mutex> nodes(nodesMutex_);
  return std::exchange(censusFaults_, false);
}

bool PSTAssetStore::ClaimFolderNode(uint32_t nodeId) {
  std::lock_guard<std::mutex> nodes(nodesMutex_);
  return folderNodes_.insert(nodeId).second;
}

void PSTAssetStore::NoteDamagedNameMap(const cvpst::shared_db_ptr& db) {
  // Every item that needs a named property reads the map, and none of them owns its blocks.
  const cvpst::read_faults_set_aside fileFaults;
  const unsigned long long before = cvpst::block_crc_faults_on_this_thread();
  std::vector<std::string> lies;
  try {
    cvpst::property_bag map(db->lookup_node(cvpst::nid_name_id_map));
    for (cvpst::prop_tag tag : map.get_prop_list())
      if (cvpst::tag_type(tag) == cvpst::prop_type_binary) map.get_value_variable(tag);
    // The map's lies bind no value soundly (each item that asks for such a name is named):
    // found here in one pass over the whole map, the file names them whatever reads it, a
    // listing as an export, before any item is read.
    lies = cvpst::check_name_id_map(map);
  } catch (const cvpst::key_not_found<cvpst::node_id>&) {
    return;  // nothing lost: a file without a map names no property
  } catch (const std::exception& e) {
    // Named for the file, whatever reads it; each item that asks for a name is marked as well.
    if (pst_) pst_->note_name_id_map_fault(e.what());
    return;
  }
  if (cvpst::block_crc_faults_on_this_thread() != before)
    readWarnings_.push_back(L"the named-property map was read with damaged blocks (named in the engine errors); "
                            L"its names are used as read");
  if (pst_) pst_->note_name_id_map_findings(std::move(lies));
}

void PSTAssetStore::NoteUnreadableRecordKey(const cvpst::shared_db_ptr& db) {
  try {
    cvpst::property_bag store(db->lookup_node(cvpst::nid_message_store));
    if (store.prop_exists(cvpst::pr_record_key)) store.get_value_variable(cvpst::pr_record_key);
  } catch (const std::exception& e) {
    readWarnings_.push_back(L"the store's record key cannot be read (" + PathStringToWString(e.what()) +
                            L"); the UIDs and Message-IDs made up for its items are made from their node ids "
                            L"alone, and differ from those of an undamaged copy");
  }
}

void PSTAssetStore::NoteTruncation(const std::string& path, const cvpst::shared_db_ptr& db) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return;  // nothing lost: the file was just opened; a size that cannot be asked changes no read
  const uint64_t end = db->get_root_info().ibFileEof;
  if (size >= end) return;
  readWarnings_.push_back(L"the file is " + Count(end - size) + L" bytes shorter than its header says (" +
                          Count(size) + L" of " + Count(end) + L" bytes); what lay past its end is lost");
}

std::wstring PSTAssetStore::UnreachedFolders() {
  const NodeCensus& census = GetNodeCensus();
  // The folders the root leads to, down the parents each node names: once each, so a loop
  // among folders that never reaches the root is not walked round again for each of them.
  std::set<uint32_t> reached = {cvpst::nid_root_folder};
  std::vector<uint32_t> below = {cvpst::nid_root_folder};
  while (!below.empty()) {
    const auto at = census.subfolders.find(below.back());
    below.pop_back();
    if (at == census.subfolders.end()) continue;
    for (uint32_t child : at->second)
      if (reached.insert(child).second) below.push_back(child);
  }
  std::set<uint32_t> claimed;
  {
    std::lock_guard<std::mutex> nodes(nodesMutex_);
    claimed = folderNodes_;
  }
  std::string named;
  uint64_t folders = 0, messages = 0;
  std::set<uint32_t> unreached;
  for (const auto& [parent, children] : census.subfolders)
    for (uint32_t child : children)
      if (!reached.count(child) && !claimed.count(child)) unreached.insert(child);
  for (uint32_t folder : unreached) {
    ++folders;
    const auto held = census.messages.find(folder);
    if (held != census.messages.end()) messages += held->second;
    if (folders <= 5) {
      char id[16];
      std::snprintf(id, sizeof id, "0x%x", folder);
      named += (named.empty() ? "" : ", ") + std::string(id);
    }
  }
  if (folders == 0) return {};
  if (folders > 5) named += " and " + std::to_string(folders - 5) + " more";
  return L"its node database holds " + std::to_wstring(folders) + L" folder" + (folders == 1 ? L"" : L"s") + L" (node " +
         PathStringToWString(named) + L") that no folder of the tree holds, their parents a loop or missing, with " +
         std::to_wstring(messages) + L" message" + (messages == 1 ? L"" : L"s") + L": not read";
}

std::vector<std::wstring> PSTAssetStore::GetReadWarnings() {
  Lock lock(StateDBMutex());
  if (pst_ && !writable_ && !unreachedNamed_) {
    unreachedNamed_ = true;
    try {
      const std::wstring unreached = UnreachedFolders();
      if (!unreached.empty()) readWarnings_.push_back(unreached);
    } catch (const std::exception& e) {
      readWarnings_.push_back(L"its folders could not be checked against the node database (" +
                              PathStringToWString(e.what()) + L")");
    }
  }
  if (pst_) {
    for (const std::string& fault : pst_->name_id_map_faults()) {
      if (!nameMapNamed_.insert(fault).second) continue;
      readWarnings_.push_back(L"the named-property map cannot be read (" + PathStringToWString(fault) +
                              L"); items that need named properties (event times and recurrences, contact "
                              L"addresses, task dates) are written without them, each with a warning");
    }
  }
  return readWarnings_;
}

std::shared_ptr<PSTItemPreparer> PSTAssetStore::GetItemPreparer() {
  if (!pst_ || writable_) return nullptr;
  if (!preparer_) {
    preparer_ = std::make_shared<PSTItemPreparer>(
        // Each worker's handle takes the file at the size the scan found: a source cut short
        // since then reads as cut short on every handle.
        [path = GetLocation(), encoding = encoding_, scanned = pst_->get_db()->get_opened_size()] {
          cvpst::shared_db_ptr db = cvpst::open_database_again(path, scanned);
          ApplyTextEncoding(db, encoding);
          return db;
        },
        pst_->get_db(), IsUnicodeFormat(), encoding_ ? encoding_->codePage : 1252);
  }
  return preparer_;
}

void PSTAssetStore::ReleaseFile() {
  preparer_.reset();
  {
    std::lock_guard<std::mutex> nodes(nodesMutex_);
    census_.reset();
    censusFailure_ = nullptr;
    censusFaults_ = false;
    folderNodes_.clear();
  }
  unsavedFolders_.clear();
  pst_.reset();
  writable_ = false;
  saveFailed_ = false;
  itemsTaken_ = 0;
  saves_ = SavedItems();
}

int32_t PSTAssetStore::Close(const PresenterPtr& presenter, const LoggerPtr& logger) {
  CheckCanceled();
  Lock lock(StateDBMutex());
  if (!IsOpen()) return kResultSuccess;
  if (presenter) presenter->PostMessage(L"Closing PST Store.");
  std::exception_ptr failure;
  try {
    // Whatever was written and not committed yet would be lost with the file object.
    if (!saveFailed_ && HasUncommittedChanges()) Commit(nullptr);
  } catch (...) {
    // Rethrown once the store is closed.
    failure = std::current_exception();
  }
  ReleaseFile();
  AssetStoreBase::Close(presenter, logger);
  if (failure) std::rethrow_exception(failure);
  return kResultSuccess;
}

std::shared_ptr<IAssetFolderMutable> PSTAssetStore::GetDefaultFolderMutable(int32_t assetType, bool create) {
  Lock lock(FolderTreeMutex());
  for (const DefaultFolder& d : kDefaultFolders) {
    if (d.assetType != assetType) continue;
    std::shared_ptr<IAssetFolderMutable> root = GetRootFolderMutable();
    if (!root) return nullptr;
    return create ? root->CreateAssetFolder(d.name, d.folderType, "TBD-UID") : root->FindSubFolderByNameMutable(d.name);
  }
  return nullptr;
}

bool PSTAssetStore::IsSizeLimitReached() {
  if (sizeLimit_ == 0) return false;
  return static_cast<uint64_t>(fs::file_size(GetLocation())) >= sizeLimit_;
}

bool PSTAssetStore::IsUnicodeFormat() {
  PSTFilePtr file = pst_;
  return file && file->get_db()->get_file_version() > 19;
}

PSTAssetStore::EncodingPtr PSTAssetStore::GetTextEncoding() { return encoding_; }

int32_t PSTAssetStore::SetTextEncoding(EncodingPtr encoding) {
  Lock lock(StateDBMutex());
  if (IsOpen()) return kResultFailed;
  encoding_ = std::move(encoding);
  return kResultSuccess;
}

PSTFilePtr PSTAssetStore::GetPSTFile() { return pst_; }

SavedItems PSTAssetStore::Commit(const PresenterPtr& presenter, bool later) {
  PSTFilePtr file = pst_;
  if (!file) return saves_;
  // After a failed save the file keeps what its last good save wrote; another attempt could
  // save part of what the caller was already told is lost.
  if (saveFailed_) throw OutputSaveError("an earlier save of this file failed", saves_.onDisk);
  if (presenter) presenter->PostMessage(L"Writing data to disk.");
  const cvpst::shared_db_ptr db = file->get_db();
  try {
    const bool waited = saves_.underWay > saves_.onDisk;
    if (waited) {
      db->wait_committed();
      saves_.onDisk = saves_.underWay;
    }
    // Only the wait was owed: a commit of nothing would still write the header.
    if (waited && unsavedFolders_.empty() && db->pending_block_count() == 0 && db->pending_subnode_block_count() == 0 &&
        db->nbt_action_count() == 0 && db->bbt_action_count() == 0)
      return saves_;
    std::vector<std::shared_ptr<cvpst::folder>> saved;
    saved.swap(unsavedFolders_);
    for (const std::shared_ptr<cvpst::folder>& folder : saved) folder->save_changes();
    file->save_opened_nodes();
    db->set_finish_commits_later(later);
    db->commit(true);
    saves_.underWay = itemsTaken_;
    if (!later) saves_.onDisk = itemsTaken_;
    // Their contents tables are in the file now and read back as needed: kept open, the table
    // of every folder a batch wrote to would hold a block for each of its rows.
    for (const std::shared_ptr<cvpst::folder>& folder : saved) folder->close_contents_table();
  } catch (const std::exception& e) {
    saveFailed_ = true;
    // A commit on its way to the disk that got there whole, and what came after it failed.
    if (dynamic_cast<const cvpst::write_error_after_commit*>(&e)) saves_.onDisk = saves_.underWay;
    throw OutputSaveError(e.what(), saves_.onDisk);
  }
  return saves_;
}

void PSTAssetStore::NoteUnsavedFolder(const std::shared_ptr<cvpst::folder>& folder) {
  unsavedFolders_.push_back(folder);
}

void PSTAssetStore::ThrowOutputFailed(const std::exception& error) {
  saveFailed_ = true;
  if (PSTFilePtr file = pst_; file && saves_.underWay > saves_.onDisk) {
    try {
      file->get_db()->wait_committed();
      saves_.onDisk = saves_.underWay;
    } catch (const cvpst::write_error_after_commit&) {
      // nothing lost: that commit is on the disk; what failed came after it (this failure).
      saves_.onDisk = saves_.underWay;
    } catch (const std::exception&) {
      // nothing lost: that commit's items are lost with this failure, which is the one
      // reported (they are after the items on the disk, so counted with it).
    }
  }
  throw OutputSaveError(error.what(), saves_.onDisk);
}

bool PSTAssetStore::CommitIfDue(const PresenterPtr& presenter, bool later) {
  PSTFilePtr file = pst_;
  if (!file) return false;
  const cvpst::shared_db_ptr db = file->get_db();
  if (db->pending_block_count() <= commitThreshold_ && db->pending_block_bytes() <= kCommitBytesThreshold &&
      itemsTaken_ - saves_.underWay < commitItems_)
    return false;
  Commit(presenter, later);
  return true;
}

bool PSTAssetStore::HasUncommittedChanges() {
  PSTFilePtr file = pst_;
  if (!file || !writable_) return false;
  const cvpst::shared_db_ptr& db = file->get_db();
  return saves_.underWay > saves_.onDisk || !unsavedFolders_.empty() || db->pending_block_count() > 0 ||
         db->pending_subnode_block_count() > 0 || db->nbt_action_count() > 0 || db->bbt_action_count() > 0;
}

}  // namespace CorvaneMIMEEngineCommon
