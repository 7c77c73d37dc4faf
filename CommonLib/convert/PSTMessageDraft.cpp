#include "convert/PSTMessageDraft.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "convert/GMimeToPSTMessageConverter.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/LargeBlocks.h"
#include "pst/messaging/messaging.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// A new mail message's class, and the page size of the files the export writes (Unicode): the
// image a draft is made over. One that does not fit the target is not taken.
constexpr const wchar_t* kMailClass = L"IPM.Note";

// The names the writer gave ids to, for the jobs that make images: replaced whole when the
// writer resolves a name it lacks, read by the jobs under the lock.
using NameIds = std::map<cvpst::named_prop, unsigned short>;
struct KnownNames {
  std::mutex mutex;
  std::shared_ptr<const NameIds> names = std::make_shared<const NameIds>();
};
KnownNames& Known() {
  static KnownNames known;
  return known;
}
std::shared_ptr<const NameIds> KnownNamesNow() {
  KnownNames& known = Known();
  std::lock_guard<std::mutex> guard(known.mutex);
  return known.names;
}
void PublishNames(const std::vector<std::pair<cvpst::named_prop, unsigned short>>& resolved) {
  if (resolved.empty()) return;
  KnownNames& known = Known();
  std::lock_guard<std::mutex> guard(known.mutex);
  std::shared_ptr<NameIds> grown;
  for (const auto& [name, id] : resolved) {
    const NameIds& now = grown ? *grown : *known.names;
    auto it = now.find(name);
    if (it != now.end() && it->second == id) continue;
    if (!grown) grown = std::make_shared<NameIds>(*known.names);
    (*grown)[name] = id;
  }
  if (grown) known.names = std::move(grown);
}

// The bytes a new message's recipient table starts with (a copy of the file's template), as the
// writer found them in the file it wrote last, and the file's page size: what the jobs make
// recipient tables over. Replaced when a file's differ.
struct TableStart {
  unsigned long long pageSize = 0;
  std::vector<unsigned char> bytes;
};
enum class TableKind { kRecipients, kAttachments };
struct KnownTableStarts {
  std::mutex mutex;
  std::shared_ptr<const TableStart> starts[2];
};
KnownTableStarts& TableStarts() {
  static KnownTableStarts known;
  return known;
}
std::shared_ptr<const TableStart> TableStartNow(TableKind kind) {
  KnownTableStarts& known = TableStarts();
  std::lock_guard<std::mutex> guard(known.mutex);
  return known.starts[static_cast<int>(kind)];
}
void PublishTableStart(TableKind kind, unsigned long long pageSize, std::vector<unsigned char>&& bytes) {
  if (bytes.empty()) return;
  KnownTableStarts& known = TableStarts();
  std::lock_guard<std::mutex> guard(known.mutex);
  std::shared_ptr<const TableStart>& start = known.starts[static_cast<int>(kind)];
  if (start && start->pageSize == pageSize && start->bytes == bytes) return;
  start = std::make_shared<const TableStart>(TableStart{pageSize, std::move(bytes)});
}

struct ImageCounts {
  std::atomic<uint64_t> made{0}, taken{0}, refused{0};
  std::atomic<uint64_t> tablesMade{0}, tablesTaken{0}, tablesRefused{0};
};
ImageCounts& Counts() {
  static ImageCounts counts;
  return counts;
}
void Count([[maybe_unused]] std::atomic<uint64_t>& counter) {
#ifndef NDEBUG
  counter.fetch_add(1, std::memory_order_relaxed);
#endif
}

constexpr cvpst::prop_id kStartValues[3] = {cvpst::tag_id(cvpst::pr_last_modification_time),
                                            cvpst::tag_id(cvpst::pr_creation_time), cvpst::tag_id(cvpst::pr_search_key)};

uint64_t ValueBytes(const cvpst::prop_value& value) {
  struct {
    uint64_t operator()(long long) const { return 8; }
    uint64_t operator()(const std::string& s) const { return s.size(); }
    uint64_t operator()(const std::wstring& s) const { return s.size() * sizeof(wchar_t); }
    uint64_t operator()(const std::vector<unsigned char>& v) const { return v.size(); }
    uint64_t operator()(const std::vector<int16_t>& v) const { return v.size() * 2; }
    uint64_t operator()(const std::vector<long long>& v) const { return v.size() * 8; }
    uint64_t operator()(const std::vector<std::wstring>& v) const {
      uint64_t n = 0;
      for (const std::wstring& s : v) n += s.size() * sizeof(wchar_t);
      return n;
    }
    uint64_t operator()(const cvpst::utf16le_text& t) const { return t.bytes.size; }
  } size;
  return std::visit(size, value);
}

class DraftWriter {
 public:
  explicit DraftWriter(cvpst::pst* file) : file_(file) {}

  // The target's property context from the draft's image, where it fits the target; false (and
  // nothing changed) where it does not. `result` takes what its attached messages' writes gave.
  bool WriteFromImage(PSTMessageDraft& draft, const std::shared_ptr<cvpst::message>& target, ConvertResult& result) {
    const PSTDraftImage& image = *draft.image;
    if (!image.start || image.start != target->get_start_image() || image.ids.size() != draft.steps.size() ||
        image.deferred.size() != draft.steps.size() || image.flags.size() != draft.steps.size() ||
        image.attachments.size() != draft.steps.size())
      return false;
    cvpst::property_bag& bag = target->get_property_bag();
    if (!bag.get_heap()->holds_data()) return false;
    // The image wrote what each attached message's attachment writes into its parent: one the
    // target cannot take (nested as deep as the file allows) would leave its flags without it.
    if (target->get_depth() >= cvpst::max_message_depth)
      for (const draft::Step& step : draft.steps)
        if (std::holds_alternative<draft::EmbeddedMessage>(step)) return false;
    // The ids the job gave names are the ones this file's map gave them already: asked of the
    // names it found or added, never of the file (no name is added here).
    for (size_t i = 0; i < draft.steps.size(); ++i) {
      if (image.ids[i] == 0) continue;
      const cvpst::named_prop* name = nullptr;
      if (const auto* n = std::get_if<draft::NamedProperty>(&draft.steps[i])) name = &n->name;
      else if (const auto* only = std::get_if<draft::Name>(&draft.steps[i])) name = &only->name;
      if (!name || OpenMap().known_named_prop(*name) != image.ids[i]) return false;
    }
    // The start's own values (its times and search key, made for this message) kept where the
    // steps did not write them.
    const std::shared_ptr<cvpst::heap_impl> heap = bag.get_heap();
    const cvpst::heap_id places[3] = {image.start->last_modification_time, image.start->creation_time,
                                      image.start->search_key};
    std::vector<unsigned char> own[3];
    for (int k = 0; k < 3; ++k)
      if (!image.wrote[k]) own[k] = heap->read(places[k]);
    bag.hold_bytes(image.bytes);
    for (int k = 0; k < 3; ++k)
      if (!image.wrote[k]) heap->write(places[k], own[k]);
    bool recipientsPlaced = false;
    AttachmentIds attachmentIds;
    for (size_t i = 0; i < draft.steps.size(); ++i) {
      draft::Step& step = draft.steps[i];
      if (auto* p = std::get_if<draft::Property>(&step)) {
        target->replay_prop(p->tag, std::move(p->value), image.deferred[i]);
      } else if (auto* n = std::get_if<draft::NamedProperty>(&step)) {
        target->replay_prop(cvpst::make_prop_tag(image.ids[i], n->type), std::move(n->value), image.deferred[i]);
      } else if (auto* r = std::get_if<RecipientRow>(&step)) {
        AddRecipient(draft, recipientsPlaced, target, *r);
      } else if (auto* a = std::get_if<draft::Attachment>(&step)) {
        const unsigned int id = NextAttachmentId(draft, attachmentIds, target);
        AddAttachment(target, a->request, &a->pages, &image.flags[i], image.attachments[i].get(), id,
                      attachmentIds.rowsMade);
        if (a->request.data.size() >= kLargeBlockBytes) std::vector<unsigned char>().swap(a->request.data);
      } else if (auto* e = std::get_if<draft::EmbeddedMessage>(&step)) {
        WriteEmbedded(*e, target, &image.flags[i], result);
      }
    }
    return true;
  }

  // An attached message: created, filled (from its own image where it has one that fits), saved,
  // then its attachment labelled. With `imageFlags`, the target's bag holds what its attachment
  // writes into it already (cvpst::create_embedded_message over an image).
  void WriteEmbedded(draft::EmbeddedMessage& e, const std::shared_ptr<cvpst::message>& target, const long long* imageFlags,
                     ConvertResult& result) {
    std::shared_ptr<cvpst::message> embedded;
    try {
      embedded = cvpst::create_embedded_message(target, L"IPM.Note", imageFlags);
    } catch (const std::length_error& error) {
      ErrorPrintf("ERROR: MIME : an attached message is not converted: %s\n", error.what());
      result = ConvertResult::kWithProblems;
      return;
    }
    if (Write(*e.message, embedded) != ConvertResult::kOK) result = ConvertResult::kWithProblems;
    cvpst::save_message(*embedded);
    // After the message's own save, which writes the attachment node as the message last saw it.
    LabelEmbeddedAttachment(target, e.subject);
  }

  ConvertResult Write(PSTMessageDraft& draft, const std::shared_ptr<cvpst::message>& target) {
    ConvertResult result = draft.result;
    if (draft.image) {
      const bool taken = WriteFromImage(draft, target, result);
      Count(taken ? Counts().taken : Counts().refused);
      draft.image.reset();
      if (taken) {
        if (draft.failure) std::rethrow_exception(draft.failure);
        return result;
      }
    }
    bool recipientsPlaced = false;
    AttachmentIds attachmentIds;
    for (draft::Step& step : draft.steps) {
      if (auto* p = std::get_if<draft::Property>(&step)) {
        target->write_prop(p->tag, std::move(p->value));
      } else if (auto* n = std::get_if<draft::NamedProperty>(&step)) {
        const cvpst::prop_tag tag = cvpst::make_prop_tag(Resolve(n->name), n->type);
        target->write_prop(tag, std::move(n->value));
      } else if (auto* name = std::get_if<draft::Name>(&step)) {
        Resolve(name->name);
      } else if (auto* r = std::get_if<RecipientRow>(&step)) {
        AddRecipient(draft, recipientsPlaced, target, *r);
      } else if (auto* a = std::get_if<draft::Attachment>(&step)) {
        const unsigned int id = NextAttachmentId(draft, attachmentIds, target);
        AddAttachment(target, a->request, &a->pages, nullptr, nullptr, id, attachmentIds.rowsMade);
        // Large data goes at once (its memory is mapped, no other thread's heap to lock);
        // the rest is freed by the draft's owner.
        if (a->request.data.size() >= kLargeBlockBytes) std::vector<unsigned char>().swap(a->request.data);
      } else if (auto* e = std::get_if<draft::EmbeddedMessage>(&step)) {
        WriteEmbedded(*e, target, nullptr, result);
      }
    }
    if (draft.failure) std::rethrow_exception(draft.failure);
    return result;
  }

  // The file's map once a name was resolved through it, else null.
  cvpst::name_id_map* Map() const { return map_; }

  // The names resolved here, for the jobs (PublishNames).
  const std::vector<std::pair<cvpst::named_prop, unsigned short>>& Resolved() const { return resolved_; }

 private:
  cvpst::name_id_map& OpenMap() {
    if (!map_) map_ = &file_->get_name_id_map();
    return *map_;
  }

  // A recipient row step. At the first, the draft's recipient table made ahead, every row of it,
  // where the target's table holds what it was made over (`placed` then skips the other rows);
  // else the row, the table's start published for the jobs where it has no row yet.
  static void AddRecipient(PSTMessageDraft& draft, bool& placed, const std::shared_ptr<cvpst::message>& target,
                           const RecipientRow& row) {
    if (placed) return;
    if (draft.recipients) {
      const std::unique_ptr<PSTTableImage> image = std::move(draft.recipients);
      placed = target->take_recipient_image(*image->start, image->bytes);
      Count(placed ? Counts().tablesTaken : Counts().tablesRefused);
      if (placed) return;
    }
    const std::shared_ptr<cvpst::table_impl>& table = target->get_recipient_table();
    if (table->size() == 0)
      PublishTableStart(TableKind::kRecipients, target->get_node().get_impl()->get_db()->get_external_block_max(),
                        table->image_bytes());
    AddRecipientRow(*table, row);
  }

  // The ids a draft's attachments take where its attachment table was made ahead: reserved at the
  // first, in the order their creation would take them; whether the table took the image.
  // A write that stops before its last attachment gives back the ids it did not take, so the file's
  // counter moves as adding the attachments one by one moves it, image or none (the next messages'
  // ids then never depend on which job made what).
  struct AttachmentIds {
    AttachmentIds() = default;
    AttachmentIds(const AttachmentIds&) = delete;
    AttachmentIds& operator=(const AttachmentIds&) = delete;
    ~AttachmentIds() {
      if (holder) cvpst::give_back_attachment_ids(*holder, ids, next);
    }
    bool started = false;
    bool rowsMade = false;
    std::vector<cvpst::node_id> ids;
    size_t next = 0;
    cvpst::message* holder = nullptr;  // the message the ids were reserved in, alive as long as this
  };

  // The node id of the draft's next attachment (0: the file's next, as ever). At the first, the
  // draft's attachment table made ahead, with ids reserved for its rows, where the target takes
  // it; where the draft has none, the table's start published for the jobs.
  static unsigned int NextAttachmentId(PSTMessageDraft& draft, AttachmentIds& state,
                                       const std::shared_ptr<cvpst::message>& target) {
    if (!state.started) {
      state.started = true;
      if (draft.attachmentTable) {
        const std::unique_ptr<PSTTableImage> image = std::move(draft.attachmentTable);
        size_t count = 0;
        for (const draft::Step& step : draft.steps) count += std::holds_alternative<draft::Attachment>(step) ? 1 : 0;
        state.ids = cvpst::reserve_attachment_ids(*target, count);
        state.holder = target.get();
        state.rowsMade = target->take_attachment_image(*image->start, image->bytes,
                                                       std::vector<unsigned int>(state.ids.begin(), state.ids.end()));
        Count(state.rowsMade ? Counts().tablesTaken : Counts().tablesRefused);
      } else if (!target->opened_attachment_table() &&
                 !cvpst::find_subnode(*target->get_node().get_impl(), cvpst::nid_attachment_table)) {
        // The first attachment creates the table from the template: that start, for the jobs.
        target->ensure_attachment_table();
        PublishTableStart(TableKind::kAttachments, target->get_node().get_impl()->get_db()->get_external_block_max(),
                          target->get_attachment_table()->image_bytes());
      }
    }
    return state.next < state.ids.size() ? state.ids[state.next++] : 0;
  }

  unsigned short Resolve(const cvpst::named_prop& prop) {
    const unsigned short id = OpenMap().get_or_add_named_prop(prop, true);
    resolved_.emplace_back(prop, id);
    return id;
  }

  cvpst::pst* file_;
  cvpst::name_id_map* map_ = nullptr;
  std::vector<std::pair<cvpst::named_prop, unsigned short>> resolved_;
};

}  // namespace

uint64_t PSTMessageDraft::Bytes() const {
  uint64_t n = sizeof(*this) + steps.size() * sizeof(draft::Step) + errors.size();
  if (image)
    n += sizeof(*image) + image->bytes.size() + image->ids.size() * 2 + image->deferred.size() / 8 + image->flags.size() * 8;
  if (image)
    for (const std::unique_ptr<AttachmentImage>& a : image->attachments) n += 8 + (a ? sizeof(*a) + a->bytes.size() : 0);
  if (recipients) n += sizeof(*recipients) + recipients->bytes.size();
  if (attachmentTable) n += sizeof(*attachmentTable) + attachmentTable->bytes.size();
  for (const draft::Step& step : steps) {
    if (const auto* p = std::get_if<draft::Property>(&step)) n += ValueBytes(p->value);
    else if (const auto* v = std::get_if<draft::NamedProperty>(&step)) n += ValueBytes(v->value);
    else if (const auto* a = std::get_if<draft::Attachment>(&step)) n += a->request.data.size() + a->pages.size;
    else if (const auto* e = std::get_if<draft::EmbeddedMessage>(&step)) n += e->message ? e->message->Bytes() : 0;
    else if (const auto* r = std::get_if<RecipientRow>(&step))
      n += r->displayName.size() + r->address.size() + r->addressType.size() + r->entryId.size();
  }
  return n;
}

ConvertResult WritePSTMessageDraft(PSTMessageDraft&& draft, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target) {
  if (!draft.errors.empty()) WriteErrorText(draft.errors);
  DraftWriter writer(file);
  const ConvertResult result = writer.Write(draft, target);
  // Names this message added reach the file with the map's node.
  if (cvpst::name_id_map* map = writer.Map()) map->save_if_changed();
  PublishNames(writer.Resolved());
  return result;
}

namespace {

// A table of `kind` made ahead over the start the writer published, its rows added by `fill`;
// null where there is no start yet, no row, or the rows do not fit its heap.
template <class Fill>
std::unique_ptr<PSTTableImage> MakeTableImage(TableKind kind, Fill fill) {
  const std::shared_ptr<const TableStart> start = TableStartNow(kind);
  if (!start) return nullptr;
  auto image = std::make_unique<PSTTableImage>();
  try {
    const std::shared_ptr<cvpst::table_impl> table =
        cvpst::open_detached_table(cvpst::heap_impl::detached(start->pageSize, cvpst::heap_sig_tc, start->bytes));
    fill(*table);
    image->bytes = table->image_bytes();
  } catch (const cvpst::detached_refusal&) {
    return nullptr;  // nothing lost: the writer adds the rows one by one (a table too large for its heap)
  } catch (const std::exception&) {
    return nullptr;  // nothing lost: the writer adds the rows one by one, meets the same fault and reports it
  }
  if (image->bytes.empty()) return nullptr;
  image->start = std::shared_ptr<const std::vector<unsigned char>>(start, &start->bytes);
  Count(Counts().tablesMade);
  return image;
}

// The draft's recipient table made ahead (draft.recipients), and those of the messages attached in
// it: the rows AddRecipientRow adds, in a table over the start the writer published.
void MakeRecipientTableImages(PSTMessageDraft& draft) {
  bool rows = false;
  for (draft::Step& step : draft.steps) {
    if (auto* e = std::get_if<draft::EmbeddedMessage>(&step); e && e->message) MakeRecipientTableImages(*e->message);
    rows = rows || std::holds_alternative<RecipientRow>(step);
  }
  if (!rows) return;
  draft.recipients = MakeTableImage(TableKind::kRecipients, [&](cvpst::table_impl& table) {
    for (const draft::Step& step : draft.steps)
      if (const auto* r = std::get_if<RecipientRow>(&step)) AddRecipientRow(table, *r);
  });
}

// The draft's attachment table made ahead (draft.attachmentTable), and those of the messages
// attached in it: the rows AddAttachment adds, with stand-in ids ascending as the ids the writer
// reserves are. Not for a draft with an attached message, whose creation takes an attachment id
// between its attachments'.
void MakeAttachmentTableImages(PSTMessageDraft& draft) {
  unsigned int count = 0;
  bool embedded = false;
  for (draft::Step& step : draft.steps) {
    if (auto* e = std::get_if<draft::EmbeddedMessage>(&step)) {
      embedded = true;
      if (e->message) MakeAttachmentTableImages(*e->message);
    }
    count += std::holds_alternative<draft::Attachment>(step) ? 1 : 0;
  }
  if (count == 0 || embedded) return;
  draft.attachmentTable = MakeTableImage(TableKind::kAttachments, [&](cvpst::table_impl& table) {
    unsigned int k = 0;
    for (const draft::Step& step : draft.steps)
      if (const auto* a = std::get_if<draft::Attachment>(&step))
        AddAttachmentRow(table, cvpst::make_nid(cvpst::nid_type_attachment, ++k), a->request, &a->pages);
  });
}

// Whether making the draft, or one of the messages attached to it, stopped: the writer writes it
// step by step up to the stop and throws there.
bool Stopped(const PSTMessageDraft& draft) {
  if (draft.failure) return true;
  for (const draft::Step& step : draft.steps)
    if (const auto* e = std::get_if<draft::EmbeddedMessage>(&step); e && e->message && Stopped(*e->message)) return true;
  return false;
}

// The draft's image over `start`, and those of the messages attached to it (each its own, taken
// or refused on its own), where the writer would make them from what is known here.
void MakeImage(PSTMessageDraft& draft, const std::shared_ptr<const cvpst::new_message_image>& start,
               const NameIds& names) {
  auto image = std::make_unique<PSTDraftImage>();
  image->ids.assign(draft.steps.size(), 0);
  image->deferred.assign(draft.steps.size(), false);
  image->flags.assign(draft.steps.size(), 0);
  image->attachments.resize(draft.steps.size());
  auto idOf = [&](const cvpst::named_prop& name) -> unsigned short {
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
  };
  try {
    cvpst::property_bag bag(cvpst::heap_impl::detached(cvpst::paged_bytes::page_size, cvpst::heap_sig_pc, start->after));
    auto write = [&](size_t i, cvpst::prop_tag tag, const cvpst::prop_value& value) {
      const unsigned int before = bag.deferred_subnodes();
      cvpst::write_message_prop(bag, nullptr, 0, tag, value);
      image->deferred[i] = bag.deferred_subnodes() != before;
      for (int k = 0; k < 3; ++k)
        if (cvpst::tag_id(tag) == kStartValues[k]) image->wrote[k] = true;
    };
    // What cvpst::create_attachment and create_embedded_message write into the message.
    auto attached = [&](size_t i) {
      const long long flags =
          bag.prop_exists(cvpst::pr_message_flags) ? bag.get_value_4(cvpst::pr_message_flags) : 0;
      write(i, cvpst::pr_hasattach, 1LL);
      write(i, cvpst::pr_message_flags, flags | cvpst::msgflag_hasattach);
      image->flags[i] = flags | cvpst::msgflag_hasattach;
    };
    for (size_t i = 0; i < draft.steps.size(); ++i) {
      draft::Step& step = draft.steps[i];
      if (const auto* p = std::get_if<draft::Property>(&step)) {
        write(i, p->tag, p->value);
      } else if (const auto* n = std::get_if<draft::NamedProperty>(&step)) {
        // A name the writer has not given an id yet: its id, and so the tree's order, is the writer's to fix.
        if ((image->ids[i] = idOf(n->name)) == 0) return;
        write(i, cvpst::make_prop_tag(image->ids[i], n->type), n->value);
      } else if (const auto* name = std::get_if<draft::Name>(&step)) {
        if ((image->ids[i] = idOf(name->name)) == 0) return;
      } else if (const auto* a = std::get_if<draft::Attachment>(&step)) {
        attached(i);
        try {
          image->attachments[i] = std::make_unique<AttachmentImage>(
              MakeAttachmentImage(a->request, &a->pages, cvpst::paged_bytes::page_size));
        } catch (const std::exception&) {
          // nothing lost: this attachment's own properties are written step by step, and any
          // fault met there is reported
        }
      } else if (auto* e = std::get_if<draft::EmbeddedMessage>(&step)) {
        attached(i);
        // The attached message's own context, over the same start (a new message of the class):
        // the writer places it into the node it creates, or writes that message step by step.
        if (e->message) MakeImage(*e->message, start, names);
      }
    }
    image->bytes = bag.get_heap()->held_data();
  } catch (const cvpst::detached_refusal&) {
    return;  // nothing lost: the writer makes this property context step by step
  } catch (const std::exception&) {
    return;  // nothing lost: the writer makes it step by step, meets the same fault and reports it
  }
  image->start = start;
  draft.image = std::move(image);
  Count(Counts().made);
}

}  // namespace

void MakePSTDraftImage(PSTMessageDraft& draft) {
  MakeRecipientTableImages(draft);
  MakeAttachmentTableImages(draft);
  if (!draft.named || Stopped(draft)) return;
  std::shared_ptr<const cvpst::new_message_image> start =
      cvpst::find_new_message_image(cvpst::paged_bytes::page_size, kMailClass);
  if (!start) return;
  MakeImage(draft, start, *KnownNamesNow());
}

PSTDraftImageTally PSTDraftImageCounts() {
  ImageCounts& counts = Counts();
  return {counts.made.load(),       counts.taken.load(),       counts.refused.load(),
          counts.tablesMade.load(), counts.tablesTaken.load(), counts.tablesRefused.load()};
}

}  // namespace CorvaneMIMEEngineCommon
