// An .emlx item converted ahead into a PST draft: the draft is written once in place of the
// conversion, with the same result; only PST output has a draft made ahead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "CancelAtCall.h"
#include "TestSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "convert/MimeHeaderBounds.h"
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

// A new PST with the folder "Imported" that the items are written into.
struct ImportTarget {
  std::shared_ptr<cvpst::pst> file;
  std::shared_ptr<cvpst::folder> folder;

  bool Open(const fs::path& path) {
    if (!CreatePSTFromTemplate(path.string())) return false;
    cvpst::shared_db_ptr db = cvpst::open_database(path.string(), false);
    file = std::make_shared<cvpst::pst>(db);
    folder = cvpst::create_folder(cvpst::open_root_folder(db)->open_sub_folder(L"Top of Personal Folders"),
                                  L"Imported", L"IPF.Note");
    return true;
  }
};

TEST(EmlxPSTDraft, ADraftIsWrittenOnceThenTheItemIsConvertedInPlace) {
  cvtest::TempDir dir;
  const fs::path emlx = dir.path() / "1.emlx";
  cvtest::WriteFileBytes(emlx, Emlx(kMessage));
  ImportTarget target;
  ASSERT_TRUE(target.Open(dir.path() / "out.pst"));
  auto& file = target.file;
  auto& folder = target.folder;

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

size_t Count(const std::wstring& text, const std::wstring& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Once its draft is made the item lets its parsed message go (freed on the worker that made
// it); whatever is asked of it after reads it again, with the same result as an item that
// kept it, and a header warning is still given once.
TEST(EmlxPSTDraft, AfterTheDraftTheItemWritesAsOneThatKeptItsMessage) {
  struct Case {
    const char* what;
    std::string message;
    size_t lenientWarnings;
    bool dated = false;  // else its entries have the time they were made on the separator line
  } cases[] = {
      {"well formed", kMessage, 0},
      {"lenient header", "From: Ann <ann@x.org>\nSubject: s\nnot a field\n\nthe body\n", 1},
      {"CR line ends", "From: Ann <ann@x.org>\rSubject: s\r\rthe body\rFrom here\r", 1},
      // An entry synthesizes a Received line from the date, a "From " line is quoted.
      {"Received-SPF first", "Received-SPF: pass\nReceived: by x\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n"
                             "From: Ann <ann@x.org>\nSubject: s\n\nthe body\nFrom here\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The time on an undated message's separator line may be the next second for the next entry.
    auto undated = [&c](std::string entry) {
      if (!c.dated && entry.rfind("From - ", 0) == 0) entry.erase(0, entry.find('\n'));
      return entry;
    };
    cvtest::TempDir dir;
    const fs::path emlx = dir.path() / "1.emlx";
    cvtest::WriteFileBytes(emlx, Emlx(c.message));
    ImportTarget target;
    ASSERT_TRUE(target.Open(dir.path() / "out.pst"));
    auto& file = target.file;
    auto& folder = target.folder;

    EMLXEmailAsset kept(emlx.string());
    EMLXEmailAsset drafted(emlx.string());
    {
      cvtest::CapturedErrors errors;
      EXPECT_GT(drafted.PrepareAhead(MailForm::kPST), 0u);
    }
    std::wstring subjects[2];
    for (int i = 0; i < 2; ++i) {
      cvtest::CapturedErrors errors;
      auto m = cvpst::create_message(folder, L"IPM.Note");
      EXPECT_TRUE(drafted.CopyToPST(file, m)) << i;  // the draft, then converted in place
      subjects[i] = Subject(m);
    }
    EXPECT_EQ(subjects[0], subjects[1]);
    ASSERT_NE(drafted.GetMessage(), nullptr);
    for (EMLXEmailAsset* item : {&kept, &drafted}) {
      SCOPED_TRACE(item == &kept ? "kept" : "drafted");
      auto bytes = std::make_shared<std::vector<unsigned char>>();
      EXPECT_TRUE(item->WriteMIME(MakeMemoryStream(bytes)));
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.message);
    }
    std::ostringstream keptEntry, draftedEntry;
    EMLXEmailAsset mboxAfterDraft(emlx.string());
    {
      cvtest::CapturedErrors errors;
      mboxAfterDraft.PrepareAhead(MailForm::kPST);
    }
    EXPECT_TRUE(kept.WriteMBOXEntry(keptEntry));
    EXPECT_TRUE(mboxAfterDraft.WriteMBOXEntry(draftedEntry)) << "an entry straight after the draft";
    EXPECT_EQ(undated(draftedEntry.str()), undated(keptEntry.str()));
    EXPECT_EQ(Count(drafted.GetPreviewText(), kLenientHeaderWarning), c.lenientWarnings);

    // Read for MIME (the header alone) and prepared for it: the parsed header is let go too.
    EMLXEmailAsset mime(emlx.string(), std::string(), MailForm::kMIME);
    EXPECT_EQ(mime.PrepareAhead(MailForm::kMIME), 0u);
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    EXPECT_TRUE(mime.WriteMIME(MakeMemoryStream(bytes)));
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.message);
    std::ostringstream mimeEntry;
    EXPECT_TRUE(mime.WriteMBOXEntry(mimeEntry));
    EXPECT_EQ(undated(mimeEntry.str()), undated(keptEntry.str()));
    {
      cvtest::CapturedErrors errors;
      auto m = cvpst::create_message(folder, L"IPM.Note");
      EXPECT_TRUE(mime.CopyToPST(file, m));
      EXPECT_EQ(Subject(m), subjects[0]);
    }
    EXPECT_EQ(Count(mime.GetPreviewText(), kLenientHeaderWarning), c.lenientWarnings) << "read whole, warned";

    // Read for mbox and prepared for it: the entry's date and Received line are made ahead and
    // the parsed header is let go; the entry and whatever is asked after are as before.
    // The whole entry is made ahead too: the writer only appends it.
    EMLXEmailAsset mbox(emlx.string(), std::string(), MailForm::kMBOX);
    const uint64_t ahead = mbox.PrepareAhead(MailForm::kMBOX);
    EXPECT_TRUE(ahead == 0 || ahead >= keptEntry.str().size()) << ahead;
    for (int i = 0; i < 2; ++i) {
      std::ostringstream entry;
      EXPECT_TRUE(mbox.WriteMBOXEntry(entry)) << i;
      EXPECT_EQ(undated(entry.str()), undated(keptEntry.str())) << i;
    }
    if (c.dated) {
      EXPECT_NE(keptEntry.str().find("\nReceived: (Synthesized by"), std::string::npos) << keptEntry.str();
    }
    bytes->clear();
    EXPECT_TRUE(mbox.WriteMIME(MakeMemoryStream(bytes)));
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.message);
    {
      cvtest::CapturedErrors errors;
      auto m = cvpst::create_message(folder, L"IPM.Note");
      EXPECT_TRUE(mbox.CopyToPST(file, m));
      EXPECT_EQ(Subject(m), subjects[0]);
    }
    EXPECT_EQ(Count(mbox.GetPreviewText(), kLenientHeaderWarning), c.lenientWarnings) << "read whole, warned";
  }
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

// A stop reaches the draft being made on a worker at its next attached message: the item is
// not written (RunCanceled where it is written), and a stop before the preparing prepares
// nothing. Counted in looks at the run's cancel, never in time.
TEST(EmlxPSTDraft, AStopReachesTheDraftInProgress) {
  using cvtest::CancelAtCall;
  std::string nested = "From: deep@x.org\nSubject: bottom\n\nbottom\n";
  for (int i = 0; i < 3; ++i) nested = "From: a@x.org\nSubject: level\nContent-Type: message/rfc822\n\n" + nested;
  cvtest::TempDir dir;
  const fs::path emlx = dir.path() / "1.emlx";
  cvtest::WriteFileBytes(emlx, Emlx(nested));
  ImportTarget target;
  ASSERT_TRUE(target.Open(dir.path() / "out.pst"));
  struct Case {
    int at;        // the look from which the run is stopped
    bool drafted;  // a draft was made (a stop before the preparing makes none)
    bool written;
  } cases[] = {{1, false, true}, {2, true, false}, {4, true, false}, {5, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    auto cancel = std::make_shared<CancelAtCall>(c.at);
    EMLXEmailAsset item(emlx.string());
    cvtest::CapturedErrors errors;
    EXPECT_EQ(item.PrepareAhead(MailForm::kPST, cancel) > 0, c.drafted);
    // One look before the preparing, one per attached message reached.
    EXPECT_EQ(cancel->asked, c.drafted ? std::min(c.at, 4) : 1);
    auto m = cvpst::create_message(target.folder, L"IPM.Note");
    if (c.written) {
      EXPECT_TRUE(item.CopyToPST(target.file, m));
    } else {
      EXPECT_THROW(item.CopyToPST(target.file, m), RunCanceled);
    }
  }
}

// For EML output a worker writes the message's file ahead, without a name, as WriteMIME would
// write it; handed over once. One never handed over leaves nothing in the folder.
TEST(EmlxAhead, TheMIMEFileIsMadeAheadAsWriteMIMEWritesIt) {
  cvtest::TempDir dir;
  const fs::path emlx = dir.path() / "1.emlx";
  cvtest::WriteFileBytes(emlx, Emlx(kMessage));
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  {
    EMLXEmailAsset dropped(emlx.string(), std::string(), MailForm::kMIME);
    dropped.PrepareAhead(MailForm::kMIME);
    EXPECT_TRUE(dropped.PrepareMIMEFile(out.string()));
  }
  EXPECT_TRUE(fs::is_empty(out)) << "an item never written leaves no file";

  EMLXEmailAsset item(emlx.string(), std::string(), MailForm::kMIME);
  item.PrepareAhead(MailForm::kMIME);
  ASSERT_TRUE(item.PrepareMIMEFile(out.string()));
  EXPECT_FALSE(item.PrepareMIMEFile(out.string())) << "made once";
  int fd = -1;
  std::string hidden;
  ASSERT_TRUE(item.TakeMIMEFile(fd, hidden));
  EXPECT_FALSE(item.TakeMIMEFile(fd, hidden)) << "handed over once";
  std::string made;
  char chunk[4096];
  for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(made.size()))) > 0;) made.append(chunk, n);
  ::close(fd);
  if (!hidden.empty()) ::unlink(hidden.c_str());
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  EXPECT_TRUE(item.WriteMIME(MakeMemoryStream(bytes)));
  EXPECT_EQ(made, std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(made, kMessage);
}

}  // namespace
