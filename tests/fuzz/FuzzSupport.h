#pragma once
// Shared by the libFuzzer targets: engine start-up, a scratch folder per process, and a walk
// over every node, property, table row, folder, message and attachment of a PST.
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"
#include "core/io/DataStream.h"
#include "core/runtime/EngineStartup.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"
#include "pst/ndb/page.h"

namespace cvfuzz {

// Once per process, as every front does. A GLib critical warning is a misuse of a library by
// our code: it aborts, so the fuzzer reports it.
inline void Startup() {
  static const bool started = [] {
    CorvaneMIMEEngineCommon::EngineStartup("fuzz");
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    return true;
  }();
  (void)started;
}

// A folder of this process below TMPDIR, removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("cv-fuzz-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return p;
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();  // the scratch folder itself failed: not a finding in the target
}

// Everything an export asks of a mail item: summary, names, MIME and mbox entry.
inline void ReadEmailItem(CorvaneMIMEEngineCommon::IEmailAsset& item) {
  item.GetPreviewText();
  item.GetFileTitle();
  item.GetItemId();
  item.GetAssetFlags();
  std::string mime;
  item.WriteMIME(std::make_shared<CorvaneMIMEEngineCommon::CVStringData>(&mime));
  std::ostringstream mbox;
  item.WriteMBOXEntry(mbox);
}

// Reads every property of an object by its type's width, as a reader of the file would.
inline void ReadProperties(const cvpst::const_property_object& object, bool inTable) {
  for (cvpst::prop_tag tag : object.get_prop_list()) {
    try {
      if (!object.prop_exists(tag)) continue;
      const unsigned short type = object.get_prop_type(tag);
      if (type == cvpst::prop_type_boolean) object.get_value_1(tag);
      else if (type == cvpst::prop_type_short) object.get_value_2(tag);
      else if (type == cvpst::prop_type_long || type == cvpst::prop_type_float || type == cvpst::prop_type_error)
        object.get_value_4(tag);
      else if (inTable && cvpst::get_column_width(type) == 8) object.get_value_8(tag);
      else object.get_value_variable(tag);
    } catch (const std::exception&) {
    }
  }
}

inline void ReadTable(const std::shared_ptr<cvpst::table_impl>& t) {
  if (!t) return;
  const cvpst::ulonglong rows = t->size();
  for (cvpst::ulonglong r = 0; r < rows; ++r) {
    try {
      t->get_row_id(r);
      ReadProperties(cvpst::const_table_row(r, t), true);
    } catch (const std::exception&) {
    }
  }
}

// Nodes and subnodes with their data, each read as a property context and as a table.
inline void WalkNode(const cvpst::node& n, std::set<cvpst::block_id>& openTrees) {
  try {
    n.read_all();
  } catch (const std::exception&) {
  }
  try {
    ReadProperties(cvpst::property_bag(n), false);
  } catch (const std::exception&) {
  }
  try {
    ReadTable(cvpst::table(n).get_impl());
  } catch (const std::exception&) {
  }
  if (n.get_sub_id() == 0 || !openTrees.insert(n.get_sub_id()).second) return;
  try {
    for (const cvpst::SLENTRY_INFO& e : n.list_subnodes()) {
      try {
        WalkNode(n.lookup(e.id), openTrees);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  openTrees.erase(n.get_sub_id());
}

inline void WalkMessage(const std::shared_ptr<cvpst::message>& m) {
  ReadProperties(m->get_property_bag(), false);
  try {
    ReadTable(m->get_recipient_table());
  } catch (const std::exception&) {
  }
  try {
    const cvpst::ulonglong count = m->get_attachment_rows();
    for (cvpst::ulonglong r = 0; r < count; ++r) {
      try {
        std::shared_ptr<cvpst::attachment> a = m->make_attachment(r);
        ReadProperties(a->get_property_bag(), false);
        try {
          WalkMessage(a->open_attached_message());
        } catch (const std::exception&) {
        }
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

// Folders depth first through their hierarchy tables; `budget` bounds the folders visited
// (a damaged hierarchy may list a folder below itself).
inline void WalkFolder(const std::shared_ptr<cvpst::folder>& f, int& budget) {
  if (--budget < 0) return;
  ReadProperties(f->get_property_bag(), false);
  try {
    f->get_name();
    const auto& contents = f->get_contents_table();
    const cvpst::ulonglong count = contents ? contents->size() : 0;
    for (cvpst::ulonglong r = 0; r < count; ++r) {
      try {
        WalkMessage(f->message_from_row(r));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  try {
    const auto& hierarchy = f->get_hierarchy_table();
    const cvpst::ulonglong count = hierarchy ? hierarchy->size() : 0;
    for (cvpst::ulonglong r = 0; r < count && budget >= 0; ++r) {
      try {
        WalkFolder(f->folder_from_row(r), budget);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

// Everything of an opened file: the node and block trees, every node as data, properties and
// table, the named-property map, and the folder tree with its messages and attachments.
inline void WalkPST(const cvpst::shared_db_ptr& db) {
  std::vector<cvpst::node_id> ids;
  try {
    auto nbt = db->read_nbt_root();
    for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance())
      ids.push_back(it.value().id);
  } catch (const std::exception&) {
  }
  try {
    auto bbt = db->read_bbt_root();
    for (auto it = bbt->begin_iteration(), end = bbt->end_iteration(); it != end; it.advance()) it.value();
  } catch (const std::exception&) {
  }
  for (cvpst::node_id id : ids) {
    try {
      std::set<cvpst::block_id> openTrees;
      WalkNode(db->lookup_node(id), openTrees);
    } catch (const std::exception&) {
    }
  }
  try {
    // Named properties by id from 0x8000 until the first that the map does not hold. Each
    // lookup reads the whole entry stream, so a few hundred are enough to reach every path.
    cvpst::name_id_map map(db);
    for (unsigned int id = 0x8000; id < 0x8000 + 256; ++id) map.get_named_prop(static_cast<unsigned short>(id));
  } catch (const std::exception&) {
  }
  try {
    int budget = 10000;
    WalkFolder(cvpst::open_root_folder(db), budget);
  } catch (const std::exception&) {
  }
}

}  // namespace cvfuzz
