// Drafts of PST messages made ahead, on another thread, and written later: the same file as
// converting in place, error lines written where the draft is written, and what stopped a
// draft thrown there after the steps before it.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CancelAtCall.h"
#include "MimeToPSTSupport.h"
#include "convert/PSTMessageDraft.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/ItemCancel.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
using namespace mimetest;

namespace {

// The two files hold the same properties, rows and bytes, but for the values taken from the
// clock and the random source.
void ExpectSameFile(const PSTTarget& a, const PSTTarget& b) {
  const std::string compare = (cvtest::SourceDir() / "tests/e2e/pst_masked_compare.py").string();
  const std::string dev = (cvtest::BinaryDir() / "tools" / "corvane-dev").string();
  const cvtest::CommandResult compared =
      cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(compare) + " --dev " + cvtest::ShellQuote(dev) + " " +
                         cvtest::ShellQuote(a.path().string()) + " " + cvtest::ShellQuote(b.path().string()));
  EXPECT_EQ(compared.exitCode, 0) << compared.output;
}

// The texts' drafts and their images, made on another thread as a job makes them.
std::vector<PSTMessageDraft> DraftsMadeAhead(const std::vector<std::string>& texts) {
  std::vector<PSTMessageDraft> drafts;
  std::thread worker([&] {
    for (const std::string& text : texts) {
      drafts.push_back(GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true));
      MakePSTDraftImage(drafts.back());
    }
  });
  worker.join();
  return drafts;
}

std::string Nested(int levels) {
  std::string m = "From: deep@x.org\nSubject: level " + std::to_string(levels) + "\n\nbottom\n";
  for (int i = levels - 1; i >= 0; --i)
    m = "From: a@x.org\nSubject: level " + std::to_string(i) + "\nContent-Type: message/rfc822\n\n" + m;
  return m;
}

// Numbered lines of 20 KiB or so: three blocks and a short one.
std::string LargeLines() {
  std::string lines;
  for (int i = 0; lines.size() < 3 * 8176 + 100; ++i) lines += "line " + std::to_string(i) + " of a large attached file\n";
  return lines;
}

// Messages whose conversion takes each kind of step: properties, named properties, recipient
// rows, attachments, embedded messages; and the ones that write error lines.
const std::vector<std::string>& Messages() {
  static const std::vector<std::string> messages = {
      "From: Ann <ann@x.org>\nTo: Bo <bo@x.org>, c@x.org\nCc: d@x.org\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\nContent-Type: text/plain; charset=iso-8859-1\n\nGr\xfc\xdf" "e\n",
      "From: a@x.org\nSubject: alternative\nContent-Type: multipart/alternative; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nplain\n--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n",
      "From: a@x.org\nSubject: html and a file\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
      "--m\nContent-Type: text/html\n\n<p>only <b>html</b></p>\n--m\nContent-Type: application/octet-stream; "
      "name=\"a.bin\"\nContent-Disposition: attachment; filename=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n"
      "AAECAwQ=\n--m--\n",
      "From: a@x.org\nSubject: outer\nContent-Type: multipart/mixed; boundary=\"o\"\n\n--o\nContent-Type: text/plain\n\n"
      "outer\n--o\nContent-Type: message/rfc822\n\nFrom: b@x.org\nSubject: inner\n\ninner body\n--o--\n",
      "From: a@x.org\nSubject: signed\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
      "boundary=\"s\"\n\n--s\nContent-Type: text/plain\n\nsigned text\n--s\nContent-Type: application/pkcs7-signature\n\n"
      "AAAA\n--s--\n",
      "From: a@x.org\nSubject: enveloped\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; "
      "name=smime.p7m\nContent-Transfer-Encoding: base64\n\nAAECAw==\n",
      "From: a@x.org\nDate: not a date\nSubject: bad date\n\nbody\n",
      "From: a@x.org\nSubject: lost rtf\nContent-Type: text/rtf\n\nthis is not rtf at all\n",
      // An attachment's data past one heap allocation and past one block: its pages become blocks.
      "From: a@x.org\nSubject: large file\nContent-Type: multipart/mixed; boundary=\"L\"\n\n--L\nContent-Type: text/plain\n\n"
      "body\n--L\nContent-Type: application/octet-stream; name=\"big.txt\"\n"
      "Content-Disposition: attachment; filename=\"big.txt\"\n\n" +
          LargeLines() + "--L--\n",
  };
  return messages;
}

void Commit(PSTTarget& pst) { pst.Reopen(0); }

TEST(PSTMessageDraft, DraftsMadeOnAnotherThreadWriteTheSameFileAsConvertingInPlace) {
  PSTTarget inPlace, drafted;
  std::vector<ConvertResult> inPlaceResults, draftedResults;
  std::string inPlaceErrors, draftedErrors;
  {
    cvtest::CapturedErrors errors;
    for (const std::string& text : Messages()) {
      ConvertResult result = ConvertResult::kNoMessage;
      inPlace.Convert(text, &result);
      inPlaceResults.push_back(result);
    }
    inPlaceErrors = errors.Text();
  }
  {
    cvtest::CapturedErrors errors;
    std::vector<PSTMessageDraft> drafts;
    std::thread worker([&] {
      for (const std::string& text : Messages())
        drafts.push_back(GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true));
    });
    worker.join();
    EXPECT_EQ(errors.Text(), "") << "nothing is reported before the draft is written";
    for (PSTMessageDraft& draft : drafts) {
      auto m = drafted.NewMessage();
      draftedResults.push_back(WritePSTMessageDraft(std::move(draft), &drafted.file(), m));
      cvpst::save_message(*m);
    }
    draftedErrors = errors.Text();
  }
  EXPECT_EQ(draftedResults, inPlaceResults);
  EXPECT_EQ(draftedErrors, inPlaceErrors);
  EXPECT_NE(inPlaceErrors.find("Invalid date format : not a date"), std::string::npos) << inPlaceErrors;
  EXPECT_NE(inPlaceErrors.find("kept as the attachment body.rtf"), std::string::npos) << inPlaceErrors;
  Commit(inPlace);
  Commit(drafted);
  ExpectSameFile(inPlace, drafted);
}

// Nesting beyond the file's limit stops at the limit, named once; the levels above it are kept,
// in place as from a draft made on another thread.
TEST(PSTMessageDraft, NestingBeyondTheLimitKeepsTheLevelsAboveIt) {
  const std::string text = Nested(cvpst::max_message_depth + 2);
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "drafted ahead" : "in place");
    PSTTarget pst;
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kNoMessage;
    std::shared_ptr<cvpst::message> m;
    if (ahead) {
      PSTMessageDraft draft;
      std::thread worker([&] { draft = GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true); });
      worker.join();
      m = pst.NewMessage();
      result = WritePSTMessageDraft(std::move(draft), &pst.file(), m);
    } else {
      m = pst.Convert(text, &result);
    }
    EXPECT_EQ(result, ConvertResult::kWithProblems);
    int depth = 0;
    for (auto level = m; !level->get_embedded().empty(); ++depth) level = level->get_embedded().front().msg;
    EXPECT_EQ(depth, cvpst::max_message_depth);
    const std::string lines = errors.Text();
    const std::string named = "an attached message is not converted: embedded messages nested too deep";
    ASSERT_NE(lines.find(named), std::string::npos) << lines;
    EXPECT_EQ(lines.find(named), lines.rfind(named)) << lines;
  }
}

// What stopped the making of a draft is thrown where it is written, after the steps before it;
// an embedded message that stopped is neither saved nor labelled, and nothing after it is written.
TEST(PSTMessageDraft, AFailureIsThrownAfterTheStepsBeforeIt) {
  PSTTarget pst;
  auto text = [](const std::wstring& s) {
    return cvpst::utf16le_text{cvpst::paged_bytes::from(CorvaneStringUtilities::WStringToUTF16LEBytes(s))};
  };
  struct Case {
    const char* what;
    bool nested;
  } cases[] = {{"top level", false}, {"in an embedded message", true}};
  for (const Case& c : cases) {
    PSTMessageDraft draft;
    draft.errors = "ERROR: MIME : written first\n";
    draft.steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"before")});
    PSTMessageDraft* failing = &draft;
    if (c.nested) {
      auto inner = std::make_unique<PSTMessageDraft>();
      inner->depth = 1;
      inner->steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"inner")});
      failing = inner.get();
      draft.steps.emplace_back(draft::EmbeddedMessage{std::move(inner), L"label"});
    }
    failing->failure = std::make_exception_ptr(std::runtime_error("stopped"));
    auto m = pst.NewMessage();
    cvtest::CapturedErrors errors;
    EXPECT_THROW(WritePSTMessageDraft(std::move(draft), &pst.file(), m), std::runtime_error) << c.what;
    EXPECT_EQ(errors.Text(), "ERROR: MIME : written first\n") << c.what;
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"before") << c.what;
    EXPECT_EQ(m->get_embedded().size(), c.nested ? 1u : 0u) << c.what;
    if (c.nested) {
      EXPECT_EQ(Text(m->get_embedded().front().msg->get_property_bag(), cvpst::pr_subject), L"inner");
    }
  }
}

}  // namespace

namespace {

// A draft made for another target is not written: the message is converted in place instead,
// so it still gets what that target needs (here the named properties of a file).
// Messages whose property context a job can make ahead: texts in the heap and in subnodes (a
// body past one heap allocation, in pages), many recipients, named properties, a header that
// becomes a named content type.
const std::vector<std::string>& MessagesWithoutAttachments() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> m;
    std::string to = "To: ";
    for (int i = 0; i < 40; ++i) to += (i ? ", r" : "r") + std::to_string(i) + "@x.org";
    m.push_back("From: Ann <ann@x.org>\n" + to + "\nSubject: many\n\nshort\n");
    m.push_back("From: a@x.org\nSubject: long body\nContent-Type: text/plain\n\n" + LargeLines());
    m.push_back("From: a@x.org\nSubject: long html\nContent-Type: text/html\n\n<pre>" + LargeLines() + "</pre>\n");
    m.push_back("From: a@x.org\nSubject: typed\nContent-Type: text/plain; charset=utf-8; format=flowed\n\nflowed\n");
    return m;
  }();
  return messages;
}

// Property contexts made ahead by jobs (on another thread, over the first message's image and
// the names the writer resolved) write the file that step-by-step writes give, attachments and
// all: a run of every kind of message twice, so that the second round finds every name resolved.
TEST(PSTMessageDraft, ImagesMadeAheadWriteTheSameFileAsStepByStep) {
  std::vector<std::string> texts = Messages();
  texts.insert(texts.end(), MessagesWithoutAttachments().begin(), MessagesWithoutAttachments().end());
  PSTTarget inPlace, ahead;
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  std::vector<ConvertResult> inPlaceResults, aheadResults;
  // As text: GCC 12 warns of a bound it cannot prove when sets compare byte vectors.
  std::set<std::string> searchKeys;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      ConvertResult result = ConvertResult::kNoMessage;
      inPlace.Convert(text, &result);
      inPlaceResults.push_back(result);
    }
    std::vector<PSTMessageDraft> drafts = DraftsMadeAhead(texts);
    for (PSTMessageDraft& draft : drafts) {
      auto m = ahead.NewMessage();
      aheadResults.push_back(WritePSTMessageDraft(std::move(draft), &ahead.file(), m));
      cvpst::save_message(*m);
      const std::vector<unsigned char> key = m->get_property_bag().get_value_variable(cvpst::pr_search_key);
      searchKeys.emplace(key.begin(), key.end());
    }
  }
  EXPECT_EQ(aheadResults, inPlaceResults);
  // Each message keeps the search key made for it, not the one of the message its image began as
  // (the masked compare does not look at them).
  EXPECT_EQ(searchKeys.size(), aheadResults.size());
#ifndef NDEBUG
  const PSTDraftImageTally after = PSTDraftImageCounts();
  // Every message without an attached message in the second round at least.
  const auto plain = std::count_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.find("message/rfc822") == std::string::npos; });
  EXPECT_GE(after.taken - before.taken, static_cast<uint64_t>(plain));
  EXPECT_EQ(after.made - before.made, (after.taken - before.taken) + (after.refused - before.refused));
#endif
  Commit(inPlace);
  Commit(ahead);
  ExpectSameFile(inPlace, ahead);
}

// An attachment's own property context made ahead, taken by the attachment's bag with its
// subnodes and table cells made in order, writes the file that step-by-step writes give: data
// empty, small, in pages past one heap allocation (one page and many), as flat bytes past it, a
// name long enough for a subnode of its own, every text field set.
TEST(PSTMessageDraft, AttachmentImagesWriteTheSameFileAsStepByStep) {
  auto request = [](const std::wstring& name, size_t dataSize, bool paged) {
    AttachmentRequest r = NamedAttachmentRequest(name, L"application/octet-stream", std::vector<unsigned char>(dataSize, 'd'));
    std::pair<AttachmentRequest, cvpst::paged_bytes> out{std::move(r), {}};
    if (paged) out.second = cvpst::paged_bytes::from(std::move(out.first.data));
    return out;
  };
  std::vector<std::pair<AttachmentRequest, cvpst::paged_bytes>> cases = {
      request(L"empty.bin", 0, false), request(L"small.bin", 100, false), request(L"edge.bin", 3579, false),
      request(L"paged.bin", 3580, true), request(L"pages.bin", 50000, true), request(L"flat.bin", 9000, false),
      request(std::wstring(2000, L'n'), 10, false)};
  AttachmentRequest full = NamedAttachmentRequest(L"full.txt", L"text/plain", {'t'});
  full.contentId = L"cid@x";
  full.contentLocation = L"http://x/full.txt";
  full.extension = L".txt";
  full.charset = L"utf-8";
  cases.push_back({full, {}});
  PSTTarget stepwise, ahead;
  for (auto& [req, pages] : cases) {
    AttachmentRequest r1 = req, r2 = req;
    cvpst::paged_bytes p1 = pages, p2 = pages;
    const AttachmentImage image = MakeAttachmentImage(r2, &p2, cvpst::paged_bytes::page_size);
    auto m1 = stepwise.NewMessage();
    AddAttachment(m1, r1, &p1);
    cvpst::save_message(*m1);
    auto m2 = ahead.NewMessage();
    AddAttachment(m2, r2, &p2, nullptr, &image);
    cvpst::save_message(*m2);
  }
  Commit(stepwise);
  Commit(ahead);
  ExpectSameFile(stepwise, ahead);
}

// An image whose names the target's file gave other ids (a file whose map took another name
// first) is not taken: the message is written step by step, with the file's own ids.
TEST(PSTMessageDraft, AnImageWithNamesOfOtherIdsIsWrittenStepByStep) {
  const std::string text = "From: a@x.org\nSubject: named\nContent-Type: text/plain; charset=utf-8\n\nbody\n";
  PSTTarget first, other;
  first.Convert(text);
  first.Convert(text);
  PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true);
  MakePSTDraftImage(draft);
  ASSERT_TRUE(draft.image) << "a message of a known class, all of its names resolved";
  other.file().get_name_id_map().get_or_add_named_prop(cvpst::named_prop(cvpst::psetid_common, L"first in line"), true);
  auto stepwise = other.Convert(text);
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  auto m = other.NewMessage();
  EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &other.file(), m), ConvertResult::kOK);
  cvpst::save_message(*m);
#ifndef NDEBUG
  EXPECT_EQ(PSTDraftImageCounts().refused - before.refused, 1u);
#endif
  const cvpst::prop_tag effects = other.NamedTag(cvpst::psetid_common, cvpst::lid_side_effects, cvpst::prop_type_long);
  EXPECT_NE(effects, first.NamedTag(cvpst::psetid_common, cvpst::lid_side_effects, cvpst::prop_type_long));
  EXPECT_EQ(m->get_property_bag().get_prop_list(), stepwise->get_property_bag().get_prop_list());
  EXPECT_EQ(m->get_property_bag().get_value_4(effects), 0x4000u);
  EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"named");
}

// The names the writer publishes for the jobs are those of the file it wrote last: a run that
// rolls over to a new file (here one whose map took another name first, so every name gets
// another id) refuses the image made with the last file's ids, writes that message step by step
// with its own, and takes the images made after it again: the new file is the one step-by-step
// writes give, and only one message of it went without its image.
TEST(PSTMessageDraft, ImagesAreTakenAgainInTheFileAfterARollover) {
  const std::string text = "From: a@x.org\nSubject: named\nContent-Type: text/plain; charset=utf-8\n\nbody\n";
  PSTTarget first, next, stepwise;
  first.Convert(text);
  first.Convert(text);
  const cvpst::named_prop taken_first(cvpst::psetid_common, L"first in line");
  for (PSTTarget* t : {&next, &stepwise}) t->file().get_name_id_map().get_or_add_named_prop(taken_first, true);
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  constexpr int kMessages = 3;
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true);
    MakePSTDraftImage(draft);
    ASSERT_TRUE(draft.image) << "every name it uses has an id in the file written last";
    auto m = next.NewMessage();
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &next.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
  }
#ifndef NDEBUG
  const PSTDraftImageTally after = PSTDraftImageCounts();
  EXPECT_EQ(after.refused - before.refused, 1u);
  EXPECT_EQ(after.taken - before.taken, static_cast<uint64_t>(kMessages - 1));
#endif
  EXPECT_NE(next.NamedTag(cvpst::psetid_common, cvpst::lid_side_effects, cvpst::prop_type_long),
            first.NamedTag(cvpst::psetid_common, cvpst::lid_side_effects, cvpst::prop_type_long));
  for (int i = 0; i < kMessages; ++i) stepwise.Convert(text);
  Commit(next);
  Commit(stepwise);
  ExpectSameFile(next, stepwise);
}

// Drafts with attached messages: one level, two and three, attachments inside the attached
// message (small and in pages), two side by side after a file, many recipients and named
// properties inside, attachments at every level. Their images and those of the messages they
// hold, placed into the nodes the writer creates, write the file that step-by-step writes give; in
// the second round, every name resolved, every message at every depth takes its own image.
TEST(PSTMessageDraft, ImagesOfAttachedMessagesWriteTheSameFileAsStepByStep) {
  std::string to = "To: ";
  for (int i = 0; i < 30; ++i) to += (i ? ", r" : "r") + std::to_string(i) + "@x.org";
  const std::string withFiles =
      "From: b@x.org\n" + to + "\nSubject: inner with files\nContent-Type: multipart/mixed; boundary=\"i\"\n\n"
      "--i\nContent-Type: text/html\n\n<p>inner</p>\n--i\nContent-Type: application/octet-stream; name=\"s.bin\"\n"
      "Content-Disposition: attachment; filename=\"s.bin\"\nContent-Transfer-Encoding: base64\n\nAAECAwQ=\n"
      "--i\nContent-Type: text/plain; name=\"big.txt\"\nContent-Disposition: attachment; filename=\"big.txt\"\n\n" +
      LargeLines() + "--i--\n";
  auto mixed = [](const std::string& subject, const std::string& boundary, const std::vector<std::string>& parts) {
    std::string m = "From: a@x.org\nSubject: " + subject + "\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                    "\"\n\n--" + boundary + "\nContent-Type: text/plain; charset=utf-8; format=flowed\n\nouter\n";
    for (const std::string& part : parts) m += "--" + boundary + "\n" + part;
    return m + "--" + boundary + "--\n";
  };
  const std::string file = "Content-Type: application/octet-stream; name=\"o.bin\"\n"
                           "Content-Disposition: attachment; filename=\"o.bin\"\n\nouter file\n";
  const std::string attached = "Content-Type: message/rfc822\n\n";
  const std::vector<std::string> texts = {
      mixed("one level", "o", {attached + "From: b@x.org\nSubject: inner\n\ninner body\n"}),
      Nested(2),
      Nested(3),
      mixed("files inside", "o", {attached + withFiles}),
      mixed("two side by side", "o", {file, attached + withFiles, attached + Nested(1)}),
      mixed("files at every level", "o", {file, attached + mixed("middle", "m", {file, attached + withFiles})}),
  };
  // The drafts of a message and of the messages it holds, and how many of them have an image.
  struct Tally {
    size_t drafts = 0, images = 0;
    void Add(const PSTMessageDraft& d) {
      ++drafts;
      images += d.image ? 1 : 0;
      for (const draft::Step& step : d.steps)
        if (const auto* e = std::get_if<draft::EmbeddedMessage>(&step)) Add(*e->message);
    }
  };
  PSTTarget inPlace, ahead;
  std::vector<ConvertResult> inPlaceResults, aheadResults;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& text : texts) {
      ConvertResult result = ConvertResult::kNoMessage;
      inPlace.Convert(text, &result);
      inPlaceResults.push_back(result);
    }
    std::vector<PSTMessageDraft> drafts = DraftsMadeAhead(texts);
    Tally tally;
    for (const PSTMessageDraft& draft : drafts) tally.Add(draft);
    [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
    for (PSTMessageDraft& draft : drafts) {
      auto m = ahead.NewMessage();
      aheadResults.push_back(WritePSTMessageDraft(std::move(draft), &ahead.file(), m));
      cvpst::save_message(*m);
    }
    if (round == 0) continue;
    EXPECT_EQ(tally.drafts, texts.size() + 12) << "the messages the texts hold, at every depth";
    EXPECT_EQ(tally.images, tally.drafts) << "every message at every depth has its image made ahead";
#ifndef NDEBUG
    const PSTDraftImageTally after = PSTDraftImageCounts();
    EXPECT_EQ(after.taken - before.taken, tally.drafts);
    EXPECT_EQ(after.refused - before.refused, 0u);
#endif
  }
  EXPECT_EQ(aheadResults, inPlaceResults);
  Commit(inPlace);
  Commit(ahead);
  ExpectSameFile(inPlace, ahead);
}

// A message and the message attached to it take or refuse their images each on its own: where the
// file gave a name one level uses another id than the image was made with, that level is written
// step by step with the file's id and the other takes its image; the file is the one step-by-step
// writes give, with each level's value under the file's own id.
TEST(PSTMessageDraft, AMessageAndTheMessageAttachedToItTakeOrRefuseTheirImagesEachOnItsOwn) {
  const cvpst::named_prop top(cvpst::psetid_common, L"a name of the top level");
  const cvpst::named_prop inner(cvpst::psetid_common, L"a name of the attached level");
  const cvpst::named_prop other(cvpst::psetid_common, L"a name taken first");
  auto text = [](const std::wstring& s) {
    return cvpst::utf16le_text{cvpst::paged_bytes::from(CorvaneStringUtilities::WStringToUTF16LEBytes(s))};
  };
  auto makeDraft = [&] {
    PSTMessageDraft draft;
    draft.steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"top")});
    draft.steps.emplace_back(draft::NamedProperty{top, cvpst::prop_type_long, 1LL});
    auto attached = std::make_unique<PSTMessageDraft>();
    attached->depth = 1;
    attached->steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"attached")});
    attached->steps.emplace_back(draft::NamedProperty{inner, cvpst::prop_type_long, 2LL});
    attached->steps.emplace_back(draft::Attachment{NamedAttachmentRequest(L"in.bin", L"application/octet-stream", {'i'})});
    draft.steps.emplace_back(draft::EmbeddedMessage{std::move(attached), L"attached"});
    // A step after the attached message: its contents-table cell comes after those the attached message's creation writes.
    draft.steps.emplace_back(draft::Property{cvpst::pr_importance, 2LL});
    return draft;
  };
  struct Case {
    const char* what;
    std::vector<cvpst::named_prop> taken;  // the names the target's map takes before the message
    bool topTaken;                          // the top level's image fits
  } cases[] = {{"the top level's name has another id", {other, inner}, false},
               {"the attached level's name has another id", {top, other}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSTTarget first, target, stepwise;
    // Written step by step in a file of its own: the ids the images are made with are its.
    auto m0 = first.NewMessage();
    WritePSTMessageDraft(makeDraft(), &first.file(), m0);
    cvpst::save_message(*m0);
    PSTMessageDraft draft = makeDraft();
    MakePSTDraftImage(draft);
    ASSERT_TRUE(draft.image);
    ASSERT_TRUE(std::get<draft::EmbeddedMessage>(draft.steps[2]).message->image);
    for (PSTTarget* t : {&target, &stepwise})
      for (const cvpst::named_prop& name : c.taken) t->file().get_name_id_map().get_or_add_named_prop(name, true);
    [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
    auto m = target.NewMessage();
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &target.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
#ifndef NDEBUG
    const PSTDraftImageTally after = PSTDraftImageCounts();
    EXPECT_EQ(after.taken - before.taken, 1u);
    EXPECT_EQ(after.refused - before.refused, 1u);
#endif
    const cvpst::prop_tag topTag = target.NamedTag(cvpst::psetid_common, L"a name of the top level", cvpst::prop_type_long);
    const cvpst::prop_tag innerTag =
        target.NamedTag(cvpst::psetid_common, L"a name of the attached level", cvpst::prop_type_long);
    EXPECT_EQ(topTag == first.NamedTag(cvpst::psetid_common, L"a name of the top level", cvpst::prop_type_long), c.topTaken);
    EXPECT_EQ(innerTag == first.NamedTag(cvpst::psetid_common, L"a name of the attached level", cvpst::prop_type_long),
              !c.topTaken);
    EXPECT_EQ(m->get_property_bag().get_value_4(topTag), 1u);
    ASSERT_EQ(m->get_embedded().size(), 1u);
    EXPECT_EQ(m->get_embedded().front().msg->get_property_bag().get_value_4(innerTag), 2u);
    auto s = stepwise.NewMessage();
    EXPECT_EQ(WritePSTMessageDraft(makeDraft(), &stepwise.file(), s), ConvertResult::kOK);
    cvpst::save_message(*s);
    Commit(target);
    Commit(stepwise);
    ExpectSameFile(target, stepwise);
  }
}

// A draft with an attached message written into a message nested as deep as the file allows: the
// attached message is not converted (named, the result says so) and the message does not say it
// has an attachment, from an image made ahead as step by step (the image, which wrote what the
// attachment writes into its parent, is refused there).
TEST(PSTMessageDraft, AnAttachedMessageAtTheDepthLimitLeavesNoFlagsFromAnImage) {
  auto text = [](const std::wstring& s) {
    return cvpst::utf16le_text{cvpst::paged_bytes::from(CorvaneStringUtilities::WStringToUTF16LEBytes(s))};
  };
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "image made ahead" : "step by step");
    PSTTarget pst;
    auto m = pst.NewMessage();
    for (int depth = 0; depth < cvpst::max_message_depth; ++depth) m = cvpst::create_embedded_message(m, L"IPM.Note");
    ASSERT_EQ(m->get_depth(), cvpst::max_message_depth);
    PSTMessageDraft draft;
    draft.steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"deepest")});
    auto attached = std::make_unique<PSTMessageDraft>();
    attached->steps.emplace_back(draft::Property{cvpst::pr_subject, text(L"one too deep")});
    draft.steps.emplace_back(draft::EmbeddedMessage{std::move(attached), L"one too deep"});
    if (ahead) {
      MakePSTDraftImage(draft);
      ASSERT_TRUE(draft.image);
    }
    [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
    cvtest::CapturedErrors errors;
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &pst.file(), m), ConvertResult::kWithProblems);
    EXPECT_NE(errors.Text().find("an attached message is not converted: embedded messages nested too deep"),
              std::string::npos)
        << errors.Text();
#ifndef NDEBUG
    EXPECT_EQ(PSTDraftImageCounts().refused - before.refused, ahead ? 1u : 0u);
#endif
    cvpst::property_bag& bag = m->get_property_bag();
    EXPECT_EQ(Text(bag, cvpst::pr_subject), L"deepest");
    EXPECT_FALSE(bag.prop_exists(cvpst::pr_hasattach));
    EXPECT_EQ(bag.get_value_4(cvpst::pr_message_flags) & cvpst::msgflag_hasattach, 0u);
    EXPECT_TRUE(m->get_embedded().empty());
  }
}

std::string Recipients(const char* header, int count) {
  std::string line = std::string(header) + ": ";
  for (int i = 0; i < count; ++i) line += (i ? ", R" : "R") + std::to_string(i) + " <r" + std::to_string(i) + "@x.org>";
  return line + "\n";
}

// Recipient tables made ahead by jobs (on another thread, over the start the writer published)
// and taken whole write the file that adding the rows one by one gives: one recipient, many, an
// attached message with recipients of its own; a table too large for its heap is not made ahead.
TEST(PSTMessageDraft, RecipientTablesMadeAheadWriteTheSameFileAsRowByRow) {
  const std::vector<std::string> texts = {
      "From: a@x.org\n" + Recipients("To", 1) + "Subject: one\n\nbody\n",
      "From: a@x.org\n" + Recipients("To", 30) + Recipients("Cc", 10) + "Subject: forty\n\nbody\n",
      "From: a@x.org\n" + Recipients("To", 150) + "Subject: past the heap\n\nbody\n",
      "From: a@x.org\n" + Recipients("To", 2) + "Subject: outer\nContent-Type: multipart/mixed; boundary=\"o\"\n\n"
      "--o\nContent-Type: text/plain\n\nouter\n--o\nContent-Type: message/rfc822\n\nFrom: b@x.org\n" +
          Recipients("To", 3) + "Subject: inner\n\ninner body\n--o--\n",
      "From: a@x.org\nSubject: nobody\n\nbody\n",
  };
  PSTTarget stepwise, ahead;
  // Row by row; the writer publishes the start a new message's table has.
  for (const std::string& text : texts) stepwise.Convert(text);
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  std::vector<PSTMessageDraft> drafts = DraftsMadeAhead(texts);
  EXPECT_TRUE(drafts[0].recipients && drafts[1].recipients && drafts[3].recipients);
  EXPECT_FALSE(drafts[2].recipients) << "150 rows are past the heap";
  EXPECT_FALSE(drafts[4].recipients) << "no rows";
  for (PSTMessageDraft& draft : drafts) {
    auto m = ahead.NewMessage();
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &ahead.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
  }
#ifndef NDEBUG
  const PSTDraftImageTally after = PSTDraftImageCounts();
  // Three top-level tables and the attached message's.
  EXPECT_EQ(after.tablesMade - before.tablesMade, 4u);
  EXPECT_EQ(after.tablesTaken - before.tablesTaken, 4u);
  EXPECT_EQ(after.tablesRefused - before.tablesRefused, 0u);
#endif
  Commit(stepwise);
  Commit(ahead);
  ExpectSameFile(stepwise, ahead);
}

std::string WithFiles(const std::string& subject, int files, size_t size) {
  std::string m = "From: a@x.org\nSubject: " + subject + "\nContent-Type: multipart/mixed; boundary=\"F\"\n\n"
                  "--F\nContent-Type: text/plain\n\nbody\n";
  for (int i = 0; i < files; ++i)
    m += "--F\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) + ".bin\"\n"
         "Content-Disposition: attachment; filename=\"f" + std::to_string(i) + ".bin\"\n\n" +
         std::string(size + i, 'x') + "\n";
  return m + "--F--\n";
}

// Attachment tables made ahead by jobs (their rows with stand-in ids) and taken with the ids the
// writer reserves for the attachments' nodes write the file that adding the rows one by one gives:
// one attachment, several, data in the heap and in pages, attachments inside an attached message
// (whose holder, with an attached message, is written row by row).
TEST(PSTMessageDraft, AttachmentTablesMadeAheadWriteTheSameFileAsRowByRow) {
  const std::vector<std::string> texts = {
      WithFiles("one", 1, 10),
      WithFiles("three", 3, 100),
      WithFiles("large", 2, 20000),
      "From: a@x.org\nSubject: outer\nContent-Type: multipart/mixed; boundary=\"o\"\n\n--o\nContent-Type: text/plain\n\n"
      "outer\n--o\nContent-Type: message/rfc822\n\n" + WithFiles("inner", 2, 50) + "--o--\n",
      "From: a@x.org\nSubject: none\n\nbody\n",
  };
  PSTTarget stepwise, ahead;
  for (const std::string& text : texts) stepwise.Convert(text);
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  std::vector<PSTMessageDraft> drafts = DraftsMadeAhead(texts);
  EXPECT_TRUE(drafts[0].attachmentTable && drafts[1].attachmentTable && drafts[2].attachmentTable);
  EXPECT_FALSE(drafts[3].attachmentTable) << "it holds an attached message";
  EXPECT_FALSE(drafts[4].attachmentTable) << "no attachments";
  for (PSTMessageDraft& draft : drafts) {
    auto m = ahead.NewMessage();
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &ahead.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
  }
#ifndef NDEBUG
  const PSTDraftImageTally after = PSTDraftImageCounts();
  // Three top-level attachment tables and the attached message's.
  EXPECT_EQ(after.tablesMade - before.tablesMade, 4u);
  EXPECT_EQ(after.tablesTaken - before.tablesTaken, 4u);
  EXPECT_EQ(after.tablesRefused - before.tablesRefused, 0u);
#endif
  Commit(stepwise);
  Commit(ahead);
  ExpectSameFile(stepwise, ahead);
}

// A draft whose write stops at the second of its three attachments (the writer refuses its data;
// the item fails and is taken out again) moves the file's attachment-id counter as adding them
// one by one moves it, its table made ahead or not: the next message's attachments take the
// same ids, and the files are the same.
TEST(PSTMessageDraft, AWriteStoppedAtAnAttachmentTakesTheIdsAddingThemOneByOneTakes) {
  const std::string failing = WithFiles("three", 3, 20000);
  PSTTarget stepwise, ahead;
  PSTTarget* targets[2] = {&stepwise, &ahead};
  std::vector<unsigned int> nextIds[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i ? "made ahead" : "row by row");
    PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(ParseMIME(failing).get(), 0, true);
    if (i) MakePSTDraftImage(draft);
    ASSERT_EQ(static_cast<bool>(draft.attachmentTable), i == 1);
    // The second attachment's data counted past what a value of the file can hold: the writer
    // refuses it when it makes the value's node.
    int attachments = 0;
    for (draft::Step& step : draft.steps)
      if (auto* a = std::get_if<draft::Attachment>(&step); a && ++attachments == 2) {
        ASSERT_GT(a->pages.size, 10000u);
        a->pages.size = 0x100000000ull;
      }
    ASSERT_EQ(attachments, 3);
    auto m = targets[i]->NewMessage();
    {
      cvtest::CapturedErrors errors;
      EXPECT_ANY_THROW(WritePSTMessageDraft(std::move(draft), &targets[i]->file(), m));
    }
    cvpst::delete_message(targets[i]->folder(), m);
    auto next = targets[i]->Convert(WithFiles("next", 2, 100));
    for (unsigned long long row = 0; row < next->get_attachment_rows(); ++row)
      nextIds[i].push_back(next->get_attachment_table()->get_row_id(row));
  }
  ASSERT_EQ(nextIds[0].size(), 2u);
  EXPECT_EQ(nextIds[1], nextIds[0]);
  Commit(stepwise);
  Commit(ahead);
  ExpectSameFile(stepwise, ahead);
}

// An attachment table made ahead for a target that has an attachment table already (here with
// an attachment of its own) is refused: the rows are added one by one with the ids reserved for
// them, the file adding them without an image gives.
TEST(PSTMessageDraft, AnAttachmentTableForATargetWithOneIsAddedRowByRow) {
  const std::string text = WithFiles("two", 2, 30);
  PSTTarget stepwise, ahead;
  stepwise.Convert(text);
  ahead.Convert(text);
  PSTMessageDraft drafts[2] = {GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true),
                               GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true)};
  MakePSTDraftImage(drafts[1]);
  ASSERT_TRUE(drafts[1].attachmentTable);
  [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
  PSTTarget* targets[2] = {&stepwise, &ahead};
  for (int i = 0; i < 2; ++i) {
    auto m = targets[i]->NewMessage();
    AddAttachment(m, NamedAttachmentRequest(L"own.bin", L"application/octet-stream", {1, 2, 3}));
    EXPECT_EQ(WritePSTMessageDraft(std::move(drafts[i]), &targets[i]->file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
    EXPECT_EQ(m->get_attachment_rows(), 3u);
  }
#ifndef NDEBUG
  EXPECT_EQ(PSTDraftImageCounts().tablesRefused - before.tablesRefused, 1u);
#endif
  Commit(stepwise);
  Commit(ahead);
  ExpectSameFile(stepwise, ahead);
}

// A recipient table made ahead over another start than the target's table holds (here a table
// with a row and a column of its own already) is refused: the rows are added one by one after
// what the table holds, as without the image.
TEST(PSTMessageDraft, ARecipientTableMadeOverOtherBytesIsAddedRowByRow) {
  const std::string text = "From: a@x.org\n" + Recipients("To", 3) + "Subject: s\n\nbody\n";
  PSTTarget pst;
  pst.Convert(text);
  auto own = [](const std::shared_ptr<cvpst::message>& m) {
    cvpst::table_impl& t = *m->get_recipient_table();
    t.set_cell_value(t.add_row(77), cvpst::pr_recipient_type, 1);
    t.add_column(cvpst::pr_importance);
  };
  std::shared_ptr<cvpst::message> written[2];
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "made ahead" : "row by row");
    PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true);
    if (ahead) MakePSTDraftImage(draft);
    ASSERT_EQ(static_cast<bool>(draft.recipients), ahead);
    [[maybe_unused]] const PSTDraftImageTally before = PSTDraftImageCounts();
    auto m = pst.NewMessage();
    own(m);
    EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &pst.file(), m), ConvertResult::kOK);
#ifndef NDEBUG
    EXPECT_EQ(PSTDraftImageCounts().tablesRefused - before.tablesRefused, ahead ? 1u : 0u);
#endif
    written[ahead] = m;
  }
  cvpst::table_impl& plain = *written[0]->get_recipient_table();
  cvpst::table_impl& refused = *written[1]->get_recipient_table();
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused.get_prop_list(), plain.get_prop_list());
  for (unsigned long long row = 0; row < 4; ++row) {
    EXPECT_EQ(refused.get_row_id(row), plain.get_row_id(row));
    for (cvpst::prop_tag tag : plain.get_prop_list()) {
      ASSERT_EQ(refused.prop_exists(row, tag), plain.prop_exists(row, tag)) << std::hex << tag;
      if (!plain.prop_exists(row, tag)) continue;
      const unsigned short type = cvpst::tag_type(tag);
      if (type == cvpst::prop_type_unicode || type == cvpst::prop_type_binary)
        EXPECT_EQ(refused.read_cell(row, tag), plain.read_cell(row, tag)) << std::hex << tag;
      else
        EXPECT_EQ(refused.get_cell_value(row, tag), plain.get_cell_value(row, tag)) << std::hex << tag;
    }
  }
  EXPECT_EQ(refused.read_cell(3, cvpst::pr_smtp_address), CorvaneStringUtilities::WStringToUTF16LEBytes(L"r2@x.org"));
}

TEST(PSTMessageDraft, ADraftForAnotherTargetIsConvertedAgain) {
  const std::string text = "From: a@x.org\nSubject: s\nContent-Type: text/plain\n\nbody\n";
  struct Case {
    const char* what;
    int depth;
    bool named;
    bool written;  // the draft itself was written
  } cases[] = {{"made for it", 0, true, true}, {"another depth", 1, true, false}, {"no names", 0, false, false}};
  for (const Case& c : cases) {
    PSTTarget pst;
    std::shared_ptr<GMimeMessage> parsed = ParseMIME(text);
    PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(parsed.get(), c.depth, c.named);
    // A mark that only the draft carries.
    draft.steps.emplace_back(draft::Property{cvpst::pr_importance, 2LL});
    auto m = pst.NewMessage();
    GMimeToPSTMessageConverter converter(&pst.file());
    // The message is asked for only when the draft does not fit (its holder may have let it go).
    int asked = 0;
    EXPECT_EQ(converter.ConvertFromDraft([&] { ++asked; return parsed.get(); }, std::move(draft), m), ConvertResult::kOK)
        << c.what;
    EXPECT_EQ(asked, c.written ? 0 : 1) << c.what;
    auto& bag = m->get_property_bag();
    EXPECT_EQ(bag.prop_exists(cvpst::pr_importance), c.written) << c.what;
    EXPECT_EQ(Text(bag, cvpst::pr_subject), L"s") << c.what;
    EXPECT_TRUE(bag.prop_exists(pst.NamedTag(cvpst::psetid_common, cvpst::lid_side_effects, cvpst::prop_type_long))) << c.what;
  }
}

}  // namespace

namespace {

using cvtest::CancelAtCall;

// A stop reaches a draft made on a worker at its next attached message, at any depth: the draft
// keeps RunCanceled, its write throws it after the levels above, and no look is made after it.
// Never stopped, it looks once per attached message and is written whole.
TEST(PSTMessageDraft, AStopReachesADraftInProgressAtItsNextAttachedMessage) {
  const std::string text = Nested(5);
  for (int at : {1, 3, 5, 6}) {
    SCOPED_TRACE(at);
    const bool stops = at <= 5;
    auto cancel = std::make_shared<CancelAtCall>(at);
    PSTMessageDraft draft;
    std::thread worker([&] { draft = GMimeToPSTMessageConverter::Draft(ParseMIME(text).get(), 0, true, cancel); });
    worker.join();
    EXPECT_EQ(cancel->asked, stops ? at : 5);
    PSTTarget pst;
    auto m = pst.NewMessage();
    cvtest::CapturedErrors errors;
    if (stops) {
      EXPECT_THROW(WritePSTMessageDraft(std::move(draft), &pst.file(), m), RunCanceled);
    } else {
      EXPECT_EQ(WritePSTMessageDraft(std::move(draft), &pst.file(), m), ConvertResult::kOK);
    }
    // The levels above the stop are written, no deeper.
    int depth = 0;
    for (auto level = m; !level->get_embedded().empty(); ++depth) level = level->get_embedded().front().msg;
    EXPECT_EQ(depth, stops ? at - 1 : 5);
  }
}

// The same conversion made on the writer's thread (no draft ahead: no workers, or a draft that
// does not suit the target) heeds the stop the driver names for the item's write, at the same
// looks; outside a write nothing stops it.
TEST(PSTMessageDraft, AStopReachesAConversionOnTheWritersThreadAtItsNextAttachedMessage) {
  const std::string text = Nested(5);
  struct Case {
    int at;      // the look from which the run is stopped; 0: no stop named for the write
    int depth;   // the levels written
  } cases[] = {{1, 0}, {3, 2}, {5, 4}, {6, 5}, {0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    auto cancel = std::make_shared<CancelAtCall>(c.at == 0 ? 1 : c.at);
    PSTTarget pst;
    auto m = pst.NewMessage();
    cvtest::CapturedErrors errors;
    GMimeToPSTMessageConverter converter(&pst.file());
    const auto message = ParseMIME(text);
    const auto convert = [&] {
      if (c.at == 0) return converter.Convert(message.get(), m);
      const ItemWriteCancelScope stop(cancel);
      return converter.Convert(message.get(), m);
    };
    if (c.depth < 5) {
      EXPECT_THROW(convert(), RunCanceled);
    } else {
      EXPECT_EQ(convert(), ConvertResult::kOK);
    }
    EXPECT_EQ(cancel->asked, c.at == 0 ? 0 : std::min(c.at, 5));
    EXPECT_FALSE(ItemWriteCancel()) << "the stop is named for the write only";
    int depth = 0;
    for (auto level = m; !level->get_embedded().empty(); ++depth) level = level->get_embedded().front().msg;
    EXPECT_EQ(depth, c.depth);
  }
}

}  // namespace
