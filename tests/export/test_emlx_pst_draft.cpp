// An .emlx item converted ahead into a PST draft: the draft is written once in place of the
// conversion, with the same result; only PST output has a draft made ahead.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/database.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

const std::string kMessage =
    "From: Ann <ann@x.org>\nTo: Bo <bo@x.org>\nSubject: ahead\nDate: not a date\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\nContent-Type: text/plain\n\nthe body\n"
    "--m\nContent-Type: application/octet-stream; name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\nAAECAwQ=\n--m--\n";

std::string Emlx(const std::string& message) {
  return std::to_string(message.size()) + "\n" + message +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>flags</key>"
         "<integer>0</integer></dict></plist>\n";
}

std::wstring Subject(const std::shared_ptr<cvpst::message>& m) {
  return cvpst::read_prop<std::wstring>(m->get_property_bag(), cvpst::pr_subject);
}

TEST(EmlxPSTDraft, ADraftIsWrittenOnceThenTheItemIsConvertedInPlace) {
  cvtest::TempDir dir;
  const fs::path emlx = dir.path() / "1.emlx";
  cvtest::WriteFileBytes(emlx, Emlx(kMessage));
  const fs::path path = dir.path() / "out.pst";
  ASSERT_TRUE(CreatePSTFromTemplate(path.string()));
  cvpst::shared_db_ptr db = cvpst::open_database(path.string(), false);
  auto file = std::make_shared<cvpst::pst>(db);
  auto folder = cvpst::create_folder(cvpst::open_root_folder(db)->open_sub_folder(L"Top of Personal Folders"),
                                     L"Imported", L"IPF.Note");

  EMLXEmailAsset item(emlx.string());
  std::string drafting;
  {
    cvtest::CapturedErrors errors;
    EXPECT_GT(item.PrepareAhead(MailForm::kPST), std::string("the body").size());
    drafting = errors.Text();
  }
  EXPECT_EQ(drafting, "") << "the draft's error lines wait for its writing";

  struct Step {
    const char* what;
    bool pst;  // CopyToPST, else a MIME write
  } steps[] = {{"the draft", true}, {"converted in place", true}, {"a MIME write", false}, {"converted again", true}};
  std::string firstErrors;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    cvtest::CapturedErrors errors;
    if (step.pst) {
      auto m = cvpst::create_message(folder, L"IPM.Note");
      EXPECT_TRUE(item.CopyToPST(file, m));
      EXPECT_EQ(Subject(m), L"ahead");
      EXPECT_EQ(m->get_attachment_rows(), 1u);
      EXPECT_EQ(m->get_recipient_table()->size(), 1u);
      if (firstErrors.empty()) firstErrors = errors.Text();
      EXPECT_EQ(errors.Text(), firstErrors) << "the same lines from the draft as in place";
    } else {
      auto bytes = std::make_shared<std::vector<unsigned char>>();
      EXPECT_TRUE(item.WriteMIME(MakeMemoryStream(bytes)));
    }
  }
  EXPECT_NE(firstErrors.find("Invalid date format : not a date"), std::string::npos) << firstErrors;
}

// The other outputs write the file's bytes or the parsed message, which reading made already:
// a draft for them would be work and memory for nothing.
TEST(EmlxPSTDraft, NoOtherFormIsPreparedAhead) {
  cvtest::TempDir dir;
  const fs::path emlx = dir.path() / "1.emlx";
  cvtest::WriteFileBytes(emlx, Emlx(kMessage));
  for (MailForm form : {MailForm::kNone, MailForm::kMIME, MailForm::kMBOX}) {
    SCOPED_TRACE(static_cast<int>(form));
    EMLXEmailAsset item(emlx.string());
    EXPECT_EQ(item.PrepareAhead(form), 0u);
  }
}

}  // namespace
