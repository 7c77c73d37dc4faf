/*
 * Fills a database with a named store skeleton through the messaging layer.
 */
#include "LtpWriteSupport.h"

#include "pst/messaging/messaging.h"

using namespace cvpst;

namespace ltptest {

void AddStoreSkeleton(const shared_db_ptr& db) { create_store_skeleton(db, L"Corvane test store"); }

}  // namespace ltptest
