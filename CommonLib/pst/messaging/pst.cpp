/*
 * Builds the store's property bag once and lends callers a non-owning pointer.
 */
#include "pst/messaging/pst.h"

#include "pst/ndb/database.h"

namespace cvpst {

property_bag* pst::get_property_bag() {
  // If the lookup throws, m_bag stays null and the next call retries.
  if (!m_bag) m_bag = std::make_shared<property_bag>(m_db->lookup_node(nid_message_store));
  return m_bag.get();
}

}  // namespace cvpst
