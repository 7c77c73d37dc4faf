#pragma once
// Shared helpers of the property and table layer tests: small databases to hold nodes made in
// memory, and nodes over given bytes.
#include <set>
#include <string>
#include <vector>

#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

namespace ltptest {

// An open (read-only) database of that format: "ansi", "unicode" or "ost" (small files), or a
// file of the node database fixtures by name ("basic_ansi_enc0").
cvpst::shared_db_ptr TestDb(const std::string& format);
// A node that exists only in memory, with no data.
cvpst::node EmptyNode(const cvpst::shared_db_ptr& db, cvpst::node_id id = cvpst::nid_message_store);
// A node in memory whose data are these bytes.
cvpst::node NodeWithData(const cvpst::shared_db_ptr& db, const std::vector<unsigned char>& bytes,
                         cvpst::node_id id = cvpst::nid_message_store);

// Reads everything the layer can read below a node: its properties and values, its table rows
// and cells, then its subnodes depth first. Failures (exceptions) of one object are counted,
// never thrown.
struct WalkCounts {
  size_t objects = 0;
  size_t values = 0;
  size_t failures = 0;
};
void WalkNode(const cvpst::node& n, WalkCounts& counts, std::set<cvpst::block_id>& open_trees, int depth = 0);
WalkCounts WalkDatabase(const cvpst::shared_db_ptr& db);

}  // namespace ltptest
