#include "convert/PSTItemIdentity.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/io/Coding.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/UUID.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

namespace {

std::string Hex(const unsigned char* data, size_t size, bool upper) {
  static const char lower[] = "0123456789abcdef";
  static const char capital[] = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// The Data field of a global object id ([MS-OXOCAL] 2.2.1.27): 16 bytes of class id, 4 of
// instance date, 8 of creation time, 8 reserved, a 4-byte size, then the data.
constexpr size_t kDataSizeOffset = 36;
constexpr size_t kDataOffset = 40;
constexpr size_t kInstanceDateOffset = 16;
constexpr unsigned char kVCalUid[] = {'v', 'C', 'a', 'l', '-', 'U', 'i', 'd', 0x01, 0x00, 0x00, 0x00};

}  // namespace

namespace {

// The store's record key as hex ("" when it has none or it cannot be read), read once per open
// handle of a file: every item's identity needs it, and a damaged store node belongs to the
// file (whose reader warns of it once), not to each item read after it.
std::string RecordKeyText(const cvpst::shared_db_ptr& db) {
  static std::mutex mutex;
  static std::map<std::weak_ptr<cvpst::db_context>, std::string, std::owner_less<>> keys;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto at = keys.find(db); at != keys.end()) return at->second;
  }
  std::string recordKey;
  {
    const cvpst::read_faults_set_aside fileFaults;
    try {
      cvpst::property_bag store(db->lookup_node(cvpst::nid_message_store));
      if (store.prop_exists(cvpst::pr_record_key)) {
        const std::vector<unsigned char> key = store.get_value_variable(cvpst::pr_record_key);
        recordKey = Hex(key.data(), key.size(), false);
      }
    } catch (const std::exception& e) {
      // Its items are named by node id alone, and their made-up identities differ from an
      // undamaged copy's: said once per handle here, and as a warning of the run by the PST
      // source store, which reads the key when it opens.
      ErrorPrintf("ERROR: The store's record key cannot be read (%s): the UIDs and Message-IDs made up for its items "
                  "are made from their node ids alone\n",
                  e.what());
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Handles closed since are forgotten.
  for (auto it = keys.begin(); it != keys.end();) it = it->first.expired() ? keys.erase(it) : std::next(it);
  keys.emplace(db, recordKey);
  return recordKey;
}

}  // namespace

std::string PSTItemIdentityName(const cvpst::message& message, const std::string& within) {
  const std::string recordKey = within.empty() ? RecordKeyText(message.get_node().get_impl()->get_db()) : "";
  char nid[16];
  std::snprintf(nid, sizeof nid, "%08x", static_cast<unsigned>(message.get_id()));
  return (within.empty() ? "pst-item:" + recordKey : within) + "/" + nid;
}

std::string PSTEnclosingIdentityName(const cvpst::message& message) {
  const cvpst::message* enclosing = message.get_enclosing().get();
  return enclosing ? PSTItemIdentityName(*enclosing, PSTEnclosingIdentityName(*enclosing)) : std::string();
}

std::string PSTItemStableUUID(const cvpst::message& message, const std::string& within) {
  return NameBasedUUIDString(PSTItemIdentityName(message, within));
}

std::string PSTMadeUpMessageId(const cvpst::message& message, const std::string& within) {
  // Appended piece by piece: GCC 12 warns of an overlapping copy in "<" + a new string
  // (-Wrestrict, a false positive).
  std::string id = "<";
  id += PSTItemStableUUID(message, within);
  id += '@';
  id += std::to_string(message.get_id());
  id += '>';
  return id;
}

std::string UIDFromGlobalObjectId(const std::vector<unsigned char>& stored, bool clean) {
  if (stored.empty()) return {};
  std::vector<unsigned char> id = stored;
  // One series, one UID: the instance date names an instance of it.
  if (!clean && id.size() >= kInstanceDateOffset + 4)
    std::memset(id.data() + kInstanceDateOffset, 0, 4);
  if (id.size() >= kDataOffset) {
    const uint32_t size = DecodeFixed32(id.data() + kDataSizeOffset);
    const size_t available = id.size() - kDataOffset;
    const unsigned char* data = id.data() + kDataOffset;
    if (size <= available && size > sizeof kVCalUid && std::memcmp(data, kVCalUid, sizeof kVCalUid) == 0) {
      std::string uid;
      for (size_t i = sizeof kVCalUid; i < size && data[i] != 0; ++i)
        if (data[i] >= 0x20 && data[i] != 0x7F) uid += static_cast<char>(data[i]);
      if (!uid.empty()) return uid;
    }
  }
  return Hex(id.data(), id.size(), true);
}

}  // namespace CorvaneMIMEEngineCommon
