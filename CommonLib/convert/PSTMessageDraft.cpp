#include "convert/PSTMessageDraft.h"

#include <stdexcept>

#include "convert/GMimeToPSTMessageConverter.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/LargeBlocks.h"
#include "pst/messaging/messaging.h"

namespace CorvaneMIMEEngineCommon {

namespace {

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

  ConvertResult Write(PSTMessageDraft& draft, const std::shared_ptr<cvpst::message>& target) {
    ConvertResult result = draft.result;
    for (draft::Step& step : draft.steps) {
      if (auto* p = std::get_if<draft::Property>(&step)) {
        target->write_prop(p->tag, std::move(p->value));
      } else if (auto* n = std::get_if<draft::NamedProperty>(&step)) {
        const cvpst::prop_tag tag = cvpst::make_prop_tag(Resolve(n->name), n->type);
        target->write_prop(tag, std::move(n->value));
      } else if (auto* name = std::get_if<draft::Name>(&step)) {
        Resolve(name->name);
      } else if (auto* r = std::get_if<RecipientRow>(&step)) {
        AddRecipientRow(target, *r);
      } else if (auto* a = std::get_if<draft::Attachment>(&step)) {
        AddAttachment(target, a->request, &a->pages);
        // Large data goes at once (its memory is mapped, no other thread's heap to lock);
        // the rest is freed by the draft's owner.
        if (a->request.data.size() >= kLargeBlockBytes) std::vector<unsigned char>().swap(a->request.data);
      } else if (auto* e = std::get_if<draft::EmbeddedMessage>(&step)) {
        std::shared_ptr<cvpst::message> embedded;
        try {
          embedded = cvpst::create_embedded_message(target, L"IPM.Note");
        } catch (const std::length_error& error) {
          ErrorPrintf("ERROR: MIME : an attached message is not converted: %s\n", error.what());
          result = ConvertResult::kWithProblems;
          continue;
        }
        if (Write(*e->message, embedded) != ConvertResult::kOK) result = ConvertResult::kWithProblems;
        cvpst::save_message(*embedded);
        // After the message's own save, which writes the attachment node as the message last saw it.
        LabelEmbeddedAttachment(target, e->subject);
      }
    }
    if (draft.failure) std::rethrow_exception(draft.failure);
    return result;
  }

  // The file's map once a name was resolved through it, else null.
  cvpst::name_id_map* Map() const { return map_; }

 private:
  unsigned short Resolve(const cvpst::named_prop& prop) {
    if (!map_) map_ = &file_->get_name_id_map();
    return map_->get_or_add_named_prop(prop, true);
  }

  cvpst::pst* file_;
  cvpst::name_id_map* map_ = nullptr;
};

}  // namespace

uint64_t PSTMessageDraft::Bytes() const {
  uint64_t n = sizeof(*this) + steps.size() * sizeof(draft::Step) + errors.size();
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
  return result;
}

}  // namespace CorvaneMIMEEngineCommon
