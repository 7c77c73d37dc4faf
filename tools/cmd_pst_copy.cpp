// corvane-dev pst-copy: copies every message of a PST file into a new PST file, folder by
// folder, so the message copy can be checked by outside readers.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DevNewPST.h"
#include "DevCommand.h"
#include "core/io/Coding.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ndb/database.h"

using namespace cvpst;

namespace {

// Copies the folder tree and messages of one PST into a newly created one. Run opens the source,
// creates the target and finds the mail root of both; CopyFolder then copies one folder's
// messages, saves and commits them, and calls itself for the subfolders. The failure of a single
// message is counted and its partial copy removed, so the rest go on, whereas an error outside a
// message's copy ends the run with status 2. Counts and Subtrees are passed down by reference
// through all levels.
const char* kHelp =
    "usage: corvane-dev pst-copy SRC.pst DST.pst\n\n"
    "Writes DST.pst (it must not exist) as the program's blank PST holding a copy of every\n"
    "message of SRC.pst: the mail root of SRC (its IPM subtree) is copied into the mail root of\n"
    "DST whatever their names; each other folder of SRC is found or created by its name at the\n"
    "same place in DST, and its messages are copied into it in contents-table order. A message whose\n"
    "copy fails is taken out of DST again. Prints one line per failure and a summary:\n"
    "  failed folder=NID message=NID: WHAT\n"
    "  copied=N failed=N\n"
    "Exit status 0 when every message was copied, 1 when some failed, 2 when a file cannot be\n"
    "read or written.\n";

// One instance serves the whole run; a failed count above 0 turns the exit status into 1.
struct Counts {
  unsigned long copied = 0;
  unsigned long failed = 0;
};

// The fallback stands in both for a missing property and for one that holds empty text.
std::wstring TextOr(property_bag& bag, prop_tag tag, const std::wstring& fallback) {
  if (!bag.prop_exists(tag)) return fallback;
  std::wstring text = read_prop<std::wstring>(bag, tag);
  return text.empty() ? fallback : text;
}

// The node of the file's IPM subtree (the mail root readers show), from the message store's
// PR_IPM_SUBTREE_ENTRYID; 0 when the store names none.
node_id IPMSubtree(const shared_db_ptr& db) {
  property_bag store(db->lookup_node(nid_message_store));
  if (!store.prop_exists(pr_ipm_subtree_entryid)) return 0;
  // The first 4 + 16 bytes are skipped, so the node id is read from offset 20. An entry shorter
  // than 24 bytes would be read past its end and gives 0 instead.
  const std::vector<unsigned char> entry = store.get_value_variable(pr_ipm_subtree_entryid);
  // Flags (4), provider UID (16), node id (4).
  return entry.size() >= 24 ? CorvaneMIMEEngineCommon::DecodeFixed32(&entry[20]) : 0;
}

// Pairs the source's mail root with the folder that receives it. When the target is null, the
// source's mail root is handled by name like other folders.
struct Subtrees {
  node_id source = 0;
  std::shared_ptr<folder> target;
};

// Handles one folder completely, with its own commit, before it descends. The target folder must
// exist already; the caller finds or creates it.
void CopyFolder(const std::shared_ptr<folder>& source, pst& source_pst, const std::shared_ptr<folder>& target,
                pst& target_pst, Counts& counts, const Subtrees& subtrees) {
  std::shared_ptr<table_impl> contents;
  // A folder without a contents table leaves the pointer null and counts as having no messages;
  // its subfolders are still copied.
  try {
    contents = source->get_contents_table();
  } catch (const key_not_found<unsigned int>&) {
  }
  const ulonglong rows = contents ? contents->size() : 0;
  for (ulonglong row = 0; row < rows; ++row) {
    // Both are declared outside the try so that the handler can name the message and remove its
    // copy. The id stays 0 when reading it is what failed.
    node_id source_id = 0;
    std::shared_ptr<message> copy;
    try {
      source_id = contents->get_row_id(row);
      std::shared_ptr<message> m = source->message_from_row(row);
      copy = create_message(target, TextOr(m->get_property_bag(), pr_message_class, L"IPM.Note"));
      copy_message(*m, source_pst, copy, target_pst);
      save_message(*copy);
      // Counted only after the save, so a message that fails at any step before it is in the
      // failed count alone.
      ++counts.copied;
    } catch (const std::exception& e) {
      std::printf("failed folder=0x%x message=0x%x: %s\n", source->get_id(), source_id, e.what());
      ++counts.failed;
      // The file holds whole messages only.
      if (copy) delete_message(target, copy);
    }
  }
  // Open nodes, contents table and folder are saved before the commit so that it includes them,
  // and the table is closed only once it has been saved. Committing per folder also limits the
  // pending changes to about one folder's worth.
  target_pst.save_opened_nodes();
  target->save_contents_table();
  target->save();
  target_pst.get_db()->commit(true);
  target->close_contents_table();

  for (auto it = subfolder_rows_begin(source), end = subfolder_rows_end(source); it != end; ++it) {
    std::shared_ptr<folder> sub = *it;
    property_bag& bag = sub->get_property_bag();
    // The source's mail root goes into the copy's, whatever either is called.
    std::shared_ptr<folder> made = sub->get_id() == subtrees.source && subtrees.target
                                       ? subtrees.target
                                       : create_folder(target, sub->get_name(), TextOr(bag, pr_container_class, L""));
    // The pair of mail roots goes along, so the redirect works at whatever depth the source keeps
    // its root.
    CopyFolder(sub, source_pst, made, target_pst, counts, subtrees);
  }
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // A target that starts with a dash is taken for a mistyped option, not for a file name.
  if (args.size() != 2 || args[0].empty() || args[1].empty() || args[1][0] == '-') {
    std::fputs(kHelp, stderr);
    return 2;
  }
  Counts counts;
  try {
    shared_db_ptr source_db = open_database(args[0], true);
    // Comes after the source was opened, so an unreadable source creates no target, and before
    // CreateNewPST, so an existing file is left alone.
    if (std::filesystem::exists(args[1])) {
      std::fprintf(stderr, "ERROR: %s exists already\n", args[1].c_str());
      return 2;
    }
    shared_db_ptr target_db = corvane_dev::CreateNewPST(args[1]);
    pst source_pst(source_db), target_pst(target_db);
    std::shared_ptr<folder> target_root = open_root_folder(target_db);
    Subtrees subtrees;
    subtrees.source = IPMSubtree(source_db);
    // Opened with the target's root as parent, since CopyFolder will use it in place of a folder
    // it would otherwise create there.
    if (const node_id target_subtree = IPMSubtree(target_db))
      subtrees.target = folder::open(target_db, target_db->lookup_node(target_subtree), target_root);
    CopyFolder(open_root_folder(source_db), source_pst, target_root, target_pst, counts, subtrees);
    // Subfolders are created after their parent's commit, so a last save and commit takes in what
    // is still pending.
    target_pst.save_opened_nodes();
    target_db->commit(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 2;
  }
  std::printf("copied=%lu failed=%lu\n", counts.copied, counts.failed);
  return counts.failed == 0 ? 0 : 1;
}

corvane_dev::DevCommandRegistrar registrar({"pst-copy", "copy every message of a PST into a new PST", Run});

}  // namespace
