#pragma once
// A PST made from the blank template with one folder, and MIME text converted into it.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "convert/GMimeToPSTMessageConverter.h"
#include "core/io/GObjectPtr.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/database.h"

namespace mimetest {

// The parsed message of MIME text; null when GMime builds none.
inline std::shared_ptr<GMimeMessage> ParseMIME(const std::string& text) {
  using CorvaneMIMEEngineCommon::GObjectPtr;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return CorvaneMIMEEngineCommon::ShareGObject(
      g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
}

class PSTTarget {
 public:
  PSTTarget() : path_(dir_ / "out.pst") {
    if (!CorvaneMIMEEngineCommon::CreatePSTFromTemplate(path_.string())) throw std::runtime_error("blank PST");
    db_ = cvpst::open_database(path_.string(), false);
    file_ = std::make_unique<cvpst::pst>(db_);
    folder_ = cvpst::create_folder(cvpst::open_root_folder(db_)->open_sub_folder(L"Top of Personal Folders"),
                                   L"Imported", L"IPF.Note");
  }

  std::shared_ptr<cvpst::message> NewMessage() { return cvpst::create_message(folder_, L"IPM.Note"); }

  // Converts the text into a new message, saves it; the converter's result in *result.
  std::shared_ptr<cvpst::message> Convert(const std::string& mime, CorvaneMIMEEngineCommon::ConvertResult* result = nullptr) {
    std::shared_ptr<GMimeMessage> parsed = ParseMIME(mime);
    auto m = NewMessage();
    CorvaneMIMEEngineCommon::GMimeToPSTMessageConverter converter(file_.get());
    const CorvaneMIMEEngineCommon::ConvertResult r = converter.Convert(parsed.get(), m);
    if (result) *result = r;
    cvpst::save_message(*m);
    return m;
  }

  // Commits and reopens the file read-only; the message of that contents row.
  std::shared_ptr<cvpst::message> Reopen(unsigned long long row) {
    file_->get_name_id_map().save();
    db_->commit(true);
    reread_ = cvpst::open_database(path_.string(), true);
    auto folder = cvpst::open_root_folder(reread_)->open_sub_folder(L"Top of Personal Folders")->open_sub_folder(L"Imported");
    return folder->message_from_row(row);
  }

  // The tag of a named property of the file (its id in the high 16 bits).
  cvpst::prop_tag NamedTag(const cvpst::guid& g, unsigned int lid, unsigned short type) {
    return static_cast<cvpst::prop_tag>(file_->get_name_id_map().lookup_named_prop_by_id(g, lid)) << 16 | type;
  }
  cvpst::prop_tag NamedTag(const cvpst::guid& g, const std::wstring& name, unsigned short type) {
    return static_cast<cvpst::prop_tag>(file_->get_name_id_map().lookup_named_prop_by_name(g, name)) << 16 | type;
  }

  cvpst::pst& file() { return *file_; }
  const std::shared_ptr<cvpst::folder>& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  cvtest::TempDir dir_;
  std::filesystem::path path_;
  cvpst::shared_db_ptr db_;
  cvpst::shared_db_ptr reread_;
  std::unique_ptr<cvpst::pst> file_;
  std::shared_ptr<cvpst::folder> folder_;
};

inline std::wstring Text(const cvpst::const_property_object& o, cvpst::prop_tag tag) {
  return o.prop_exists(tag) ? cvpst::read_prop<std::wstring>(o, tag) : std::wstring(L"<absent>");
}

inline std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

}  // namespace mimetest
