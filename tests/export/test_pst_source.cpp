// A PST file as a source: the folder iterator, the items it hands out, their texts and their
// writers, over files written by the PST output store and read back read-only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <unicode/timezone.h>

#include "CancelAtCall.h"
#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "core/io/Coding.h"
#include "core/io/DataStream.h"
#include "core/text/DateTimeUtils.h"
#include "core/runtime/ReadAhead.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "pststore/PSTAssetFolder.h"
#include "pststore/PSTAssetFolderIterator.h"
#include "pststore/PSTAssetStore.h"
#include "pststore/PSTAssets.h"
#include "source/SourceOpening.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvexporttest {
namespace {

namespace fs = std::filesystem;
using cvpst::prop_tag;
using Fill = std::function<void(cvpst::pst&, cvpst::message&)>;

// An item of a kind whose copy fills its message by a function.
template <class Interface, int32_t Kind>
class Filler : public Interface {
 public:
  // The function is kept and called once for each copy, so one filler may go into several stores,
  // as the 100 mails of MailIsRenderedAhead do. Whatever the function captures by reference has to
  // live until the item has been added.
  explicit Filler(Fill fill) : fill_(std::move(fill)) {}
  std::wstring GetPreviewText() override { return L""; }
  std::wstring GetFileTitle() override { return L""; }
  int32_t GetAssetType() override { return Kind; }
  uint64_t GetSize() override { return 1; }
  void ConvertToXML() override {}
  // The store hands over the message it has made, and the fill writes properties onto it. Both
  // pointers are dereferenced unchecked, so neither may be null. Neither this method nor the fills
  // save that message: what a fill adds below it, such as an attachment or an embedded message,
  // the fill saves itself.
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override {
    fill_(*file, *message);
    return true;
  }

 private:
  Fill fill_;
};
// Also used for notes, events and tasks: the kind an item is read back as comes from the message
// class its fill writes, not from the filler that wrote it. The writers answer false, since these
// items are written through CopyToPST.
struct MailFiller : Filler<IEmailAsset, kAssetTypeEmail> {
  using Filler::Filler;
  std::string GetItemId() override { return ""; }
  bool WriteMBOXEntry(std::ostream&) override { return false; }
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>&) override { return false; }
};
// Differs from the mail filler in its interface and asset type, so that a contact without a class
// written by its fill can be added as a contact.
struct ContactFiller : Filler<IContactAsset, kAssetTypeContact> {
  using Filler::Filler;
  std::string GetItemId() override { return ""; }
  bool WriteVCF(std::ostream&) override { return false; }
};
// The interface asks for nothing beyond what Filler answers, so inheriting the constructor is
// enough.
struct JournalFiller : Filler<IJournalAsset, kAssetTypeJournal> {
  using Filler::Filler;
};

// A property named in a property set by number, in this file's ids.
prop_tag Named(cvpst::pst& file, const cvpst::guid& set, uint32_t id, uint16_t type) {
  // The id goes into the upper 16 bits and the type into the lower: id 0x8003 with type 0x000B
  // gives 0x8003000B. The cast comes before the shift so that the shift works at the width of a
  // tag. Another file may give the same name another id, so `file` has to be the one that holds
  // the message.
  return static_cast<prop_tag>(file.get_name_id_map().get_or_add_named_prop_by_id(set, id, true)) << 16 | type;
}

// The strings are captured by copy: the function runs when the item is added, which may be long
// after the caller's temporary strings are gone.
Fill WithClass(const std::wstring& messageClass, const std::wstring& subject) {
  return [=](cvpst::pst&, cvpst::message& m) {
    m.write_prop(cvpst::pr_message_class, messageClass);
    m.write_prop(cvpst::pr_subject, subject);
  };
}

// A file with one folder per entry, each holding the items given, reopened read-only.
class SourceFile {
 public:
  // The type is what the folder is created with and decides the kind of items whose class says
  // nothing. An empty item list is allowed and gives a folder without rows.
  struct Folder {
    std::wstring name;
    int32_t type;
    std::vector<std::shared_ptr<IAsset>> items;
  };

  // Works in two steps over one path: a writable store creates the folders and items and is
  // closed, then a second store reads the result. The tests therefore see what reached the file,
  // not what the writer still holds in memory.
  explicit SourceFile(const std::vector<Folder>& folders) {
    path_ = dir_ / "source.pst";
    {
      auto store = std::make_shared<PSTAssetStore>(path_.string(), L"Source", nullptr, 0, ":memory:");
      // The fourth argument is true for the store that creates a file and false for one that reads
      // it back. The checks are EXPECT, not ASSERT, because a fatal assertion returns from its
      // function and cannot be used in a constructor.
      EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
      for (const Folder& f : folders) {
        auto folder = store->GetRootFolderMutable()->CreateAssetFolder(f.name, f.type, "");
        for (const auto& item : f.items) EXPECT_EQ(folder->AddAsset(item, nullptr, nullptr, nullptr, "").code, 0);
        // Comes after the folder's last item and before the store is closed; the other writers
        // here keep the same order.
        folder->EndAddAssets(nullptr, nullptr, nullptr);
      }
      store->Close(nullptr, nullptr);
    }
    store_ = std::make_shared<PSTAssetStore>(path_.string(), L"", nullptr, 0, ":memory:");
    EXPECT_EQ(store_->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  }
  // Some tests close the store themselves to see what an item does afterwards, so this call may be
  // the second Close on the same store.
  ~SourceFile() { store_->Close(nullptr, nullptr); }

  // The subfolders are loaded before the search. The answer is null when the top folder has no
  // subfolder of that name, which Items and the tests check before use.
  std::shared_ptr<IAssetFolder> FolderNamed(const std::wstring& name) {
    auto root = store_->GetRootFolder(kFolderTypeRoot);
    root->LoadSubFolders();
    return root->FindSubFolderByName(name);
  }
  // Every item of the folder, in table order.
  std::vector<std::shared_ptr<IAsset>> Items(const std::wstring& name) {
    std::vector<std::shared_ptr<IAsset>> items;
    auto folder = FolderNamed(name);
    EXPECT_TRUE(folder) << "no folder";
    // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
    // list returned; the caller's own check of the size then ends the test.
    if (!folder) return items;
    // Every call makes a new iterator and walks from the first row. The items returned outlive the
    // iterator, but they still depend on the open store, as WritersFailCleanlyOnceTheStoreIsClosed
    // shows.
    auto it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(it->First(), 0);
    for (; it->IsValid(); it->Increment()) {
      auto result = it->GetCurrent();
      EXPECT_EQ(result->GetStatus(), 0);
      // The result's size is 1 whatever the message holds. The size in bytes is the item's own
      // GetSize, which the next tests find between 100 and 100000 for a small mail.
      EXPECT_EQ(result->GetAssetSize(), 1u);
      EXPECT_EQ(result->GetAssetId(), "");
      items.push_back(result->GetAsset());
    }
    return items;
  }
  const fs::path& Path() const { return path_; }
  const std::shared_ptr<PSTAssetStore>& Store() const { return store_; }

 private:
  // Members are destroyed in reverse order, so the store is released before the temporary
  // directory that holds its file. Keep the directory declared first.
  cvtest::TempDir dir_;
  fs::path path_;
  std::shared_ptr<PSTAssetStore> store_;
};

// The class is compared first, by its beginning and with case; if no known beginning fits, the
// folder's type decides. "IPM.TaskRequest.Accept" begins with "IPM.Task" and is a task even in a
// mail folder, while "REPORT.IPM.Note.NDR" holds "IPM.Note" further on, matches nothing and
// becomes an e-mail through its folder. A root or unknown folder type, such as 42, leaves the item
// as another PST item.
TEST(PSTAssetFolderIterator, ItemKindFromTheClassThenTheFolder) {
  struct Case {
    const wchar_t* messageClass;  // null: the message has none
    int32_t folderType;
    int32_t want;
  };
  // Most rows pair a class with a folder of a different kind, so the wanted value shows which of
  // the two decided. A row where both agree would pass with either rule.
  const Case cases[] = {
      {L"IPM.Note", kFolderTypeContacts, kAssetTypeEmail},
      {L"IPM.Note.SMIME", kFolderTypeCalendar, kAssetTypeEmail},
      {L"IPM.Notebook", kFolderTypeTasks, kAssetTypeEmail},  // a prefix is enough
      {L"IPM.Appointment", kFolderTypeMail, kAssetTypeCalendarEvent},
      {L"IPM.Contact", kFolderTypeMail, kAssetTypeContact},
      {L"IPM.Activity", kFolderTypeMail, kAssetTypeJournal},
      {L"IPM.StickyNote", kFolderTypeMail, kAssetTypeNote},
      {L"IPM.Task", kFolderTypeMail, kAssetTypeTask},
      {L"IPM.TaskRequest.Accept", kFolderTypeMail, kAssetTypeTask},
      {L"ipm.note", kFolderTypeNotes, kAssetTypeNote},  // case counts
      {L"IPM.Not", kFolderTypeContacts, kAssetTypeContact},  // shorter than a prefix
      {L"IPM.DistList", kFolderTypeContacts, kAssetTypeContact},
      {L"IPM.Post", kFolderTypeJournal, kAssetTypeJournal},
      {L"IPM.Schedule.Meeting.Request", kFolderTypeMail, kAssetTypeEmail},
      {L"REPORT.IPM.Note.NDR", kFolderTypeSubFolder, kAssetTypeEmail},
      {L"", kFolderTypeTasks, kAssetTypeTask},
      {nullptr, kFolderTypeCalendar, kAssetTypeCalendarEvent},
      {nullptr, kFolderTypeRoot, kAssetTypeOtherPST},
      {L"IPM.Post", 42, kAssetTypeOtherPST},
  };
  for (const Case& c : cases) {
    // The function takes a pointer, so a message without a class (null) and one with an empty
    // class are two inputs; the last rows of the table show both falling back on the folder. The
    // string is a local so that its address stays valid during the call.
    const std::wstring cls = c.messageClass ? c.messageClass : L"";
    SCOPED_TRACE(c.messageClass ? CorvaneStringUtilities::WStringToUTF8(cls) : std::string("(none)"));
    EXPECT_EQ(PSTAssetFolderIterator::ItemTypeFor(c.messageClass ? &cls : nullptr, c.folderType), c.want);
  }
}

// Each message leaves something out or contradicts its filler: no sender name, no ASCII letter in
// the subject, a class of another kind, no display name. The expected previews then show both the
// filled form of a kind and what stays of it when a value is absent.
TEST(PSTAssetFolderIterator, WalksEveryRowAsTheItemOfItsKind) {
  const time_t submitted = 1700000000;  // 2023-11-14 22:13:20 UTC
  SourceFile file({
      {L"Mail",
       kFolderTypeMail,
       {std::make_shared<MailFiller>([&](cvpst::pst&, cvpst::message& m) {
          m.write_prop(cvpst::pr_subject, std::wstring(L"Hello, w\u00f6rld"));
          m.write_prop(cvpst::pr_sender_name, std::wstring(L"Ann"));
          // The cast names the 64-bit type that write_prop is to take, whatever type time_t is on
          // the platform. The lambda may capture `submitted` by reference because it runs inside
          // the constructor of SourceFile.
          m.write_prop(cvpst::pr_client_submit_time, static_cast<long long>(submitted));
          m.write_prop(cvpst::pr_internet_message_id, std::wstring(L"<a@b.example>"));
        }),
        std::make_shared<MailFiller>([](cvpst::pst&, cvpst::message& m) {
          m.write_prop(cvpst::pr_sender_email_address, std::wstring(L"bob@example.org"));
          m.write_prop(cvpst::pr_subject, std::wstring(L"\u2603\u2603"));
        }),
        std::make_shared<MailFiller>(WithClass(L"IPM.Schedule.Meeting.Request", L"meet")),
        std::make_shared<MailFiller>(WithClass(L"IPM.StickyNote", L"sticky"))}},
      {L"People",
       kFolderTypeContacts,
       {std::make_shared<ContactFiller>([](cvpst::pst&, cvpst::message& m) {
          m.write_prop(cvpst::pr_display_name, std::wstring(L"Zo\u00eb Example"));
        }),
        std::make_shared<ContactFiller>(WithClass(L"IPM.DistList", L"list"))}},
      {L"Log",
       kFolderTypeSubFolder,
       {std::make_shared<JournalFiller>([](cvpst::pst& f, cvpst::message& m) {
          // The description is a named property, so its tag is taken from the map of the file
          // being written. The fill writes no message class, yet the item has to read back as a
          // journal entry in a folder whose type gives e-mail for an unmatched class: the class
          // has to come from the store that adds the item.
          m.write_prop(Named(f, cvpst::psetid_log, cvpst::lid_log_type_desc, cvpst::prop_type_unicode),
                       std::wstring(L"Phone call"));
          m.write_prop(cvpst::pr_subject, std::wstring(L"Called"));
        }),
        std::make_shared<JournalFiller>(WithClass(L"IPM.Activity", L"plain"))}},
      {L"Empty", kFolderTypeMail, {}},
  });

  auto mail = file.Items(L"Mail");
  ASSERT_EQ(mail.size(), 4u);
  const int64_t submittedSeconds = submitted;
  // The expected date is made by the same function with no zone given, so the comparison holds on
  // a host in any time zone. The seconds are copied into an int64_t first because the function
  // takes a pointer to that type.
  const std::wstring date = FormatRFC822Date12h(&submittedSeconds, nullptr, false);
  EXPECT_EQ(mail[0]->GetAssetType(), kAssetTypeEmail);
  EXPECT_EQ(mail[0]->GetPreviewText(), L"From : Ann\r\nDate : " + date + L"\r\nSubject : Hello, w\u00f6rld");
  // File titles are reduced to ASCII: the o with two dots becomes a plain o here, and the e of the
  // contact's name below likewise. Characters without such a form drop out, so the second mail's
  // subject of two snowmen leaves an empty title while its preview keeps them.
  EXPECT_EQ(mail[0]->GetFileTitle(), L"Hello, world");
  EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(mail[0])->GetItemId(), "<a@b.example>");
  // The size is the message's own PR_MESSAGE_SIZE, which the file keeps up to date.
  EXPECT_GT(mail[0]->GetSize(), 100u);
  EXPECT_LT(mail[0]->GetSize(), 100000u);
  EXPECT_EQ(mail[0]->GetAssetFlags(), 0);
  // Without a name the address follows the colon's blank: two blanks before the bracket.
  EXPECT_EQ(mail[1]->GetPreviewText(), L"From :  <bob@example.org>\r\nDate : \r\nSubject : \u2603\u2603");
  EXPECT_EQ(mail[1]->GetFileTitle(), L"");
  EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(mail[1])->GetItemId(), "");
  // A meeting request matches none of the known class beginnings, so the mail folder makes it an
  // e-mail. The next item lies in the same folder and was written by the same filler, and its
  // sticky note class makes it a note.
  EXPECT_EQ(mail[2]->GetAssetType(), kAssetTypeEmail);
  EXPECT_EQ(mail[3]->GetAssetType(), kAssetTypeNote);
  EXPECT_EQ(mail[3]->GetPreviewText(), L"Note\r\nSubject : sticky");
  // E-mail items refuse the conversion with an exception, while the note from the same folder
  // takes it. A caller that converts items of mixed kinds has to reckon with both.
  EXPECT_THROW(mail[0]->ConvertToXML(), std::runtime_error);
  EXPECT_NO_THROW(mail[3]->ConvertToXML());

  auto people = file.Items(L"People");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0]->GetAssetType(), kAssetTypeContact);
  EXPECT_EQ(people[0]->GetPreviewText(), L"\r\nContact\r\nName : Zo\u00eb Example");
  EXPECT_EQ(people[0]->GetFileTitle(), L"Zoe Example");
  EXPECT_EQ(people[1]->GetAssetType(), kAssetTypeContact);  // a distribution list in a contacts folder
  // The list has a subject but no display name. The preview does not fall back on the subject: the
  // label stays and its value is empty.
  EXPECT_EQ(people[1]->GetPreviewText(), L"\r\nContact\r\nName : ");

  auto log = file.Items(L"Log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]->GetAssetType(), kAssetTypeJournal);
  EXPECT_EQ(log[0]->GetPreviewText(), L"Journal Entry\r\nLog Type Description: Phone call\r\nSubject: Called");
  // The label of the description is written even when the property is absent, so the preview keeps
  // its three lines.
  EXPECT_EQ(log[1]->GetPreviewText(), L"Journal Entry\r\nLog Type Description: \r\nSubject: plain");

  EXPECT_TRUE(file.Items(L"Empty").empty());
}

TEST(PSTAssetFolderIterator, AFolderWalkedAgainOrByTwoAnswersTheSame) {
  // The end of a walk lets the folder forget its contents table: a second walk, and a walk
  // still under way over the same folder, read it again from the file.
  std::vector<std::shared_ptr<IAsset>> fillers;
  // The number is captured by value: the fills run after the loop has ended, when a reference to
  // it would be dangling.
  for (int i = 0; i < 5; ++i)
    fillers.push_back(std::make_shared<MailFiller>([i](cvpst::pst&, cvpst::message& m) {
      m.write_prop(cvpst::pr_subject, L"mail " + std::to_wstring(i));
    }));
  SourceFile file({{L"Mail", kFolderTypeMail, fillers}});
  auto folder = file.FolderNamed(L"Mail");
  ASSERT_TRUE(folder);
  // Starts from where the iterator stands and does not call First, so it can finish a walk that is
  // already under way. It leaves the iterator past the last row.
  auto walk = [&](IAssetIterator& it) {
    std::vector<std::wstring> titles;
    for (; it.IsValid(); it.Increment()) titles.push_back(it.GetCurrent()->GetAsset()->GetFileTitle());
    return titles;
  };
  const std::vector<std::wstring> expected{L"mail 0", L"mail 1", L"mail 2", L"mail 3", L"mail 4"};
  auto first = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(first->First(), 0);
  auto second = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(second->First(), 0);
  // Puts the second walk on "mail 1" before the first one runs to its end. When the first ends,
  // the table is dropped under the second, which has to go on from its own row and not from the
  // start: its titles are "mail 1" to "mail 4".
  second->Increment();
  EXPECT_EQ(walk(*first), expected);
  EXPECT_EQ(walk(*second), std::vector<std::wstring>(expected.begin() + 1, expected.end()));
  auto third = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(third->First(), 0);
  uint64_t count = 0;
  // Asked after two walks have ended on this folder, so the count too has to hold once the table
  // has been dropped and read again.
  EXPECT_EQ(third->GetItemCount(&count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(walk(*third), expected);
}

// With workers the e-mail items are read and rendered ahead, in the form the run set for the
// walk: the last item, rendered ahead as MIME, writes after the store has closed its file,
// where an item read on this thread, or rendered in another form, needs the file. Each item
// writes its own message either way.
TEST(PSTAssetFolderIterator, MailIsRenderedAheadInTheFormTheRunSets) {
  std::vector<std::shared_ptr<IAsset>> fillers;
  for (int i = 0; i < 100; ++i)
    fillers.push_back(std::make_shared<MailFiller>(WithClass(L"IPM.Note", L"mail " + std::to_wstring(i))));
  // The worker count outlives the test, so it is put back by a destructor: a failed ASSERT returns
  // from the middle of the loop, and the tests that follow would otherwise run with this one's
  // setting.
  struct DefaultWorkersAfter {
    ~DefaultWorkersAfter() { SetReadAheadWorkers(-1); }
  } restore;
  // Rendering ahead as MIME needs both workers and the MIME form. The first row has the form
  // without workers, the last three have workers with another form; in these four the last item
  // needs the file once it is closed.
  struct Case {
    int workers;
    MailForm form;
    bool renderedAhead;  // as MIME text
  } cases[] = {{0, MailForm::kMIME, false},
               {2, MailForm::kMIME, true},
               {2, MailForm::kMBOX, false},
               {2, MailForm::kPST, false},
               {2, MailForm::kNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, form " + std::to_string(static_cast<int>(c.form)));
    SetReadAheadWorkers(c.workers);
    SourceFile file({{L"Mail", kFolderTypeMail, fillers}});
    auto folder = file.FolderNamed(L"Mail");
    ASSERT_TRUE(folder);
    auto it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    // Set before First, so that the form is known before the walk reaches its first item and
    // anything can be rendered for it.
    it->SetMailForm(c.form);
    ASSERT_EQ(it->First(), 0);
    std::shared_ptr<IEmailAsset> last;
    // Each turn writes the item of the turn before, after the iterator has moved on, and the
    // counter gives the subject expected for it. At item 1 it is 0 and "mail 0" is looked for.
    // With 100 items the loop checks 99 and leaves "mail 99" in `last`.
    int written = 0;
    for (; it->IsValid(); it->Increment()) {
      auto mail = std::dynamic_pointer_cast<IEmailAsset>(it->GetCurrent()->GetAsset());
      ASSERT_TRUE(mail);
      if (last) {
        auto bytes = std::make_shared<std::vector<unsigned char>>();
        ASSERT_TRUE(last->WriteMIME(MakeMemoryStream(bytes)));
        const std::string mime(bytes->begin(), bytes->end());
        EXPECT_NE(mime.find("Subject: mail " + std::to_string(written++) + "\r\n"), std::string::npos) << mime;
      }
      last = mail;
    }
    EXPECT_EQ(written, 99);
    // The iterator goes before the store is closed, so the item that is left can lean on nothing
    // but what it holds itself. Its title is asked for while the file is still open.
    it.reset();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetFileTitle(), L"mail 99");
    file.Store()->Close(nullptr, nullptr);
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    if (!c.renderedAhead) {
      // Without MIME rendered ahead, the writer has to go back to the message in the file, and it
      // reports the closed file with an exception instead of writing nothing and returning true.
      EXPECT_THROW(last->WriteMIME(MakeMemoryStream(bytes)), std::runtime_error);
    } else {
      ASSERT_TRUE(last->WriteMIME(MakeMemoryStream(bytes)));
      const std::string mime(bytes->begin(), bytes->end());
      EXPECT_NE(mime.find("Subject: mail 99\r\n"), std::string::npos) << mime;
    }
  }
}

TEST(PSTAssetFolderIterator, EmptyResultsAndCounts) {
  SourceFile file({{L"Mail", kFolderTypeMail, {std::make_shared<MailFiller>(WithClass(L"IPM.Note", L"one"))}},
                   {L"Empty", kFolderTypeMail, {}}});
  auto empty = file.FolderNamed(L"Empty");
  auto it = empty->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  // Before the first step and past the end there is no item: an empty result with status 2.
  EXPECT_EQ(it->GetCurrent()->GetStatus(), kQueryStatusReadFailed);
  // An empty folder is not an error: First succeeds, and IsValid is what tells that there is no
  // row. A caller must not take the result 0 for the presence of an item.
  EXPECT_EQ(it->First(), 0);
  EXPECT_FALSE(it->IsValid());
  auto none = it->GetCurrent();
  EXPECT_EQ(none->GetStatus(), kQueryStatusReadFailed);
  EXPECT_EQ(none->GetAssetSize(), 0u);
  EXPECT_FALSE(none->GetAsset());
  // Starts at a value that cannot be the answer, so a call that reports success but leaves the
  // count untouched is noticed.
  uint64_t count = 99;
  EXPECT_EQ(it->GetItemCount(&count), 0);
  EXPECT_EQ(count, 0u);

  auto mail = file.FolderNamed(L"Mail");
  it = mail->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(it->First(), 0);
  EXPECT_EQ(it->First(), 0);  // a second First does not move
  EXPECT_TRUE(it->IsValid());
  EXPECT_EQ(it->GetItemCount(&count), 0);
  EXPECT_EQ(count, 1u);
  // Every GetCurrent opens the message again and builds a new item.
  EXPECT_NE(it->GetCurrent()->GetAsset(), it->GetCurrent()->GetAsset());
  // One step past the single row ends the walk, although First was called twice and the current
  // item was read twice: neither of them moves the iterator.
  it->Increment();
  EXPECT_FALSE(it->IsValid());

  // A folder not counted yet (-1) is not a huge unsigned count: its rows are.
  auto uncounted = std::make_shared<PSTAssetFolder>(std::dynamic_pointer_cast<PSTAssetFolder>(mail)->OpenPSTFolder(),
                                                    file.Store(), std::weak_ptr<IAssetFolderMutable>(), L"x");
  // Makes sure of the case under test: the folder object built by hand has no count of its own.
  // Taken as unsigned, -1 would be 18446744073709551615, so the iterator has to count the rows.
  ASSERT_EQ(uncounted->GetItemCount(), -1);
  it = uncounted->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(it->GetItemCount(&count), 0);
  EXPECT_EQ(count, 1u);

  // A PST folder without a folder object of the file (a name-less root) has no items.
  auto nameless = std::make_shared<PSTAssetFolder>(nullptr, file.Store(), std::weak_ptr<IAssetFolderMutable>(), L"");
  // What First returns is left open here. What has to hold is that no row becomes valid and that
  // asking for the current item gives the empty result instead of touching the absent folder.
  it = nameless->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  it->First();
  EXPECT_FALSE(it->IsValid());
  EXPECT_EQ(it->GetCurrent()->GetStatus(), kQueryStatusReadFailed);
}

// A contents-table row whose message node is missing fails that item only: the export writes
// the others and ends with the failure counted.
TEST(PSTAssetFolderIterator, ADamagedRowIsOneFailedItem) {
  cvtest::TempDir dir;
  const fs::path path = dir / "damaged.pst";
  {
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
    auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Mail", kFolderTypeMail, "");
    // Adds one plain mail to the open folder. It is a lambda so that the row without a message can
    // be put in between two calls.
    auto add = [&](const wchar_t* subject) {
      EXPECT_EQ(folder->AddAsset(std::make_shared<MailFiller>(WithClass(L"IPM.Note", subject)), nullptr, nullptr,
                                 nullptr, "")
                    .code,
                0);
    };
    add(L"first");
    auto pstFolder = std::dynamic_pointer_cast<PSTAssetFolder>(folder)->OpenPSTFolder();
    // The row carries a well-formed message id for which no node was written. It lies between two
    // good rows, so the run must go on after the failure to reach "last". No save is called here:
    // the writes that follow on the same folder have to carry the row into the file.
    pstFolder->get_contents_table()->add_row(cvpst::make_nid(cvpst::nid_type_normal_message, 0x7777));
    add(L"last");
    folder->EndAddAssets(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  auto root = store->GetRootFolder(kFolderTypeRoot);
  root->LoadSubFolders();
  auto mail = root->FindSubFolderByName(L"Mail");
  ASSERT_TRUE(mail);

  // The items read on the export's thread, and read ahead on workers with handles of their own.
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    SetReadAheadWorkers(workers);
    ExportRunRequest request;
    request.folders = {mail};
    request.targetFormat = kTargetEML;
    // Each worker count gets a directory of its own, so the files counted below come from this run
    // and not from the one before.
    request.chosenFolder = (dir / ("out-" + std::to_string(workers))).string();
    fs::create_directories(request.chosenFolder);
    ExportRunOutcome outcome = RunExport(request);
    // The setting is put back before the first ASSERT, which may leave the test early.
    SetReadAheadWorkers(-1);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.processedCount, 2);
    EXPECT_EQ(outcome.result.failedCount, 1);
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(outcome.outputFolder))
      if (entry.path().extension() == ".eml") written.push_back(entry.path().stem().string());
    // A directory iterator gives its entries in no promised order, so the names are sorted before
    // they are compared by position. Just the beginning of each name is checked, up to the
    // underscore after the subject.
    std::sort(written.begin(), written.end());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].rfind("first_", 0), 0u) << written[0];
    EXPECT_EQ(written[1].rfind("last_", 0), 0u) << written[1];
  }
  store->Close(nullptr, nullptr);
}

// Mail folders "Mail" (two messages) and "Other" (one) in a new file; `damage` runs on the
// open writable store before it is closed.
void WriteTwoFolders(const fs::path& path, const std::function<void(PSTAssetStore&)>& damage) {
  // The assertions are fatal for this function and not for its caller: if the store cannot be
  // opened, it returns without having run `damage` and the calling test goes on to its own checks.
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  // The first entry spells out its type, from which the type of the whole list is deduced; the
  // second can then be written with bare braces.
  for (const auto& [name, subjects] : {std::pair<std::wstring, std::vector<std::wstring>>{L"Mail", {L"first", L"second"}},
                                       {L"Other", {L"third"}}}) {
    auto folder = store->GetRootFolderMutable()->CreateAssetFolder(name, kFolderTypeMail, "");
    for (const std::wstring& subject : subjects)
      EXPECT_EQ(folder->AddAsset(std::make_shared<MailFiller>(WithClass(L"IPM.Note", subject)), nullptr, nullptr,
                                 nullptr, "")
                    .code,
                0);
    folder->EndAddAssets(nullptr, nullptr, nullptr);
  }
  // Runs after both folders are finished, so a test changes complete tables and nothing written
  // later puts them right again.
  damage(*store);
  store->Close(nullptr, nullptr);
}

// The store has to be open and stays open; closing it is the caller's part. The output directory
// is made first because the run is given an existing folder.
ExportRunOutcome ExportToEML(const std::shared_ptr<IAssetStore>& store, const fs::path& out) {
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = kTargetEML;
  request.chosenFolder = out.string();
  fs::create_directories(out);
  return RunExport(request);
}

// File names are cut to five characters, which drops what the export adds after the subject:
// "first_..." gives "first" and "second_..." gives "secon". The list is sorted but keeps
// duplicates, so an item written twice shows up as an additional entry.
std::vector<std::string> EMLStems(const std::string& folder) {
  std::vector<std::string> stems;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".eml") stems.push_back(entry.path().stem().string().substr(0, 5));
  std::sort(stems.begin(), stems.end());
  return stems;
}

TEST(PSTAssetFolder, ASubfolderThatCannotBeReadIsNamedAndTheOthersAreExported) {
  cvtest::TempDir dir;
  const fs::path path = dir / "damaged.pst";
  // A row of the top folder's hierarchy table names a folder node the file does not hold.
  WriteTwoFolders(path, [](PSTAssetStore& store) {
    // The damage is made on the engine's own table of the top folder, below the store's folder
    // objects, since those would create a real folder with its row. Saving the table writes the
    // row out before the store is closed.
    auto top = std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable())->OpenPSTFolder();
    const std::shared_ptr<cvpst::table_impl>& hierarchy = top->get_hierarchy_table();
    hierarchy->add_row(cvpst::make_nid(cvpst::nid_type_normal_folder, 0x7777));
    hierarchy->save();
  });
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  auto root = store->GetRootFolder(kFolderTypeRoot);
  std::vector<std::wstring> names;
  for (const auto& f : root->GetSubFolders()) names.push_back(f->GetDisplayName());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Deleted Items", L"Mail", L"Other"}));
  // The error stands beside the list instead of replacing it: the three folders that can be read
  // are still handed out, so a caller that looks at the list alone would not learn of the loss.
  EXPECT_NE(root->GetSubFolderReadError(), L"");

  ExportRunOutcome outcome = ExportToEML(store, dir / "out");
  ASSERT_TRUE(outcome.started) << outcome.errorMessage;
  // All three messages are written and the run still counts as failed, because a folder that could
  // not be read may hold items nobody has seen. The folder is named in the result and in the brief
  // report.
  EXPECT_EQ(outcome.result.status, ExportFailed);
  EXPECT_EQ(outcome.result.processedCount, 3);
  ASSERT_EQ(outcome.result.unreadFolders.size(), 1u);
  EXPECT_EQ(outcome.result.unreadFolders[0].rfind(root->GetFullPath() + L": its subfolders could not be read (", 0),
            0u)
      << CorvaneStringUtilities::WStringToUTF8(outcome.result.unreadFolders[0]);
  EXPECT_NE(outcome.briefReport.find(L"Folder not read: " + root->GetFullPath()), std::wstring::npos);
  EXPECT_EQ(EMLStems(outcome.outputFolder), (std::vector<std::string>{"first", "secon", "third"}));
  store->Close(nullptr, nullptr);
}

// "Mail" counts its two items but has lost its contents table: the node database still puts
// its messages in it, and they are read from there with a warning; without them too, its items
// are unknown, and the folder is named as not read while the run goes on.
TEST(PSTAssetFolder, AFolderWhoseContentsTableIsLostIsReadFromTheNodeDatabaseOrNamed) {
  // `messagesLost` decides what the damage deletes and also in which list the folder has to
  // appear: among the warned ones when its messages are found another way, among the unread ones
  // when they are not.
  struct Case {
    const char* name;
    bool messagesLost;
    int32_t status;
    const wchar_t* named;
    std::vector<std::string> stems;
  };
  const Case cases[] = {
      {"its messages in the node database", false, ExportCompletedWithWarnings,
       L"/Mail/: its contents table could not be read (", {"first", "secon", "third"}},
      {"its messages lost too", true, ExportFailed, L"/Mail/: its items could not be listed", {"third"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    const fs::path path = dir / "damaged.pst";
    WriteTwoFolders(path, [&c](PSTAssetStore& store) {
      auto mail =
          std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable()->FindSubFolderByNameMutable(L"Mail"));
      const std::shared_ptr<cvpst::folder>& pst = mail->OpenPSTFolder();
      // A node id keeps its type in the low five bits, and a folder shares the rest with its
      // tables. Clearing these bits and setting the table's type gives the table: folder 0x8022
      // becomes 0x8020 and, with type 0x0E, 0x802E.
      const cvpst::node_id contents = (pst->get_id() & ~0x1Fu) | cvpst::nid_type_contents_table;
      std::vector<cvpst::node_id> messages;
      // The ids are collected while the contents table can still be read, and the nodes are
      // deleted afterwards, the table's own last. When the messages are to stay, the first
      // condition of the loop is false at once and the list is empty.
      for (cvpst::ulonglong row = 0; c.messagesLost && row < pst->get_contents_table()->size(); ++row)
        messages.push_back(pst->get_contents_table()->get_row_id(row));
      for (cvpst::node_id id : messages) pst->get_db()->delete_node(id);
      pst->get_db()->delete_node(contents);
    });
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    ExportRunOutcome outcome = ExportToEML(store, dir / "out");
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, c.status);
    const std::vector<std::wstring>& named = c.messagesLost ? outcome.result.unreadFolders : outcome.result.warnedFolders;
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find(c.named), std::wstring::npos) << CorvaneStringUtilities::WStringToUTF8(named[0]);
    EXPECT_EQ(EMLStems(outcome.outputFolder), c.stems);
    store->Close(nullptr, nullptr);
  }
}

TEST(PSTEmailAsset, ABlockWithAWrongCRCIsExportedAsReadWithAWarning) {
  cvtest::TempDir dir;
  const fs::path path = dir / "crc.pst";
  // An undamaged file: the fault is made further down in the bytes on disk, because the engine
  // would write a matching CRC with anything it stores itself.
  WriteTwoFolders(path, [](PSTAssetStore&) {});
  // The stored CRC of the first message's data block, changed: its bytes stay as they were.
  uint64_t crcAt = 0;
  {
    // Opened to learn where the block lies, and closed again before the file is changed, so that
    // the export below reads the changed bytes and no earlier copy of them.
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto mail = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetRootFolder(kFolderTypeRoot)->FindSubFolderByName(L"Mail"));
    ASSERT_TRUE(mail);
    const cvpst::shared_db_ptr& db = mail->OpenPSTFolder()->get_db();
    // Takes the data block of the message in row 0. The stored size leaves out padding and
    // trailer, so the end is worked out: a size of 200 gives 279 with 16 and 63 added, 256 after
    // rounding down to 64. The trailer starts at 240, and the CRC, after two fields of two bytes,
    // at 244, which is 256 less 12.
    const cvpst::block_info block = db->lookup_block_info(mail->OpenPSTFolder()->message_from_row(0)->get_node().get_data_id());
    // Unicode trailer, 16 bytes at the end of the 64-byte aligned block: cb, wSig, dwCRC, bid.
    crcAt = block.address + ((block.size + 16 + 63) & ~uint64_t{63}) - 12;
    store->Close(nullptr, nullptr);
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(crcAt));
    // An exclusive-or with a value other than zero changes the byte whatever it was, so the CRC is
    // wrong for certain. Reading has moved the position on by one, and a file stream needs a seek
    // between reading and writing: both are reasons for the seekp that follows.
    const char flipped = static_cast<char>(file.get() ^ 0x5A);
    file.seekp(static_cast<std::streamoff>(crcAt));
    file.put(flipped);
  }
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    SetReadAheadWorkers(workers);
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    // The counter grows for the whole life of the thread, so its value before the run is kept and
    // the later one compared with it.
    const uint64_t faults = cvpst::block_crc_faults_on_this_thread();
    ExportRunOutcome outcome = ExportToEML(store, dir / ("out-" + std::to_string(workers)));
    SetReadAheadWorkers(-1);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    // The damaged message is counted apart: two processed and one warned make the three messages,
    // and all three files are written.
    EXPECT_EQ(outcome.result.processedCount, 2);
    EXPECT_EQ(outcome.result.warnedCount, 1);
    EXPECT_EQ(EMLStems(outcome.outputFolder), (std::vector<std::string>{"first", "secon", "third"}));
    // The counter belongs to the calling thread. With workers the block may be read on another
    // thread, so just the run without workers can expect it to have grown here; the warning in the
    // result has to come in both.
    if (workers == 0) {
      EXPECT_GT(cvpst::block_crc_faults_on_this_thread(), faults);
    }
    store->Close(nullptr, nullptr);
  }
}

TEST(PSTEmailAsset, AppTimeIsAnOLEDateNotAnError) {
  SourceFile file({{L"Mail", kFolderTypeMail, {std::make_shared<MailFiller>([](cvpst::pst&, cvpst::message& m) {
                      m.write_prop(cvpst::pr_subject, std::wstring(L"old client"));
                      // 45000.5 days after 1899-12-30: 2023-03-15 12:00 UTC.
                      const double days = 45000.5;
                      // The value is stored as its eight raw bytes under the same property id with
                      // type 7, because write_prop would choose the type from the C++ value. The
                      // bytes are copied in the host's order, which suits the little-endian file
                      // on a little-endian host.
                      std::vector<unsigned char> bytes(8);
                      std::memcpy(bytes.data(), &days, 8);
                      cvpst::write_prop_bytes(m.get_property_bag(), cvpst::with_prop_type(cvpst::pr_client_submit_time, 7),
                                              bytes);
                    })}}});
  auto items = file.Items(L"Mail");
  ASSERT_EQ(items.size(), 1u);
  // Day 25569 of this count is 1970-01-01, so 45000.5 less 25569 leaves 19431.5 days, and times
  // 86400 that is 1678881600 seconds.
  const int64_t when = 1678881600;
  EXPECT_EQ(items[0]->GetPreviewText(),
            L"From : \r\nDate : " + FormatRFC822Date12h(&when, nullptr, false) + L"\r\nSubject : old client");
}

// "From" stands at the start of both the subject and a body line, because an mbox reader takes a
// line beginning with "From " for the start of the next message. The header line begins with
// "Subject:" and needs no change; the body line does.
TEST(PSTEmailAsset, WritesMIMEAndMBOXEntriesWhole) {
  SourceFile file({{L"Mail", kFolderTypeMail, {std::make_shared<MailFiller>([](cvpst::pst&, cvpst::message& m) {
                      m.write_prop(cvpst::pr_subject, std::wstring(L"From here"));
                      m.write_prop(cvpst::pr_body, std::wstring(L"line one\r\nFrom the start\r\n"));
                    })}}});
  auto items = file.Items(L"Mail");
  ASSERT_EQ(items.size(), 1u);
  auto mail = std::dynamic_pointer_cast<IEmailAsset>(items[0]);

  auto bytes = std::make_shared<std::vector<unsigned char>>();
  ASSERT_TRUE(mail->WriteMIME(MakeMemoryStream(bytes)));
  const std::string mime(bytes->begin(), bytes->end());
  EXPECT_NE(mime.find("Subject: From here\r\n"), std::string::npos) << mime;
  EXPECT_NE(mime.find("line one\r\n"), std::string::npos) << mime;

  std::ostringstream mbox;
  ASSERT_TRUE(mail->WriteMBOXEntry(mbox));
  const std::string entry = mbox.str();
  // The entry opens with its own separator line, and the body line is quoted with ">" so that it
  // is not read as a second one. Line ends differ between the two forms: the MIME text keeps CR
  // LF, while the mbox entry has no CR at all.
  EXPECT_EQ(entry.rfind("From - ", 0), 0u) << entry;
  EXPECT_EQ(entry.find('\r'), std::string::npos);
  EXPECT_NE(entry.find("\n>From the start\n"), std::string::npos) << entry;
}

TEST(PSTItems, WritersFailCleanlyOnceTheStoreIsClosed) {
  SourceFile file({{L"Mail", kFolderTypeMail, {std::make_shared<MailFiller>(WithClass(L"IPM.Note", L"x"))}},
                   {L"People", kFolderTypeContacts, {std::make_shared<ContactFiller>(WithClass(L"IPM.Contact", L"c"))}}});
  // The items are held past the lists and iterators they came from, so what fails below is due to
  // the closed store alone.
  auto mail = std::dynamic_pointer_cast<IEmailAsset>(file.Items(L"Mail").at(0));
  auto contact = std::dynamic_pointer_cast<IContactAsset>(file.Items(L"People").at(0));
  // A copy needs a message to copy into.
  EXPECT_FALSE(mail->CopyToPST(file.Store()->GetPSTFile(), nullptr));
  // Once the file is closed, the writers throw and leave the output empty. A caller thus gets an
  // exception and no half-written text it could take for an item.
  file.Store()->Close(nullptr, nullptr);
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  EXPECT_THROW(mail->WriteMIME(MakeMemoryStream(bytes)), std::runtime_error);
  EXPECT_TRUE(bytes->empty());
  std::ostringstream out;
  EXPECT_THROW(contact->WriteVCF(out), std::runtime_error);
  EXPECT_TRUE(out.str().empty());
}

// All four messages lie in a folder of the general type and are written by the mail filler, so
// each gets its kind from its class. The events and the task differ in where the start date is
// kept.
TEST(PSTItems, NotesAsTextEventsAsEventsAndTasksAsTodos) {
  const time_t start = 1772463600;  // 2026-03-02 15:00 UTC
  SourceFile file({{L"Mixed", kFolderTypeSubFolder,
                    {std::make_shared<MailFiller>([](cvpst::pst&, cvpst::message& m) {
                       m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.StickyNote"));
                       m.write_prop(cvpst::pr_subject, std::wstring(L"Shopping"));
                       m.write_prop(cvpst::pr_body, std::wstring(L"Milk\r\nBr\u00f6tchen"));
                     }),
                     std::make_shared<MailFiller>([&](cvpst::pst&, cvpst::message& m) {
                       m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Appointment"));
                       m.write_prop(cvpst::pr_subject, std::wstring(L"Review"));
                       // This event has its start in the plain property alone; the last one has it
                       // in the named property alone. Both previews below have to show the same
                       // date, so the reader has to look in both places.
                       m.write_prop(cvpst::pr_start_date, static_cast<long long>(start));
                     }),
                     std::make_shared<MailFiller>([&](cvpst::pst& f, cvpst::message& m) {
                       m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Task"));
                       m.write_prop(cvpst::pr_subject, std::wstring(L"Report"));
                       // A task's start is a named property of the common set, and its id comes
                       // from the map of the file being written.
                       m.write_prop(Named(f, cvpst::psetid_common, cvpst::lid_common_start, cvpst::prop_type_systime),
                                    static_cast<long long>(start));
                     }),
                     // An appointment keeps its start in its named properties only.
                     std::make_shared<MailFiller>([&](cvpst::pst& f, cvpst::message& m) {
                       m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Appointment"));
                       m.write_prop(cvpst::pr_subject, std::wstring(L"Stand-up"));
                       m.write_prop(Named(f, cvpst::psetid_appointment, cvpst::lid_appointment_start_whole,
                                          cvpst::prop_type_systime),
                                    static_cast<long long>(start));
                     })}}});
  auto items = file.Items(L"Mixed");
  ASSERT_EQ(items.size(), 4u);
  const int64_t startSeconds = start;
  // Start dates in the log are in UTC, marked as such, whatever the host's zone.
  const std::wstring date = FormatRFC822Date12h(&startSeconds, icu::TimeZone::getGMT(), true);
  // The zone mark is a blank, a sign and four digits, six characters. Checking the expected text
  // itself makes sure that the later comparisons do include the mark and do not pass because both
  // sides leave it out.
  EXPECT_EQ(date.substr(date.size() - 6), L" +0000");

  ASSERT_EQ(items[0]->GetAssetType(), kAssetTypeNote);
  std::ostringstream note;
  EXPECT_TRUE(std::dynamic_pointer_cast<INoteAsset>(items[0])->WriteTextNote(note));
  // The two lines are looked for one by one, which leaves the form of the line break open. The
  // second is given as UTF-8 bytes, where the o with two dots is c3 b6; the escape ends there
  // because the next letter, t, is no hex digit.
  EXPECT_NE(note.str().find("Milk"), std::string::npos) << note.str();
  EXPECT_NE(note.str().find("Br\xc3\xb6tchen"), std::string::npos) << note.str();

  ASSERT_EQ(items[1]->GetAssetType(), kAssetTypeCalendarEvent);
  EXPECT_EQ(items[1]->GetPreviewText(), L"Calendar Event\r\nSubject : Review\r\nStart Date : " + date);
  // The message was written without an id, and the item answers with an empty one instead of
  // making one up.
  EXPECT_EQ(std::dynamic_pointer_cast<ICalendarEventAsset>(items[1])->GetItemId(), "");
  ASSERT_EQ(items[2]->GetAssetType(), kAssetTypeTask);
  EXPECT_EQ(items[2]->GetPreviewText(), L"Task:\r\nStart Date: " + date + L"\r\nSubject: Report");
  EXPECT_EQ(items[3]->GetPreviewText(), L"Calendar Event\r\nSubject : Stand-up\r\nStart Date : " + date);
  // An event is a VEVENT, a task a VTODO.
  std::ostringstream event, task;
  // Each writer gives a bare component: the text starts with BEGIN:VEVENT or BEGIN:VTODO, with no
  // calendar around it. Whoever writes an .ics file has to add that.
  EXPECT_TRUE(std::dynamic_pointer_cast<ICalendarEventAsset>(items[1])->WriteICS(event, nullptr));
  EXPECT_TRUE(std::dynamic_pointer_cast<ITaskAsset>(items[2])->WriteICS(task, nullptr));
  for (const auto& [text, component] : {std::pair{event.str(), std::string("VEVENT")},
                                        std::pair{task.str(), std::string("VTODO")}}) {
    EXPECT_EQ(text.rfind("BEGIN:" + component + "\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nEND:" + component + "\r\n"), std::string::npos) << text;
  }
  EXPECT_NE(event.str().find("SUMMARY:Review\r\n"), std::string::npos) << event.str();
  EXPECT_NE(task.str().find("SUMMARY:Report\r\n"), std::string::npos) << task.str();
  for (const auto& item : items) EXPECT_NO_THROW(item->ConvertToXML());
}

// PST items into another PST through the PST folder: the message with its named property
// under the copy's own id and its attachment; an item with a named property its file has no
// name for is copied without that property, with a warning naming it.
TEST(PSTItems, CopyIntoAnotherPSTThroughThePSTFolder) {
  // The fill captures this by reference, which holds because it runs while the source file is
  // being constructed in the next statement.
  const auto data = std::vector<unsigned char>(5000, 0x5A);
  SourceFile file({{L"Mail", kFolderTypeMail,
                    {std::make_shared<MailFiller>([&](cvpst::pst& f, cvpst::message& m) {
                       m.write_prop(cvpst::pr_subject, std::wstring(L"Kopie \u00e4"));
                       // The name is entered in the source's map and the value stored under the id
                       // it gets there, as a Boolean (type 0x000B). The copy must translate this
                       // id, since the other file numbers its names on its own.
                       cvpst::write_inline_prop(m.get_property_bag(), Named(f, cvpst::psetid_common, 0x8503, 0x000B), 1);
                       // An attachment is a node below the message, so it is created from a shared
                       // pointer to the message, given its data and then saved on its own.
                       auto a = cvpst::create_attachment(m.shared_from_this());
                       cvpst::write_prop_bytes(a->get_property_bag(), cvpst::pr_attach_data_bin, data);
                       cvpst::save_node(*a->get_property_bag().get_node().get_impl());
                     }),
                     std::make_shared<MailFiller>([](cvpst::pst&, cvpst::message& m) {
                       m.write_prop(cvpst::pr_subject, std::wstring(L"damaged"));
                       // The tag has id 0x8070, in the range from 0x8000 up that is kept for named
                       // properties, and type 3, an integer. Written as a raw tag, it enters no
                       // name in the map.
                       cvpst::write_inline_prop(m.get_property_bag(), 0x80700003, 1);
                     })}}});
  auto items = file.Items(L"Mail");
  ASSERT_EQ(items.size(), 2u);

  cvtest::TempDir dir;
  const fs::path out = dir / "copy.pst";
  {
    auto store = std::make_shared<PSTAssetStore>(out.string(), L"Copy", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
    // Names the copy's file knows first, so the copied name gets another id there.
    for (uint32_t id = 0x9000; id < 0x9005; ++id) Named(*store->GetPSTFile(), cvpst::psetid_address, id, 3);
    auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
    EXPECT_EQ(folder->AddAsset(items[0], nullptr, nullptr, nullptr, "").code, AssetWritten);
    // The code differs from that of the first item, but the message is in the copy all the same:
    // the table below has two rows. A caller must not count this code as a failure.
    EXPECT_EQ(folder->AddAsset(items[1], nullptr, nullptr, nullptr, "").code, AssetWrittenWithWarning);
    folder->EndAddAssets(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  // A second reader, written independently of the engine, goes over the finished file, so an error
  // that the engine makes both in writing and in reading does not pass unseen. The paths are
  // quoted for the shell, and the checker's output is shown on failure.
  const cvtest::CommandResult checked = cvtest::RunCommand(
      "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_check.py").string()) +
      " --strict " + cvtest::ShellQuote(out.string()));
  EXPECT_EQ(checked.exitCode, 0) << checked.output;

  // The copy is read through the engine and not through the store, so that the checks see the raw
  // properties. The store has been closed by then and its file is complete.
  auto db = cvpst::open_database(out.string(), true);
  cvpst::pst copy(db);
  auto top = *cvpst::subfolder_rows_begin(cvpst::open_root_folder(db));
  auto inbox = top->open_sub_folder(L"Inbox");
  // The number of items is kept twice, as the rows of the contents table and as the folder's own
  // count, and the two have to agree.
  ASSERT_EQ(inbox->get_contents_table()->size(), 2u);
  EXPECT_EQ(inbox->get_content_count(), 2u);
  auto damaged = inbox->message_from_row(1);
  EXPECT_EQ(cvpst::read_prop<std::wstring>(damaged->get_property_bag(), cvpst::pr_subject), L"damaged");
  // Named properties have ids from 0x8000 up. With every id below that, the property without a
  // name is gone, while the subject checked before shows that the rest of the message came over.
  for (cvpst::prop_tag tag : damaged->get_property_bag().get_prop_list()) EXPECT_LT(cvpst::tag_id(tag), 0x8000u);
  auto m = inbox->message_from_row(0);
  EXPECT_EQ(cvpst::read_prop<std::wstring>(m->get_property_bag(), cvpst::pr_subject), L"Kopie \u00e4");
  const uint16_t id = copy.get_name_id_map().lookup_named_prop_by_id(cvpst::psetid_common, 0x8503);
  // The copy's map held five other names first, so the same name has to have a different number in
  // the two files. Were they equal, a copy that took over the id unchanged would pass the next
  // check too.
  EXPECT_NE(id, file.Store()->GetPSTFile()->get_name_id_map().lookup_named_prop_by_id(cvpst::psetid_common, 0x8503));
  EXPECT_EQ(m->get_property_bag().get_value_1(static_cast<prop_tag>(id) << 16 | 0x000B), 1);
  ASSERT_EQ(m->get_attachment_rows(), 1u);
  EXPECT_EQ(m->make_attachment(0)->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin), data);
}


// An event copied from a file whose map lies about a name the copy does not need (the location
// entered twice): the file names the lie, the event is copied whole with its start, not marked
// as read with faults.
TEST(PSTItems, AnEventCopiedPastALieOfTheMapAboutAnotherName) {
  // The same moment as in the test of notes, events and tasks, 2026-03-02 15:00 UTC.
  const time_t start = 1772463600;
  SourceFile file({{L"Calendar", kFolderTypeCalendar,
                    {std::make_shared<MailFiller>([&](cvpst::pst& f, cvpst::message& m) {
                      m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Appointment"));
                      m.write_prop(cvpst::pr_subject, std::wstring(L"Stand-up"));
                      m.write_prop(Named(f, cvpst::psetid_appointment, cvpst::lid_appointment_start_whole,
                                         cvpst::prop_type_systime),
                                   static_cast<long long>(start));
                      cvpst::name_id_map& map = f.get_name_id_map();
                      // Entered after the start, which Named has put into the map just before: the
                      // entry to be doubled should be the location, a name the copy has no need
                      // of, and not the start the event depends on.
                      map.add_named_prop(cvpst::named_prop(cvpst::psetid_appointment, cvpst::lid_location));
                      std::vector<unsigned char> entries = map.get_bag().get_value_variable(cvpst::pr_nameid_stream_entry);
                      // Entries are eight bytes long and the last one is copied out first, since a
                      // vector must not be given a range of itself to insert. The entry just added
                      // makes sure that there are eight bytes to take.
                      const std::vector<unsigned char> last(entries.end() - 8, entries.end());
                      entries.insert(entries.end(), last.begin(), last.end());
                      // Gives the doubled entry the index of its own place. With three entries the
                      // stream has 24 bytes and then 32; 32 / 8 - 1 is 3, written at byte 30, the
                      // low byte of the entry's last two. The high byte is left as copied, so the
                      // stream has to stay below 257 entries.
                      entries[entries.size() - 2] = static_cast<unsigned char>(entries.size() / 8 - 1);
                      cvpst::write_prop_bytes(map.get_bag(), cvpst::pr_nameid_stream_entry, entries);
                    })}}});
  auto items = file.Items(L"Calendar");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]->GetAssetType(), kAssetTypeCalendarEvent);

  cvtest::TempDir dir;
  auto store = std::make_shared<PSTAssetStore>((dir / "copy.pst").string(), L"Copy", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Calendar", kFolderTypeCalendar, "");
  // The counter of read faults on this thread stands for "read with faults". It must be the same
  // after the copy, and the code must be the plain one without a warning, although the source's
  // map holds a false entry.
  const unsigned long long before = cvpst::block_crc_faults_on_this_thread();
  EXPECT_EQ(folder->AddAsset(items[0], nullptr, nullptr, nullptr, "").code, AssetWritten);
  EXPECT_EQ(cvpst::block_crc_faults_on_this_thread(), before);
  folder->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);
}


namespace structure {

// Does what ExportToEML does, for any target format. The store has to be open and is left open;
// tests with several formats pass a different directory for each.
ExportRunOutcome ExportAs(const std::shared_ptr<IAssetStore>& store, const fs::path& out, ExportTargetFormat format) {
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = format;
  request.chosenFolder = out.string();
  fs::create_directories(out);
  return RunExport(request);
}

// Gives null when there is no such folder or when it is not a PST folder. The callers use the
// result at once, so the name has to be one that the store holds.
std::shared_ptr<PSTAssetFolder> PSTFolderNamed(PSTAssetStore& store, const std::wstring& name) {
  return std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable()->FindSubFolderByNameMutable(name));
}

// The contents table of "Mail" loses its first row: the message stays in the node database only.
void LeaveMailsFirstMessageOutOfItsTable(PSTAssetStore& store) {
  std::shared_ptr<cvpst::folder> mail = PSTFolderNamed(store, L"Mail")->OpenPSTFolder();
  const std::shared_ptr<cvpst::table_impl>& contents = mail->get_contents_table();
  // The row goes out of the table, and neither the message's node nor the folder's own count is
  // touched. "Mail" then has a table of one row against a count of two and two nodes, the very
  // numbers the warning gives later.
  contents->delete_row(0);
  contents->save();
  store.GetPSTFile()->get_db()->commit(true);
}

// Points the node `id` at the data of node `like`; the file's CRCs are the engine's own.
void PointNodeAt(const cvpst::shared_db_ptr& db, cvpst::node_id id, cvpst::node_id like) {
  cvpst::node_info info = db->lookup_node_info(id);
  // Replaces the data block alone; the node keeps its id and its parent. Afterwards two nodes
  // share one block, so the table of `like` is read under both ids.
  info.data_bid = db->lookup_node_info(like).data_bid;
  std::vector<cvpst::nbt_update_action> actions{db->make_nbt_update_action(info, false)};
  db->update_nbt(actions);
  db->commit(true);
}

// A folder and its tables differ in the low five bits of the id, which hold the type: folder
// 0x8022 with the hierarchy type 0x0D gives 0x802D.
cvpst::node_id TableOf(cvpst::node_id folder, cvpst::nid_type type) { return (folder & ~0x1Fu) | type; }

// The paths come in the order of the walk and are not sorted, so a comparison with a list also
// checks the order. A folder entered twice would appear twice.
std::vector<std::wstring> Paths(const std::shared_ptr<IAssetFolder>& root) {
  std::vector<std::wstring> paths;
  ForEachSelectableFolder(root, [&](const std::shared_ptr<IAssetFolder>& f) { paths.push_back(f->GetFullPath()); });
  return paths;
}

// The subfolder table of "Other" made the top folder's: "Other" lists itself (a loop) and its
// siblings. Each folder is entered once, the loop is a warning, every item is written once,
// in every output.
TEST(PSTFolderLoop, AFolderNodeMetAgainIsNotEnteredAgain) {
  cvtest::TempDir dir;
  const fs::path path = dir / "loop.pst";
  WriteTwoFolders(path, [](PSTAssetStore& store) {
    // Both folders are opened before the change, because their ids are needed to name the two
    // table nodes and the database they share does the writing.
    auto top = std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable())->OpenPSTFolder();
    auto other = PSTFolderNamed(store, L"Other")->OpenPSTFolder();
    PointNodeAt(top->get_db(), TableOf(other->get_id(), cvpst::nid_type_hierarchy_table),
                TableOf(top->get_id(), cvpst::nid_type_hierarchy_table));
  });
  for (ExportTargetFormat format : {kTargetEML, kTargetMBOX, kTargetPST}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto root = store->GetRootFolder(kFolderTypeRoot);
    const std::wstring top = root->GetFullPath();
    // "Other" appears once and with nothing under it, although its table now lists itself, "Mail"
    // and "Deleted Items".
    EXPECT_EQ(Paths(root), (std::vector<std::wstring>{top, top + L"Deleted Items/", top + L"Mail/", top + L"Other/"}));
    auto other = root->FindSubFolderByName(L"Other");
    ASSERT_TRUE(other);
    EXPECT_NE(other->GetReadWarning().find(L"a loop, not entered again"), std::wstring::npos)
        << CorvaneStringUtilities::WStringToUTF8(other->GetReadWarning());
    // A loop is a warning and not a read error: the list of subfolders could be read, and what it
    // names again is already in the tree. A read error would make the run fail, as the test with
    // the unreadable subfolder shows.
    EXPECT_EQ(other->GetSubFolderReadError(), L"");
    // Paths has four entries because it names the top folder too; the export takes the three below
    // it.
    EXPECT_EQ(CollectExportFolders(root, false).size(), 3u);

    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(format)));
    ExportRunOutcome outcome = ExportAs(store, out, format);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    EXPECT_EQ(outcome.result.processedCount, 3);
    ASSERT_EQ(outcome.result.warnedFolders.size(), 1u);
    EXPECT_NE(outcome.result.warnedFolders[0].find(L"/Other/: "), std::wstring::npos);
    if (format == kTargetEML) {
      EXPECT_EQ(EMLStems(outcome.outputFolder), (std::vector<std::string>{"first", "secon", "third"}));
    }
    store->Close(nullptr, nullptr);
  }
}

// Two sibling folders of one name, as a PST may hold them with no damage at all: both are
// read, the second as "Tasks (2)", each with its own items.
TEST(PSTSameNamedFolders, BothAreKeptApartWithTheirItems) {
  cvtest::TempDir dir;
  const fs::path path = dir / "twins.pst";
  WriteTwoFolders(path, [](PSTAssetStore& store) {
    for (const wchar_t* name : {L"Mail", L"Other"}) {
      std::shared_ptr<cvpst::folder> f = PSTFolderNamed(store, name)->OpenPSTFolder();
      // The name is written straight into the folder's properties, and its node saved, because
      // going through the store's folder objects could keep the two names apart. The folders are
      // looked up by their old names, each before its own change.
      cvpst::write_string_prop(f->get_property_bag(), cvpst::pr_display_name, L"Tasks");
      cvpst::save_node(*f->get_property_bag().get_node().get_impl());
    }
    store.GetPSTFile()->get_db()->commit(true);
  });
  for (ExportTargetFormat format : {kTargetEML, kTargetMBOX, kTargetPST}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto root = store->GetRootFolder(kFolderTypeRoot);
    const std::wstring top = root->GetFullPath();
    // The two paths have to come in this order, which is also their order as text: after "Tasks",
    // a blank comes before a slash. "Tasks (2)" is the former "Other" and holds one item, "Tasks"
    // the former "Mail" with two.
    EXPECT_EQ(Paths(root),
              (std::vector<std::wstring>{top, top + L"Deleted Items/", top + L"Tasks (2)/", top + L"Tasks/"}));
    // Two, one and none from "Deleted Items" make three. If one folder were read under both names,
    // the sum would be two or four.
    int64_t items = 0;
    for (const auto& f : root->GetSubFolders()) items += f->GetItemCount();
    EXPECT_EQ(items, 3);
    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(format)));
    ExportRunOutcome outcome = ExportAs(store, out, format);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    // No warning here, unlike in the other tests of this group: equal names are no damage, and
    // telling the folders apart loses nothing.
    EXPECT_EQ(outcome.result.status, ExportSucceeded);
    EXPECT_EQ(outcome.result.processedCount, 3);
    if (format == kTargetEML) {
      EXPECT_EQ(EMLStems(outcome.outputFolder), (std::vector<std::string>{"first", "secon", "third"}));
      // Each comparison adds 0 or 1, so this counts the directories whose name begins with
      // "Tasks". One directory with all three files would pass the check of the file names above
      // but not this one.
      size_t folders = 0;
      for (const auto& entry : fs::recursive_directory_iterator(outcome.outputFolder))
        folders += entry.is_directory() && entry.path().filename().string().rfind("Tasks", 0) == 0;
      EXPECT_EQ(folders, 2u);
    }
    if (format == kTargetPST) {
      // The copy holds both folders, under the names that keep them apart.
      std::string pstPath;
      for (const auto& entry : fs::recursive_directory_iterator(outcome.outputFolder))
        if (entry.path().extension() == ".pst") pstPath = entry.path().string();
      auto copy = std::make_shared<PSTAssetStore>(pstPath, L"", nullptr, 0, ":memory:");
      ASSERT_EQ(copy->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
      // The sum covers the folders below the root, whose own count is left out. The items are
      // counted in the copy itself, since the outcome's count tells what was processed and not
      // where it lies.
      int64_t copied = 0;
      ForEachSelectableFolder(copy->GetRootFolder(kFolderTypeRoot), [&](const std::shared_ptr<IAssetFolder>& f) {
        if (f->GetFolderType() != kFolderTypeRoot) copied += f->GetItemCount();
      });
      EXPECT_EQ(copied, 3);
      copy->Close(nullptr, nullptr);
    }
    store->Close(nullptr, nullptr);
  }
}

// Tables that are valid but list less than the node database holds: a contents table that
// lost a row, a hierarchy table that lost a subfolder. What the node database holds is read,
// with a warning, in every output.
TEST(PSTTablesAndNodeTree, WhatATableLeavesOutIsReadFromTheNodeDatabase) {
  cvtest::TempDir dir;
  const fs::path path = dir / "short.pst";
  WriteTwoFolders(path, [](PSTAssetStore& store) {
    auto top = std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable())->OpenPSTFolder();
    // The id is taken while "Other" can still be found by name; afterwards the row with this id is
    // looked for in the table.
    const cvpst::node_id other = PSTFolderNamed(store, L"Other")->OpenPSTFolder()->get_id();
    const std::shared_ptr<cvpst::table_impl>& hierarchy = top->get_hierarchy_table();
    for (uint64_t row = 0; row < hierarchy->size(); ++row)
      if (hierarchy->get_row_id(row) == other) {
        // Rows move up when one is deleted, so the loop ends right after the first match instead
        // of going on with a row number that no longer fits.
        hierarchy->delete_row(row);
        break;
      }
    hierarchy->save();
    LeaveMailsFirstMessageOutOfItsTable(store);
  });
  for (ExportTargetFormat format : {kTargetEML, kTargetMBOX, kTargetPST}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto root = store->GetRootFolder(kFolderTypeRoot);
    const std::wstring top = root->GetFullPath();
    // The same list that the undamaged file would give: the folder without a row is back in its
    // place, and the top folder carries the warning about it.
    EXPECT_EQ(Paths(root), (std::vector<std::wstring>{top, top + L"Deleted Items/", top + L"Mail/", top + L"Other/"}));
    EXPECT_NE(root->GetReadWarning().find(L"found through the node database"), std::wstring::npos)
        << CorvaneStringUtilities::WStringToUTF8(root->GetReadWarning());
    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(format)));
    ExportRunOutcome outcome = ExportAs(store, out, format);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    EXPECT_EQ(outcome.result.processedCount, 3);
    // The top folder is warned of for its subfolder and "Mail" for its message. The two texts are
    // joined before the search, so the test does not depend on which comes first.
    ASSERT_EQ(outcome.result.warnedFolders.size(), 2u);
    std::wstring warned = outcome.result.warnedFolders[0] + L"\n" + outcome.result.warnedFolders[1];
    EXPECT_NE(warned.find(L"/Mail/: its contents table lists 1 items, the folder counts 2 and the node database holds 2"),
              std::wstring::npos)
        << CorvaneStringUtilities::WStringToUTF8(warned);
    if (format == kTargetEML) {
      EXPECT_EQ(EMLStems(outcome.outputFolder), (std::vector<std::string>{"first", "secon", "third"}));
    }
    store->Close(nullptr, nullptr);
  }
}

// The one count of a PST folder whose table leaves a message out heeds its stop between rows and
// nodes (a stop counted in calls, at every call it makes): a count a stop ends is unknown with no
// reason (no fault of the folder), keeps nothing of its half-done check, and the next count is
// whole, its warning said once.
TEST(PSTTablesAndNodeTree, TheOneCountHeedsItsStopBetweenRowsAndNodes) {
  cvtest::TempDir dir;
  const fs::path path = dir / "short.pst";
  WriteTwoFolders(path, LeaveMailsFirstMessageOutOfItsTable);
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  auto mail = store->GetRootFolder(kFolderTypeRoot)->FindSubFolderByName(L"Mail");
  ASSERT_TRUE(mail);
  // The stop is moved on by one call at a time until a count gets through, so each point at which
  // the count asks is tried once. The bound of 100000 ends the loop if no count ever comes out
  // whole. The same folder object serves all rounds, so anything a stopped count left behind would
  // show in a later one.
  int stops = 0;
  int64_t whole = -1;
  for (int at = 1; at < 100000 && whole < 0; ++at) {
    SCOPED_TRACE(at);
    auto cancel = std::make_shared<cvtest::CancelAtCall>(at);
    std::string error;
    const int64_t count = CountFolderItems(*mail, cancel, error);
    // Holds for a stopped count too: the negative count says "unknown", and an empty reason tells
    // the caller that the folder is not at fault.
    EXPECT_EQ(error, "");
    if (count < 0) {
      ++stops;
      EXPECT_EQ(cancel->asked, at);  // nothing asked, so nothing read, after the stop
      EXPECT_EQ(mail->GetReadWarning(), L"");
    } else {
      // A count that comes out whole has asked fewer times than the stop needed, so it ended by
      // itself and was not cut off at its last step.
      EXPECT_LT(cancel->asked, at);
      whole = count;
    }
  }
  // Stopped in the row, in the node census and in the walk for the messages the table leaves out.
  EXPECT_GT(stops, 3);
  EXPECT_EQ(whole, 2);
  std::string error;
  // Counted again, without a stop, on the folder whose check is complete: the number stays and the
  // warning must not be added a second time. The search after the first match, one character
  // further on, has to find nothing.
  EXPECT_EQ(CountFolderItems(*mail, nullptr, error), 2);
  const std::wstring warning = mail->GetReadWarning();
  const std::wstring said = L"the node database holds 2";
  ASSERT_NE(warning.find(said), std::wstring::npos) << CorvaneStringUtilities::WStringToUTF8(warning);
  EXPECT_EQ(warning.find(said, warning.find(said) + 1), std::wstring::npos) << CorvaneStringUtilities::WStringToUTF8(warning);
  store->Close(nullptr, nullptr);
}

// The walk of a PST folder whose table leaves a message out heeds its stop while it asks the
// node database (a stop counted in calls, at every call it makes): from its first step the
// walk ends as the run's stop (RunCanceled), asks nothing more, and keeps nothing of the
// half-done check; an export stopped anywhere ends as stopped, never with a folder not read.
TEST(PSTTablesAndNodeTree, TheWalkAndTheExportHeedTheirStopWhileTheNodeDatabaseIsAsked) {
  cvtest::TempDir dir;
  const fs::path path = dir / "short.pst";
  WriteTwoFolders(path, LeaveMailsFirstMessageOutOfItsTable);
  {
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto mail = store->GetRootFolder(kFolderTypeRoot)->FindSubFolderByName(L"Mail");
    ASSERT_TRUE(mail);
    int stops = 0;
    int walked = -1;
    for (int at = 1; at < 100000 && walked < 0; ++at) {
      SCOPED_TRACE(at);
      auto cancel = std::make_shared<cvtest::CancelAtCall>(at);
      // A new iterator for each round over the same folder object, with the stop given to the
      // iterator and not to the folder. When the stop falls inside the check, the folder must be
      // left as if no walk had begun.
      auto it = mail->CreateAssetIterator(0, nullptr, cancel, nullptr);
      ASSERT_TRUE(it);
      try {
        int items = 0;
        // The loop runs on HasCurrent, and rows without an item are not counted, so the total of
        // two means two messages really opened, one of them not listed in the table.
        for (it->First(); it->HasCurrent(); it->Increment())
          if (it->GetCurrent()->GetAsset()) ++items;
        walked = items;  // the stop between items is the driver's to heed
      } catch (const RunCanceled&) {
        ++stops;
        EXPECT_EQ(cancel->asked, at);  // nothing asked, so nothing read, after the stop
        EXPECT_EQ(mail->GetReadWarning(), L"");
      }
    }
    EXPECT_GT(stops, 2);  // in a row and in the node census, before any item
    EXPECT_EQ(walked, 2);
    store->Close(nullptr, nullptr);
  }
  // The export is tried in the same way, with a store opened anew for every round: a folder that
  // has been checked in one round would not ask the node database again in the next, and its stops
  // would go untested.
  int stopped = 0;
  bool whole = false;
  for (int at = 1; at < 100000 && !whole; ++at) {
    SCOPED_TRACE(at);
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetEML;
    // The number of the round is in the name, so the log and files of one run are not mixed with
    // those of another.
    request.chosenFolder = (dir / ("out" + std::to_string(at))).string();
    fs::create_directories(request.chosenFolder);
    request.cancel = std::make_shared<cvtest::CancelAtCall>(at);
    const ExportRunOutcome outcome = RunExport(request);
    store->Close(nullptr, nullptr);
    if (!outcome.started) {  // stopped before the run began
      ++stopped;
      continue;
    }
    const std::string log = cvtest::ReadFileBytes(outcome.logPath);
    // These checks stand before the status is looked at, because they hold for stopped and whole
    // runs alike: a stop must not appear as a failed item, an unread folder or an error in the
    // log.
    EXPECT_EQ(outcome.result.failedCount, 0) << log;
    EXPECT_TRUE(outcome.result.unreadFolders.empty()) << log;
    EXPECT_EQ(log.find("could not be listed"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    if (outcome.result.status == ExportCanceled) {
      ++stopped;
    } else {
      // A run that gets through still has its warning, since the table does leave a message out.
      // Such a run ends the loop.
      EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
      EXPECT_EQ(outcome.result.processedCount, 3);
      whole = true;
    }
  }
  EXPECT_TRUE(whole);
  EXPECT_GT(stopped, 2);
}

// A PST whose folder list and node database disagree: the top folder's table leaves "Other" out
// (the node database puts it there) and "Lost" (one message) names a parent the file does not
// hold, so no walk reaches it. The node database is walked once, while the source opens, between
// nodes heeding the front's stop (counted in calls, at every call): the opening, the choice of
// folders and the run then end as stopped, never with a folder or the file named as damaged, and
// an opening that ends whole says what one with no stop says.
TEST(PSTTablesAndNodeTree, TheChecksAgainstTheNodeDatabaseHeedTheFrontsStop) {
  cvtest::TempDir dir;
  const fs::path path = dir / "disagree.pst";
  WriteTwoFolders(path, [](PSTAssetStore& store) {
    auto lost = store.GetRootFolderMutable()->CreateAssetFolder(L"Lost", kFolderTypeMail, "");
    EXPECT_EQ(lost->AddAsset(std::make_shared<MailFiller>(WithClass(L"IPM.Note", L"lost")), nullptr, nullptr, nullptr, "")
                  .code,
              0);
    lost->EndAddAssets(nullptr, nullptr, nullptr);
    auto top = std::dynamic_pointer_cast<PSTAssetFolder>(store.GetRootFolderMutable())->OpenPSTFolder();
    // Both ids are taken before their rows go, since the folders are found by name through the
    // same table.
    const cvpst::node_id other = PSTFolderNamed(store, L"Other")->OpenPSTFolder()->get_id();
    const cvpst::node_id lostId = PSTFolderNamed(store, L"Lost")->OpenPSTFolder()->get_id();
    const std::shared_ptr<cvpst::table_impl>& hierarchy = top->get_hierarchy_table();
    // Runs from the last row to the first, so that deleting one does not move a row still to be
    // looked at. The test and the decrement are one expression because the number is unsigned:
    // with four rows it gives 3, 2, 1, 0 and then stops without passing below zero.
    for (uint64_t row = hierarchy->size(); row-- > 0;)
      if (hierarchy->get_row_id(row) == other || hierarchy->get_row_id(row) == lostId) hierarchy->delete_row(row);
    hierarchy->save();
    const cvpst::shared_db_ptr& db = top->get_db();
    db->commit(true);
    cvpst::node_info info = db->lookup_node_info(lostId);
    // The folder and its message stay in the file, but their parent id belongs to no node. "Other"
    // keeps its true parent, which is why it can be found again and "Lost" cannot.
    info.parent_id = cvpst::make_nid(cvpst::nid_type_normal_folder, 0x7777);
    std::vector<cvpst::nbt_update_action> actions{db->make_nbt_update_action(info, false)};
    db->update_nbt(actions);
    db->commit(true);
  });
  // The first opening has no stop. Its paths and warnings are kept as the measure for every later
  // opening that comes out whole.
  OpenedSource plain = OpenSource(path.string(), "", nullptr);
  ASSERT_TRUE(plain.Opened()) << plain.failureReason;
  const std::wstring top = plain.MainStore()->GetRootFolder(kFolderTypeRoot)->GetFullPath();
  const std::vector<std::wstring> paths = Paths(plain.MainStore()->GetRootFolder(kFolderTypeRoot));
  EXPECT_EQ(paths, (std::vector<std::wstring>{top, top + L"Deleted Items/", top + L"Mail/", top + L"Other/"}));
  const std::wstring rootWarning = plain.MainStore()->GetRootFolder(kFolderTypeRoot)->GetReadWarning();
  EXPECT_NE(rootWarning.find(L"the others were found through the node database"), std::wstring::npos)
      << CorvaneStringUtilities::WStringToUTF8(rootWarning);
  const std::vector<std::wstring> storeWarnings = plain.MainStore()->GetReadWarnings();
  // The lost folder belongs to no folder of the tree, so it is reported at the store and not at
  // the root. The text gives its node and how many messages are not read.
  ASSERT_EQ(storeWarnings.size(), 1u);
  EXPECT_NE(storeWarnings[0].find(L"holds 1 folder (node 0x"), std::wstring::npos)
      << CorvaneStringUtilities::WStringToUTF8(storeWarnings[0]);
  EXPECT_NE(storeWarnings[0].find(L"with 1 message: not read"), std::wstring::npos);
  plain.Close();

  int openingStops = 0, laterStops = 0;
  bool whole = false;
  for (int at = 1; at < 100000 && !whole; ++at) {
    SCOPED_TRACE(at);
    // One object goes through the opening, the choice of folders and the run, and its count of
    // calls runs on. Small numbers stop the opening, larger ones the choice or the run, and the
    // first number that none of them reaches ends the loop.
    auto cancel = std::make_shared<cvtest::CancelAtCall>(at);
    OpenedSource source = OpenSource(path.string(), "", cancel);
    if (!source.Opened()) {
      // The reason for the failure has to be the stop and not a damaged or unknown file, which is
      // what the user would otherwise be told.
      EXPECT_EQ(source.failure, SourceOpenFailure::kCancelled) << source.failureReason;
      ++openingStops;
      continue;
    }
    // Asked with no stop: the opening walked the node database whole, so nothing walks it again.
    auto root = source.MainStore()->GetRootFolder(kFolderTypeRoot);
    EXPECT_EQ(Paths(root), paths);
    EXPECT_EQ(root->GetReadWarning(), rootWarning);
    EXPECT_EQ(source.MainStore()->GetReadWarnings(), storeWarnings);
    FolderChoice choice;
    choice.cancel = cancel;
    const FolderSelectionResult chosen = SelectExportFolders(source, choice);
    // A stopped choice is marked as such; its folders are not looked at and no run is started with
    // them. The source is open by now and has to be closed on this path too.
    if (chosen.stopped) {
      ++laterStops;
      source.Close();
      continue;
    }
    ExportRunRequest request;
    request.folders = chosen.folders;
    request.targetFormat = kTargetEML;
    request.chosenFolder = (dir / ("out" + std::to_string(at))).string();
    fs::create_directories(request.chosenFolder);
    request.cancel = cancel;
    const ExportRunOutcome outcome = RunExport(request);
    source.Close();
    if (!outcome.started) {
      ++laterStops;
      continue;
    }
    const std::string log = cvtest::ReadFileBytes(outcome.logPath);
    EXPECT_EQ(outcome.result.failedCount, 0) << log;
    EXPECT_TRUE(outcome.result.unreadFolders.empty()) << log;
    EXPECT_EQ(log.find("could not be checked"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    if (outcome.result.status == ExportCanceled) {
      ++laterStops;
    } else {
      EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings) << log;
      EXPECT_EQ(outcome.result.processedCount, 3);
      // The report of the lost folder has to reach the log of the whole run, since neither the
      // choice of folders nor any item leads to it.
      EXPECT_NE(log.find("that no folder of the tree holds"), std::string::npos) << log;
      whole = true;
    }
  }
  EXPECT_TRUE(whole);
  // One stop for each node the opening's walk meets, not only at its steps before and after.
  EXPECT_GT(openingStops, 20);
  EXPECT_GT(laterStops, 2);
}

// The subnode block of the first message of "Mail" with its entry count lowered by one and
// the CRC of its new bytes: its recipient table is not "none", it is damage, and the message
// is written with a warning in every output.
TEST(PSTSubnodeCount, ACountThatLiesIsDamageNotAMissingTable) {
  cvtest::TempDir dir;
  const fs::path path = dir / "count.pst";
  WriteTwoFolders(path, [](PSTAssetStore&) {});
  uint64_t at = 0, size = 0;
  {
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto mail = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetRootFolder(kFolderTypeRoot)->FindSubFolderByName(L"Mail"));
    ASSERT_TRUE(mail);
    // The subnode block is found through the node of the message: row 0 gives its id, the id its
    // node, and the node the block with the list of its subnodes.
    const cvpst::shared_db_ptr& db = mail->OpenPSTFolder()->get_db();
    const cvpst::node_id id = mail->OpenPSTFolder()->get_contents_table()->get_row_id(0);
    const cvpst::block_info block = db->lookup_block_info(db->lookup_node_info(id).sub_bid);
    at = block.address;
    size = block.size;
    store->Close(nullptr, nullptr);
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The size is that of the data without padding and trailer, so the buffer holds just the bytes
    // that the CRC covers.
    std::vector<unsigned char> data(size);
    file.seekg(static_cast<std::streamoff>(at));
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    ASSERT_EQ(data[0], 2);  // a subnode block
    // Makes sure that there is a count to lower: a byte of zero would wrap to 255, which is
    // another kind of damage than an entry left out.
    ASSERT_GE(data[2], 1);
    --data[2];  // cEnt
    // Worked out over the changed bytes, so the block passes the check of its CRC. The fault can
    // then be noticed by the count alone, which the unchanged counter of CRC faults below
    // confirms.
    const unsigned int crc = cvpst::crc32_pst(data.data(), data.size());
    unsigned char stored[4];
    EncodeFixed32(stored, crc);
    // Reading has moved the position to the end of the data. The seek brings it back to the start,
    // and a file stream needs one between reading and writing in any case.
    file.seekp(static_cast<std::streamoff>(at));
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    // Unicode trailer, 16 bytes at the end of the 64-byte aligned block: cb, wSig, dwCRC, bid.
    file.seekp(static_cast<std::streamoff>(at + ((size + 16 + 63) & ~uint64_t{63}) - 12));
    file.write(reinterpret_cast<const char*>(stored), 4);
  }
  for (ExportTargetFormat format : {kTargetEML, kTargetMBOX, kTargetPST}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    const uint64_t faults = cvpst::block_crc_faults_on_this_thread();
    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(format)));
    ExportRunOutcome outcome = ExportAs(store, out, format);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(cvpst::block_crc_faults_on_this_thread(), faults);  // every CRC holds
    // Every output writes it with a warning, a PST copy too (with the recipient rows it read).
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    EXPECT_EQ(outcome.result.processedCount, 2);
    EXPECT_EQ(outcome.result.failedCount, 1);
    EXPECT_EQ(outcome.result.warnedCount, 1);
    store->Close(nullptr, nullptr);
  }
}

// Identities: each written PST has its own record key; a PST copy carries the UIDs and
// Message-IDs its source's export made up; two sources share none; two exports agree.
std::set<std::string> Identities(const std::string& folder) {
  // A set, so an identity found in two files counts once. The tests compare its size with the
  // number of items, and two items with the same identity would make it smaller.
  std::set<std::string> ids;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".eml" && ext != ".vcf" && ext != ".ics") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // getline takes off the line feed but leaves the carriage return, which would otherwise
      // become part of the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The value starts after the 12 characters of "Message-ID: ", or after the 4 of "UID:". The
      // match is by case and at the start of the line, and a value continued on a further line
      // would be taken up to the first line end.
      if (line.rfind("Message-ID: ", 0) == 0) ids.insert(line.substr(12));
      if (line.rfind("UID:", 0) == 0) ids.insert(line.substr(4));
    }
  }
  return ids;
}

// Two mails and a contact, none given an id, so an export has to make up all three identities. Two
// files written by this function have the same content and differ in what the store makes for each
// file.
void WriteMailAndCards(const fs::path& path) {
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  auto mail = store->GetRootFolderMutable()->CreateAssetFolder(L"Mail", kFolderTypeMail, "");
  for (const wchar_t* subject : {L"one", L"two"})
    EXPECT_EQ(mail->AddAsset(std::make_shared<MailFiller>(WithClass(L"IPM.Note", subject)), nullptr, nullptr, nullptr, "")
                  .code,
              0);
  mail->EndAddAssets(nullptr, nullptr, nullptr);
  auto cards = store->GetRootFolderMutable()->CreateAssetFolder(L"Cards", kFolderTypeContacts, "");
  EXPECT_EQ(cards->AddAsset(std::make_shared<ContactFiller>([](cvpst::pst&, cvpst::message& m) {
                              m.write_prop(cvpst::pr_message_class, std::wstring(L"IPM.Contact"));
                              m.write_prop(cvpst::pr_display_name, std::wstring(L"Anna"));
                            }),
                            nullptr, nullptr, nullptr, "")
                .code,
            0);
  cards->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);
}

// Reads the key from the properties of the message store node, straight through the database, so
// no folder or item is touched.
std::vector<unsigned char> RecordKey(const fs::path& path) {
  cvpst::shared_db_ptr db = cvpst::open_database(path.string(), true);
  cvpst::property_bag store(db->lookup_node(cvpst::nid_message_store));
  return store.get_value_variable(cvpst::pr_record_key);
}

// Opens and closes a store of its own for every export, so two exports of one file share nothing
// in memory and what they agree on has to come from the file. The outcome is returned after the
// store is closed.
ExportRunOutcome ExportFile(const fs::path& path, const fs::path& out, ExportTargetFormat format) {
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  ExportRunOutcome outcome = ExportAs(store, out, format);
  store->Close(nullptr, nullptr);
  return outcome;
}

TEST(PSTIdentities, OwnRecordKeysAndIdentitiesCarriedIntoACopy) {
  cvtest::TempDir dir;
  WriteMailAndCards(dir / "a.pst");
  WriteMailAndCards(dir / "b.pst");
  // The two files have the same content, so keys made from the content alone would be equal.
  EXPECT_NE(RecordKey(dir / "a.pst"), RecordKey(dir / "b.pst"));
  EXPECT_EQ(RecordKey(dir / "a.pst").size(), 16u);

  const ExportRunOutcome a1 = ExportFile(dir / "a.pst", dir / "a1", kTargetEML);
  const ExportRunOutcome a2 = ExportFile(dir / "a.pst", dir / "a2", kTargetEML);
  const ExportRunOutcome b1 = ExportFile(dir / "b.pst", dir / "b1", kTargetEML);
  const std::set<std::string> ids = Identities(a1.outputFolder);
  // Two Message-IDs and one UID. The second export of the same file gives the same three, so they
  // are not made up anew for each run.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(Identities(a2.outputFolder), ids);
  std::vector<std::string> shared;
  const std::set<std::string> other = Identities(b1.outputFolder);
  EXPECT_EQ(other.size(), 3u);
  // The algorithm needs both ranges sorted, which a set is. The message with the first shared
  // value is evaluated on failure alone, when there is such a value, so front() is not called on
  // the empty list.
  std::set_intersection(ids.begin(), ids.end(), other.begin(), other.end(), std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << shared.front();

  // A -> PST -> EML gives A's identities again.
  const ExportRunOutcome copied = ExportFile(dir / "a.pst", dir / "copy", kTargetPST);
  ASSERT_EQ(copied.result.status, ExportSucceeded);
  std::string copy;
  for (const auto& entry : fs::recursive_directory_iterator(copied.outputFolder))
    if (entry.path().extension() == ".pst") copy = entry.path().string();
  ASSERT_FALSE(copy.empty());
  // The copy has a key of its own, and identities worked out from that key would be others than
  // those of the source. That the last export still gives the same three shows that they are
  // carried in the copied items.
  EXPECT_NE(RecordKey(copy), RecordKey(dir / "a.pst"));
  const ExportRunOutcome again = ExportFile(copy, dir / "again", kTargetEML);
  EXPECT_EQ(Identities(again.outputFolder), ids);
}

// A wrong CRC in the store's own node belongs to the file: said once, at the file, and the
// items (whose made-up identities read the store's record key) are written whole.
TEST(PSTStoreNodeCRC, IsAWarningOfTheFileNotOfEveryItem) {
  cvtest::TempDir dir;
  const fs::path path = dir / "store-crc.pst";
  WriteTwoFolders(path, [](PSTAssetStore&) {});
  uint64_t crcAt = 0;
  {
    // The block is looked up in a scope of its own, so the database is let go before the bytes on
    // disk are changed.
    cvpst::shared_db_ptr db = cvpst::open_database(path.string(), true);
    const cvpst::block_info block = db->lookup_block_info(db->lookup_node_info(cvpst::nid_message_store).data_bid);
    // The same reckoning as for a message block. A size of 48 just fills 64 bytes with its
    // trailer: 48, 16 and 63 make 127, rounded down to 64, and the CRC is at 52.
    crcAt = block.address + ((block.size + 16 + 63) & ~uint64_t{63}) - 12;
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(crcAt));
    // One changed byte of the stored CRC is enough; the properties of the store, with the record
    // key among them, stay readable as they were.
    const char flipped = static_cast<char>(file.get() ^ 0x5A);
    file.seekp(static_cast<std::streamoff>(crcAt));
    file.put(flipped);
  }
  for (ExportTargetFormat format : {kTargetEML, kTargetMBOX}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(format)));
    ExportRunOutcome outcome = ExportAs(store, out, format);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    // All three items count as processed and none as warned, although the making up of their
    // identities reads the node with the wrong CRC. The warning appears once, in the list of
    // folders, with the opening of the file as its place.
    EXPECT_EQ(outcome.result.processedCount, 3);
    EXPECT_EQ(outcome.result.warnedCount, 0);
    ASSERT_EQ(outcome.result.warnedFolders.size(), 1u);
    EXPECT_NE(outcome.result.warnedFolders[0].find(L"while opening the file"), std::wstring::npos)
        << CorvaneStringUtilities::WStringToUTF8(outcome.result.warnedFolders[0]);
    store->Close(nullptr, nullptr);
  }
}

// A stop that comes when the process has opened n more embedded messages: the run's cancel is
// asked before each open, so the stop lands inside an item's conversion.
class StopAtEmbeddedOpen : public ICancelable {
 public:
  // The limit is taken from the counter at the moment of construction, so messages opened before
  // do not count. Build it right before the run: at 10 opened so far and n of 3, the stop comes
  // once 13 have been opened.
  explicit StopAtEmbeddedOpen(cvpst::ulonglong n) : at_(cvpst::embedded_messages_opened() + n) {}
  // Once true it stays true, since the counter only grows and Cancel is never taken back.
  bool IsCanceled() override { return canceled_ || cvpst::embedded_messages_opened() >= at_; }
  void Cancel() override { canceled_ = true; }

 private:
  cvpst::ulonglong at_;
  bool canceled_ = false;
};

// A message holding a message six levels deep, each level holding two: a stop asked for at the
// third embedded open ends a PST export at once, the item in hand named and taken out of the
// copy, the plain message before it written, the copy whole for our checker.
TEST(PSTEmbeddedWork, AStopAtTheNthEmbeddedOpenEndsThePSTExportWithTheItemNamed) {
  cvtest::TempDir dir;
  const fs::path path = dir / "nested.pst";
  {
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
    auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Mail", kFolderTypeMail, "");
    EXPECT_EQ(folder->AddAsset(std::make_shared<MailFiller>(WithClass(L"IPM.Note", L"plain")), nullptr, nullptr, nullptr,
                               "")
                  .code,
              0);
    auto nested = [](cvpst::pst&, cvpst::message& top) {
      top.write_prop(cvpst::pr_subject, std::wstring(L"holds many"));
      // The function has to call itself, which a lambda cannot do by name, so it is held in a
      // std::function and captured by reference. Two messages at each of six levels make 2 + 4 + 8
      // + 16 + 32 + 64, 126 in all.
      std::function<void(const std::shared_ptr<cvpst::message>&, int)> fill = [&](const auto& m, int level) {
        if (level == 6) return;
        for (int i = 0; i < 2; ++i) {
          auto e = cvpst::create_embedded_message(m, L"IPM.Note");
          e->write_prop(cvpst::pr_subject, L"level " + std::to_wstring(level + 1));
          fill(e, level + 1);
          // A message is saved after everything below it has been filled and saved. The outermost
          // one is not saved here; that is left to the store that is adding it.
          cvpst::save_message(*e);
        }
      };
      fill(top.shared_from_this(), 0);
    };
    EXPECT_EQ(folder->AddAsset(std::make_shared<MailFiller>(nested), nullptr, nullptr, nullptr, "").code, 0);
    folder->EndAddAssets(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = kTargetPST;
  request.chosenFolder = (dir / "out").string();
  fs::create_directories(dir / "out");
  // Taken after the file has been written and the folders chosen, and directly before the stop is
  // built, so both start from the same number and the difference below counts the run alone.
  const cvpst::ulonglong before = cvpst::embedded_messages_opened();
  request.cancel = std::make_shared<StopAtEmbeddedOpen>(3);
  const ExportRunOutcome outcome = RunExport(request);
  store->Close(nullptr, nullptr);
  ASSERT_TRUE(outcome.started) << outcome.errorMessage;
  EXPECT_EQ(outcome.result.status, ExportCanceled);
  // The plain message comes first in the folder and is complete when the stop falls. The nested
  // one is neither processed nor left half done: the log names it, and the table of the copy has a
  // single row.
  EXPECT_EQ(outcome.result.processedCount, 1);
  EXPECT_EQ(cvpst::embedded_messages_opened() - before, 3u);  // no open after the stop
  const std::string log = cvtest::ReadFileBytes(outcome.logPath);
  EXPECT_NE(log.find("Not written, the run was canceled while it was being converted: holds many"), std::string::npos)
      << log;

  const fs::path copy = fs::path(outcome.outputFolder) / "Apple Mail Export.pst";
  const cvtest::CommandResult checked = cvtest::RunCommand(
      "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_check.py").string()) +
      " --strict " + cvtest::ShellQuote(copy.string()));
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  // The copy is opened through the engine once the checker has passed it, to see which of the two
  // messages is left in it.
  auto db = cvpst::open_database(copy.string(), true);
  auto top = *cvpst::subfolder_rows_begin(cvpst::open_root_folder(db));
  auto mail = top->open_sub_folder(L"Mail");
  ASSERT_EQ(mail->get_contents_table()->size(), 1u);
  EXPECT_EQ(cvpst::read_prop<std::wstring>(mail->message_from_row(0)->get_property_bag(), cvpst::pr_subject), L"plain");
}

}  // namespace structure
}  // namespace
}  // namespace cvexporttest
