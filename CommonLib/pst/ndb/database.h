#pragma once
// The database context of an open PST or OST file and the file object under it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pst/ndb/ndb_types.h"

namespace cvpst {

class allocation_map;
class amap_page;
class dlist_page;
class const_map_page;

// Queued B-tree changes: 0 none, 1 insert, 2 modify, 3 remove.
enum update_op : unsigned int { update_none = 0, update_insert = 1, update_modify = 2, update_remove = 3 };
struct nbt_update_action {
  unsigned int op = update_none;
  node_id id = 0;
  node_info value;
};
struct bbt_update_action {
  unsigned int op = update_none;
  block_id id = 0;
  block_info value;
};

// One process-wide recursive mutex serialises every file access and id allocation.
std::recursive_mutex& engine_mutex();

// A write the system refused (a full disk, a file made read-only): "fwrite failed: " and the
// system's reason ("No space left on device").
class write_error : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};
// The write_error of a system error number.
write_error system_write_error(int error);
// A write_error that came after a commit ending on its own thread was on the disk whole (its
// header written and waited for): the commit holds; what was to follow it failed.
class write_error_after_commit : public write_error {
 public:
  using write_error::write_error;
};

// One open file. Callers hold the engine mutex around read and write. Writes go to the system
// at once (the file on disk is always what was written), except while write combining is on
// (a commit): then writes that continue one another are joined into one system call of up
// to 1 MiB, in the order they were made, and flush() hands the rest over. Reads are served
// from a bounded cache of aligned chunks, filled by one large read or by the writes that
// made them, so pages and blocks written moments before are not read back through the kernel.
class file {
 public:
  // `scanned_size`: for a source opened again (a read-ahead worker's handle), the size the file
  // had when it was first opened and scanned, taken as its size: a file cut short since is
  // then said to be cut short, not read as pages past its end.
  file(const std::string& path, bool read_only, ulonglong scanned_size = 0);
  virtual ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // Reads exactly buffer.size() bytes at location; "fread failed" when the file ends first.
  virtual size_t read(std::vector<unsigned char>& buffer, ulonglong location);
  // A write refused part-way throws write_error and takes back what it added to the end of
  // the file, so the file keeps the length its header names.
  virtual size_t write(const std::vector<unsigned char>& buffer, ulonglong location);
  // Grows the file with `bytes` zero bytes at `location`, its end: the disk's space is taken at
  // once (write_error when it refuses, and the file keeps its length), the zeros are not copied.
  virtual void grow(ulonglong location, ulonglong bytes);
  // Hands buffered writes to the system; write_error when it refuses them.
  virtual void flush();
  // flush(), then waits until the file's data is on the disk (fdatasync): what was written
  // before survives a power loss. write_error when the system refuses.
  virtual void sync();
  // Joins writes that continue one another until turned off (which flushes).
  void set_write_combining(bool on);

  // The end of a commit, done on another thread while the caller goes on: the data written so
  // far is waited for on the disk (sync_data), `image` (the header) is written at `location`,
  // and waited for too. Reads see `image` at once. Until it is done, every write (and a read
  // that would fetch the image's place from the system) first waits for it, so nothing the
  // last finished commit names is overwritten before the next header is on the disk. A thread
  // that cannot be started does it here. New space at the end (grow) does not wait: no header
  // names it; nor does a new header (the whole of it at `location`): the thread writes the
  // latest one given, after the same wait.
  void finish_later(const std::vector<unsigned char>& image, ulonglong location);
  // Waits for what finish_later started; its failure (write_error) is thrown here and by
  // every later wait, write and sync: the file's header may not name what was written since.
  void wait_finished();

  const std::string& path() const { return m_path; }
  bool read_only() const { return m_read_only; }
  // Current length of the file (as opened, grown by our own writes, combined ones included).
  ulonglong size() const { return m_run.empty() ? m_size : std::max(m_size, m_run_start + m_run.size()); }

 protected:
  // Waits until the data handed to the system is on the disk (fdatasync); write_error when
  // the system refuses. sync() calls it after flush(), and finish_later's thread on its own.
  virtual void sync_data();

 private:
  struct chunk_cache;
  // Writes the bytes and updates the cached chunks.
  void write_through(const unsigned char* data, size_t size, ulonglong location);
  // pwrite of all the bytes, nothing else; write_error when the system refuses.
  void write_bytes(const unsigned char* data, size_t size, ulonglong location);
  // The cached chunks take the bytes, as a write through them would leave them.
  void cache_written(const unsigned char* data, size_t size, ulonglong location, ulonglong old_size);

  int m_fd = -1;
  bool m_read_only = false;
  bool m_combine = false;
  ulonglong m_run_start = 0;              // where the combined run goes
  std::vector<unsigned char> m_run;       // writes not yet handed to the system
  std::string m_path;
  ulonglong m_size = 0;
  std::unique_ptr<chunk_cache> m_cache;
  // finish_later's thread, its failure (kept: every later wait throws it; set by the thread,
  // read once it is joined) and the end of the place of its image. Under m_finish_mutex: the
  // image it is to write (the latest header given), its version, and whether it still takes
  // one.
  std::thread m_finisher;
  std::exception_ptr m_finish_error;
  ulonglong m_finish_end = 0;
  std::mutex m_finish_mutex;
  std::vector<unsigned char> m_finish_image;
  unsigned m_finish_version = 0;
  bool m_finish_open = false;
};

// Header fields for diagnostics and tools.
struct header_values {
  unsigned short wVer = 0;
  unsigned short wVerClient = 0;
  unsigned char bCryptMethod = 0;
  ulonglong bidNextB = 0;
  ulonglong bidNextP = 0;
  unsigned int dwUnique = 0;
  unsigned int rgnid[32] = {};
  root_info root;
  page_info nbt_root;
  page_info bbt_root;
};

class db_context : public std::enable_shared_from_this<db_context> {
 public:
  virtual ~db_context() = default;

  virtual unsigned short get_file_version() const = 0;
  virtual unsigned short get_client_version() const = 0;
  // The size of the file as this handle took it when it opened it (0 where there is no file).
  virtual ulonglong get_opened_size() const { return 0; }

  // nodes and the two B-trees
  virtual node lookup_node(node_id id) = 0;
  virtual node_info lookup_node_info(node_id id) = 0;
  virtual block_info lookup_block_info(block_id id) = 0;
  virtual bool node_exists(node_id id) = 0;
  virtual bool block_exists(block_id id) = 0;
  virtual std::shared_ptr<bbt_page> read_bbt_root() = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_root() = 0;
  virtual std::shared_ptr<bbt_page> read_bbt_page(const page_info& pi) = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_page(const page_info& pi) = 0;
  // A child page of a nonleaf page of that level: read at a level below it (the page's own
  // where that can be right, else the one the tree implies), a disagreement named.
  virtual std::shared_ptr<bbt_page> read_bbt_child_page(const page_info& pi, int parent_level) = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_child_page(const page_info& pi, int parent_level) = 0;
  virtual std::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_info& pi) = 0;
  virtual std::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_info& pi) = 0;
  virtual std::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_info& pi) = 0;
  virtual std::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_info& pi) = 0;

  // blocks; parent is the caller's shared pointer to this context
  virtual std::shared_ptr<block> read_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<data_block> read_data_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<extended_block> read_extended_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<external_block> read_external_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<subnode_block> read_subnode_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const shared_db_ptr& parent, block_id bid) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(const shared_db_ptr& parent,
                                                                            block_id bid) = 0;
  virtual std::shared_ptr<block> read_block_from_info(const shared_db_ptr& parent, const block_info& bi) = 0;
  virtual std::shared_ptr<data_block> read_data_block_from_info(const shared_db_ptr& parent,
                                                                const block_info& bi) = 0;
  virtual std::shared_ptr<extended_block> read_extended_block_from_info(const shared_db_ptr& parent,
                                                                        const block_info& bi) = 0;
  virtual std::shared_ptr<external_block> read_external_block_from_info(const shared_db_ptr& parent,
                                                                        const block_info& bi) = 0;
  virtual std::shared_ptr<subnode_block> read_subnode_block_from_info(const shared_db_ptr& parent,
                                                                      const block_info& bi) = 0;
  virtual std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_from_info(const shared_db_ptr& parent,
                                                                                const block_info& bi) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_from_info(const shared_db_ptr& parent,
                                                                                      const block_info& bi) = 0;

  // new blocks in memory (touched at once: fresh id, modified)
  virtual std::shared_ptr<external_block> create_external_block(const shared_db_ptr& parent, size_t size) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block_from_external(
      const shared_db_ptr& parent, const std::shared_ptr<external_block>& child) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block_from_extended(
      const shared_db_ptr& parent, const std::shared_ptr<extended_block>& child) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block_sized(const shared_db_ptr& parent,
                                                                      ulonglong size) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(
      const shared_db_ptr& parent, std::vector<std::shared_ptr<subnode_block>> children) = 0;

  // ids from the header counters
  virtual block_id alloc_bid(bool internal) = 0;
  virtual block_id alloc_page_bid() = 0;
  virtual node_id alloc_nid(nid_type type) = 0;
  virtual node_id alloc_nid_at(nid_type type, unsigned int index) = 0;
  // Ids of `type` from index `first` to `last` taken and never used given back: the counter set
  // back to before `first`, where it stands at `last` (nothing took an id since); else false.
  virtual bool give_back_nids(nid_type type, unsigned int first, unsigned int last) = 0;

  // raw file access under the engine mutex
  virtual size_t read_raw(std::vector<unsigned char>& buffer, ulonglong location) = 0;
  virtual size_t write_raw(const std::vector<unsigned char>& buffer, ulonglong location) = 0;
  // The file's new end: `size` zero bytes at `location` (file::grow).
  virtual void grow_file(ulonglong location, ulonglong size) = 0;

  virtual root_info get_root_info() const = 0;
  virtual void set_root_info(const root_info& info) = 0;

  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual bool needs_commit() const = 0;
  virtual std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const = 0;
  virtual void set_text_encoding_info(const std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>& info) = 0;

  // Header fields as held in memory (for tools and diagnostics).
  virtual header_values get_header_values() const = 0;
  // Data bytes of one external block in this layout.
  virtual ulonglong get_external_block_max() const = 0;
  // Bounds the B-tree pages kept in memory during a long read-only walk: once more than
  // max_read pages have been read from the file since the last call that released, the pages
  // without changes not yet committed are forgotten (read again when next needed). The caller
  // holds no tree iterator or found value across the call. Nested contexts (and a context
  // while it has any) keep every page.
  virtual void release_clean_pages(size_t max_read) = 0;

  // ---- writing: B-tree pages ----
  // New nonleaf pages over child pages (taken over; the vector is left empty).
  virtual std::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(std::vector<std::shared_ptr<nbt_page>>& children) = 0;
  virtual std::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(std::vector<std::shared_ptr<bbt_page>>& children) = 0;
  // Serialise a page and write it at its own address.
  virtual size_t write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& p) = 0;
  virtual size_t write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& p) = 0;
  virtual size_t write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& p) = 0;
  virtual size_t write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& p) = 0;

  // ---- allocation pages and the allocation map ----
  virtual std::shared_ptr<allocation_map> get_allocation_map() = 0;
  virtual std::shared_ptr<amap_page> read_amap_page(const page_info& pi) = 0;
  virtual std::shared_ptr<amap_page> create_amap_page(const page_info& pi) = 0;
  virtual std::shared_ptr<dlist_page> read_dlist_page() = 0;
  virtual std::shared_ptr<dlist_page> create_dlist_page() = 0;
  virtual size_t write_dlist_page(const std::shared_ptr<dlist_page>& p) = 0;
  virtual size_t write_amap_page(const std::shared_ptr<amap_page>& p) = 0;
  virtual size_t write_pmap_page(const std::shared_ptr<const_map_page>& p) = 0;
  virtual size_t write_fmap_page(const std::shared_ptr<const_map_page>& p) = 0;
  virtual size_t write_fpmap_page(const std::shared_ptr<const_map_page>& p) = 0;
  // Every extent the file's last committed trees, the trees in memory and the placed blocks
  // use, by location (for rebuilding the allocation map).
  virtual void collect_used_extents(std::map<ulonglong, ulonglong>& extents) = 0;

  // ---- pending changes ----
  virtual void update_nbt(std::vector<nbt_update_action>& actions) = 0;
  virtual void update_bbt(std::vector<bbt_update_action>& actions) = 0;
  virtual void add_pending_blocks(const std::map<block_id, std::shared_ptr<data_block>>& blocks) = 0;
  virtual void add_pending_subnode_blocks(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) = 0;
  virtual nbt_update_action make_nbt_update_action(const node_info& info, bool remove) = 0;
  virtual bbt_update_action make_bbt_update_action(const block_info& info, bool release) = 0;

  // ---- commit ----
  virtual void commit(bool force) = 0;
  // With `later`, a commit of this (root) context returns once its pages, blocks and map are
  // handed to the system: the waits for the disk and the header are done on another thread
  // (file::finish_later), and the commit is on the disk only once wait_committed returned.
  // Off (the default), a commit that returns is on the disk.
  virtual void set_finish_commits_later(bool later) = 0;
  // Waits until the last commit is on the disk; its failure (write_error) is thrown here, and
  // by every later write and commit.
  virtual void wait_committed() = 0;
  virtual void discard_changes() = 0;

  // ---- block writing: places a changed block (address 0) or writes a placed one ----
  virtual ulonglong write_data_block(std::shared_ptr<data_block>& b) = 0;
  // Whether placed data blocks may be written before the commit (write_placed_blocks): only
  // a context that commits to the file itself, not a nested one.
  virtual bool writes_placed_blocks() const = 0;
  // Writes data blocks placed since the last commit (their BBT entries made) to the file now,
  // at their places, and keeps only their places: the node that holds them lets go of them and
  // reads them back from the file if it must. They count as pending until the commit, which
  // does not write them again. For a value too large to wait whole in memory.
  virtual void write_placed_blocks(const std::vector<block_id>& ids) = 0;
  virtual ulonglong write_subnode_block(std::shared_ptr<subnode_block>& b) = 0;
  virtual ulonglong get_block_disk_size(ulonglong size) const = 0;

  // ---- nodes ----
  virtual node create_node(node_id id) = 0;
  virtual void delete_node(node_id id) = 0;

  // ---- nested contexts ----
  virtual shared_db_ptr create_context() = 0;
  virtual void commit_context(const shared_db_ptr& context, bool force) = 0;
  virtual void add_context_ref() = 0;
  virtual void release_context_ref() = 0;
  virtual ulonglong get_context_ref_count() const = 0;
  // Queued actions and placed blocks (for tests and diagnostics).
  virtual size_t pending_block_count() const = 0;
  // Bytes of the data blocks placed since the last commit (blocks dropped again before it
  // still count): what a batch holds in memory until it is written.
  virtual ulonglong pending_block_bytes() const = 0;
  virtual size_t pending_subnode_block_count() const = 0;
  virtual size_t nbt_action_count() const = 0;
  virtual size_t bbt_action_count() const = 0;

  // Non-virtual forms that pass this context's own shared pointer as the parent.
  shared_db_ptr get_self() { return shared_from_this(); }
  std::shared_ptr<data_block> read_data_block(block_id bid) { return read_data_block(get_self(), bid); }
  std::shared_ptr<external_block> create_external_block(size_t size) {
    return create_external_block(get_self(), size);
  }
  std::shared_ptr<extended_block> create_extended_block_sized(ulonglong size) {
    return create_extended_block_sized(get_self(), size);
  }
};

// Opens an ANSI PST, Unicode PST or OST 2013 file. Empty when the file is none of them;
// throws for every other failure (unreadable file, damaged header).
// Damage met on this thread that the reader went on past: blocks and B-tree pages read from
// files opened read-only whose stored CRC (dwCRC) does not match their data, and what a layer
// above counts with count_read_fault (a named-property map that cannot be read). The data is
// used as read (losing it would be worse) and each fault is reported on the error stream; a
// reader compares the count before and after an item or a folder's tables to mark it
// incomplete. Blocks and pages of a writable file are this run's own and are not checked.
unsigned long long block_crc_faults_on_this_thread();
void count_read_fault();
// While one lives, the faults met on this thread are not counted for it: reads of what belongs
// to the file, not to the item in hand (the store's own node, which the file's reader names
// once), reported on the error stream all the same.
class read_faults_set_aside {
 public:
  read_faults_set_aside();
  ~read_faults_set_aside();
  read_faults_set_aside(const read_faults_set_aside&) = delete;
  read_faults_set_aside& operator=(const read_faults_set_aside&) = delete;

 private:
  unsigned long long m_count;
};

shared_db_ptr open_database(const std::wstring& path, bool read_only);
shared_db_ptr open_database(const std::string& utf8_path, bool read_only);
// A source read-only opened again, its size taken as it was scanned (file::file).
shared_db_ptr open_database_again(const std::string& utf8_path, ulonglong scanned_size);
// The same over a file object the caller made (tests put a failing file layer under it).
shared_db_ptr open_database(const std::shared_ptr<file>& f);

}  // namespace cvpst
