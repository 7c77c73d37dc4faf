#pragma once
// A new PST file for the developer commands that write one: the blank written to `path` and
// opened for writing, with a record key of its own, as every store the export makes has (the
// blank's key would be every written file's, and so would the entry ids and the identities
// made up from it).
#include <stdexcept>
#include <string>

#include "pst/messaging/messaging.h"
#include "pst/ndb/database.h"
#include "pststore/BlankPST.h"

namespace corvane_dev {

// The blank could not be written: CreatePSTFromTemplate has said why on the error stream.
class BlankNotWritten : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline cvpst::shared_db_ptr CreateNewPST(const std::string& path) {
  if (!CorvaneMIMEEngineCommon::CreatePSTFromTemplate(path)) throw BlankNotWritten("cannot write the blank PST");
  cvpst::shared_db_ptr db = cvpst::open_database(path, false);
  // Before the store's property bag is first opened, which reads the node once.
  cvpst::renew_store_record_key(db);
  return db;
}

}  // namespace corvane_dev
