// The general-format provider over real mail stores, the folder-selection rules and the
// export run (output folder, log, provider by format).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "export/OutputGeneralFormatStoreProvider.h"
#include "formats/EMLAssetStore.h"
#include "formats/EMLEmailAsset.h"
#include "formats/ICSAssets.h"
#include "formats/MSEAssetStore.h"
#include "formats/TextNoteAssetStore.h"
#include "formats/VCFContactView.h"
#include "export/OutputMSEStoreProvider.h"

namespace cvexporttest {
namespace {

namespace fs = std::filesystem;

// Builds a message in memory, with no source file. The subject doubles as the Message-ID, so
// different subjects give messages with different ids. The body starts with "From ", the word that
// opens a message in an mbox file, so mailbox targets get text that resembles a separator.
std::shared_ptr<IAsset> Mail(const std::string& subject) {
  const std::string text = "From: a@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                           "@x>\r\n\r\nFrom the start\r\n";
  return std::make_shared<EMLEmailAsset>(std::make_shared<ByteVector>(text.begin(), text.end()), 0);
}



struct LayoutCase {
  ExportTargetFormat format;
  // Each path starts with "out/". The order matters too, because the tests compare whole lists:
  // "Acc" comes before "_..", which comes before "c.eml".
  std::vector<std::string> files;  // below the output folder
};

TEST(GeneralFormatProvider, MirrorsSourceFoldersPerFormatAndStaysInside) {
  auto source = TestStore::Make(L"Library");
  auto account = source->Add(source->GetRootFolderMutable(), L"Acc");
  auto work = source->Add(account, L"Work");
  // Used as a path, this name would climb out of its folder. The cases expect it as one component:
  // an underscore in front, and the slash replaced by the look-alike U+2215.
  auto escape = source->Add(source->GetRootFolderMutable(), L"../escape");
  const std::vector<LayoutCase> cases = {
      {kTargetEML, {"out/Mails/Acc/Work/a.eml", "out/Mails/_..\u2215escape/b.eml", "out/Mails/c.eml"}},
      {kTargetMBOX, {"out/Mails/Acc/Work.mbox", "out/Mails/Mails.mbox", "out/Mails/_..\u2215escape.mbox"}},
      {kTargetMailboxArchive, {"out/Mails/Acc/Work.mbox/mbox", "out/Mails/Mails.mbox",
                               "out/Mails/_..\u2215escape.mbox/mbox"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.format);
    // A new folder per format keeps one format's files out of the next one's listing; the source
    // store is shared, as it is only read from.
    cvtest::TempDir dir;
    fs::create_directory(dir / "out");
    auto provider = MakeOutputStoreProvider(c.format, (dir / "out").string());
    // Casting to a reference throws std::bad_cast if the factory picked another provider class, so
    // the cast is itself a check.
    auto& p = dynamic_cast<OutputGeneralFormatStoreProvider&>(*provider);
    // Messages "a" and "c" come from the same source folder. Only the last argument differs, and
    // it sends "a" to Acc/Work but "c" to the top of the mail store.
    EXPECT_EQ(Write(p, work, Mail("a")).code, AssetWritten);
    EXPECT_EQ(Write(p, escape, Mail("b")).code, AssetWritten);
    EXPECT_EQ(Write(p, work, Mail("c"), true).code, AssetWritten);  // the default folder: the store's root
    // A journal entry has no store here: no target, and no folder for it.
    EXPECT_EQ(p.GetOutputFolder(work, std::make_shared<FakeAsset>(L"c", kAssetTypeJournal), false), nullptr);
    // Three messages from two source folders share one mail store, and the journal request above
    // must not have added a second.
    EXPECT_EQ(p.GetOutputStores().size(), 1u);
    // Closing comes before the listing, so the checks see finished output and not a store that is
    // still open.
    p.CloseOutputStores(nullptr, nullptr);
    std::vector<std::string> got;
    for (std::string f : FilesBelow(dir.path())) {
      // Folders that only lead to deeper ones may leave an empty mailbox file.
      if (fs::file_size(dir / f) == 0) continue;
      // Message files carry a number, which this test does not pin down: a_12.eml is compared as
      // a.eml. Names without such an ending pass unchanged.
      got.push_back(std::regex_replace(f, std::regex("_[0-9]+\\.eml$"), ".eml"));
    }
    EXPECT_EQ(got, c.files);
    // An empty folder beside "out" would not show in a list of files, so the top level is checked
    // on its own.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "out");
    // The folder of a kind appears only once an item of that kind needs it; this run wrote mail
    // alone.
    EXPECT_FALSE(fs::exists(dir / "out" / "Contacts"));
  }
}

// A contact, an event, a task and a note, read from files as a source hands them out.
std::vector<std::shared_ptr<IAsset>> OtherKinds(const fs::path& dir) {
  // The order of the returned list is part of the contract: the archive package test takes item 0
  // as the contact and item 1 as the event. The event and task have a UID but no SUMMARY, and
  // their single files come out as "_1.ics", with nothing before the number.
  cvtest::WriteFileBytes(dir / "Ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n");
  cvtest::WriteFileBytes(dir / "e.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  cvtest::WriteFileBytes(dir / "t.ics", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  cvtest::WriteFileBytes(dir / "Memo.txt", "remember");
  return {std::make_shared<VCFContactAsset>((dir / "Ann.vcf").string()),
          std::make_shared<ICSCalendarEventAsset>((dir / "e.ics").string()),
          std::make_shared<ICSTaskAsset>((dir / "t.ics").string()),
          std::make_shared<TextNoteFileAsset>((dir / "Memo.txt").string())};
}

TEST(GeneralFormatProvider, ContactsCalendarTasksAndNotes) {
  auto source = TestStore::Make(L"Library");
  auto work = source->Add(source->Add(source->GetRootFolderMutable(), L"Acc"), L"Work");
  // Both cases write from Acc/Work without asking for the default folder. The first keeps that
  // path in the output. The second drops it for these four kinds, while notes still get one file
  // each.
  const std::vector<LayoutCase> cases = {
      // Mirrored folders, one file per item.
      {kTargetEML, {"out/Calendar/Acc/Work/_1.ics", "out/Contacts/Acc/Work/Ann.vcf", "out/Notes/Acc/Work/Memo_1.txt",
                    "out/Tasks/Acc/Work/_1.ics"}},
      // The default folders; contacts, events and tasks in one file each.
      {kTargetMailboxArchive, {"out/Calendar/Calendar.ics", "out/Contacts/Contacts.vcf", "out/Notes/Memo_1.txt",
                               "out/Tasks/Tasks.ics"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.format);
    cvtest::TempDir dir;
    // The source files sit beside "out", not in it, so they stay out of the listing below.
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    auto provider = MakeOutputStoreProvider(c.format, (dir / "out").string());
    for (const auto& item : OtherKinds(dir / "src")) EXPECT_EQ(Write(*provider, work, item).code, AssetWritten);
    // One store per kind: contacts, calendar, tasks and notes.
    EXPECT_EQ(provider->GetOutputStores().size(), 4u);
    provider->CloseOutputStores(nullptr, nullptr);
    std::vector<std::string> got;
    // The listing is relative to "out", so the prefix is put back to match the paths in the cases,
    // which start at the temporary folder.
    for (const std::string& f : FilesBelow(dir / "out")) got.push_back("out/" + f);
    EXPECT_EQ(got, c.files);
    // Index 3 is the tasks file in both cases, since the lists are sorted: Calendar, Contacts,
    // Notes, Tasks. A new case has to keep it there.
    const std::string tasks = cvtest::ReadFileBytes(dir / c.files[3]);
    // The source file has no VERSION or PRODID, so the writer must supply its own calendar frame
    // and copy only the VTODO into it. The bytes are the same for a file per item and for the
    // joined file.
    EXPECT_EQ(tasks, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Corvane Mail Export//EN\r\nBEGIN:VTODO\r\nUID:t\r\n"
                     "END:VTODO\r\nEND:VCALENDAR\r\n");
  }
}

TEST(ArchivePackageProvider, PackagesPerSourceStoreAndTheirFolders) {
  cvtest::TempDir dir;
  fs::create_directories(dir / "Apple Mail Export.rge");  // an older package is left alone
  // With both flags true each source store gets its own package; further down, both false give one
  // package for all.
  OutputMSEStoreProvider p(dir.path().string(), L"Apple Mail Export", true, true);
  auto s1 = TestStore::Make(L"One");
  auto s2 = TestStore::Make(L"Two");
  auto work = s1->Add(s1->Add(s1->GetRootFolderMutable(), L"Acc"), L"Work");
  auto inbox = s2->Add(s2->GetRootFolderMutable(), L"Inbox");
  fs::create_directories(dir / "src");
  const auto items = OtherKinds(dir / "src");
  EXPECT_EQ(Write(p, work, Mail("a")).code, AssetWritten);
  EXPECT_EQ(Write(p, work, items[0]).code, AssetWritten);  // contact
  EXPECT_EQ(Write(p, work, items[1]).code, AssetWritten);  // event
  EXPECT_EQ(Write(p, inbox, Mail("b")).code, AssetWritten);
  // An assertion and not an expectation, because the list is indexed below and a shorter one would
  // be read out of bounds.
  ASSERT_EQ(p.GetOutputStores().size(), 2u);
  p.CloseOutputStores(nullptr, nullptr);
  // Numbers follow the order in which source stores first wrote an item. The plain name is taken
  // by the old package, so the first store gets (1) and the second gets (2).
  const fs::path first = dir / "Apple Mail Export (1).rge", second = dir / "Apple Mail Export (2).rge";
  // Closing does not empty the list; a closed store can still be asked for its name.
  EXPECT_EQ(p.GetOutputStores()[0]->GetDisplayName(), L"Apple Mail Export (1).rge");
  // In a package a mail folder is a directory holding an mbox file of the same name, so Work
  // becomes Work/Work.mbox.
  EXPECT_TRUE(fs::is_regular_file(first / "Mail" / "Acc" / "Work" / "Work.mbox"));
  // Contacts and events go to one file with a fixed name; the source path Acc/Work leaves no trace
  // here.
  EXPECT_TRUE(fs::is_regular_file(first / "Contacts" / "OUTLOOKEXPORTEDADR0000000A"));
  EXPECT_TRUE(fs::is_regular_file(first / "Calendar" / "OUTLOOKEXPORTEDCAL0000000A"));
  EXPECT_TRUE(fs::is_regular_file(second / "Mail" / "Inbox" / "Inbox.mbox"));
  EXPECT_TRUE(fs::is_empty(dir / "Apple Mail Export.rge"));

  // One package shared by all source stores.
  cvtest::TempDir shared;
  // The new folder holds no older package, so the plain name is free and gets no number. The
  // source stores are the ones used above, which shows that the packages belong to the provider
  // and not to the source.
  OutputMSEStoreProvider one(shared.path().string(), L"Apple Mail Export", false, false);
  EXPECT_EQ(Write(one, work, Mail("a")).code, AssetWritten);
  EXPECT_EQ(Write(one, inbox, Mail("b")).code, AssetWritten);
  EXPECT_EQ(one.GetOutputStores().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(shared / "Apple Mail Export.rge" / "Mail" / "Inbox" / "Inbox.mbox"));
}

TEST(ArchivePackageProvider, APackageThatFailedIsNotTriedAgain) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "out", "a file where the output folder should be");
  // The constructor accepts a path it cannot use. The error comes with the first request for an
  // output folder.
  OutputMSEStoreProvider p((dir / "out").string(), L"Apple Mail Export", true, true);
  auto source = TestStore::Make(L"Lib");
  auto inbox = source->Add(source->GetRootFolderMutable(), L"Inbox");
  // The reason names the path and the system's words; the same answer later, not tried again.
  for (const char* subject : {"x", "y"}) {
    try {
      p.GetOutputFolder(inbox, Mail(subject), false);
      // Records the failure without leaving the loop, so the second subject is still tried.
      ADD_FAILURE() << "no error for " << subject;
    } catch (const OutputTargetError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / "out").string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
      // The error keeps the system's code next to the text, so callers can test it without parsing
      // the message.
      EXPECT_EQ(e.SystemError(), ENOTDIR);
    }
    // After the first failure the obstacle is replaced by a real folder, so a second attempt would
    // succeed. Getting the same error for "y" therefore proves that the first result was
    // remembered.
    if (std::string(subject) == "x") {
      fs::remove(dir / "out");
      fs::create_directories(dir / "out");
    }
  }
  // A package that failed to open is not listed among the stores, and the now usable folder stays
  // empty.
  EXPECT_TRUE(p.GetOutputStores().empty());
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(GeneralFormatProvider, SubfolderNamesAreUniqueAndStoresShared) {
  cvtest::TempDir dir;
  // Takes the plain name before the provider exists, so mail has to move to "Mails (1)" while
  // notes keep theirs. A kind without a store answers with an empty path.
  fs::create_directories(dir / "Mails");
  OutputGeneralFormatStoreProvider p(dir.path().string(), kTargetEML, {}, {}, false);
  EXPECT_EQ(p.GetSubfolderPath(kAssetTypeEmail), (dir / "Mails (1)").string());
  EXPECT_EQ(p.GetSubfolderPath(kAssetTypeNote), (dir / "Notes").string());
  EXPECT_EQ(p.GetSubfolderPath(kAssetTypeJournal), "");
  // Two source stores: one mail store, their folders of the same path in one output folder.
  auto s1 = TestStore::Make(L"One");
  auto s2 = TestStore::Make(L"Two");
  auto f1 = s1->Add(s1->GetRootFolderMutable(), L"Inbox");
  auto f2 = s2->Add(s2->GetRootFolderMutable(), L"Inbox");
  // Compares pointers, not paths: both source folders must get the very same output folder object.
  EXPECT_EQ(p.GetOutputFolder(f1, Mail("x"), false), p.GetOutputFolder(f2, Mail("y"), false));
  EXPECT_EQ(p.GetOutputStores().size(), 1u);
  // The notes path was asked for above, yet no folder was made: choosing a path does not touch the
  // disk.
  EXPECT_FALSE(fs::exists(dir / "Notes"));
}

// The provider keeps the folder it mapped last: asked again for it, for another source folder
// in between, for a folder of the same name elsewhere, for another kind of the same folder or
// for a folder of another source store (a folder of its own per store), each gets its own.
TEST(GeneralFormatProvider, EachSourceFolderMapsToItsOwnFolderWhateverCameBefore) {
  cvtest::TempDir dir;
  OutputGeneralFormatStoreProvider p(dir.path().string(), kTargetEML, {}, {}, true);
  // Both stores have the same name, so the one mapped later gets a number. The expected paths rely
  // on s1 being asked for first.
  auto s1 = TestStore::Make(L"Lib");
  auto s2 = TestStore::Make(L"Lib");
  auto work = s1->Add(s1->GetRootFolderMutable(), L"Work");
  auto home = s1->Add(s1->GetRootFolderMutable(), L"Home");
  auto homeWork = s1->Add(home, L"Work");
  auto otherWork = s2->Add(s2->GetRootFolderMutable(), L"Work");
  auto note = std::make_shared<FakeAsset>(L"n", kAssetTypeNote);
  // The turns cover an immediate repeat, a return after another folder, a second "Work" under
  // Home, and a switch between stores. Matching by name alone would mix up /Lib/Work/,
  // /Lib/Home/Work/ and /Lib (1)/Work/.
  const std::pair<std::shared_ptr<IAssetFolder>, std::wstring> turns[] = {
      {work, L"/Lib/Work/"},          {work, L"/Lib/Work/"},     {home, L"/Lib/Home/"},
      {work, L"/Lib/Work/"},          {homeWork, L"/Lib/Home/Work/"}, {otherWork, L"/Lib (1)/Work/"},
      {work, L"/Lib/Work/"},          {otherWork, L"/Lib (1)/Work/"},
  };
  std::map<std::wstring, std::shared_ptr<IAssetFolderMutable>> seen;
  for (const auto& [source, path] : turns) {
    SCOPED_TRACE(path);
    std::shared_ptr<IAssetFolderMutable> mail = p.GetOutputFolder(source, Mail("x"), false);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->GetFullPath(), path);
    // The mail store is at the front because the first turn asks for mail before notes; swapping
    // the two requests would break this line.
    EXPECT_EQ(mail->GetAssetStore(), p.GetOutputStores().front());
    // emplace keeps an entry that is already there, so "at" points to the folder from the first
    // turn with this path. Later turns must return that same object and not an equal new one.
    auto [at, added] = seen.emplace(path, mail);
    if (!added) {
      EXPECT_EQ(at->second, mail);
    }
    // The same source folder for another kind: that kind's store.
    std::shared_ptr<IAssetFolderMutable> notes = p.GetOutputFolder(source, note, false);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->GetFullPath(), path);
    EXPECT_NE(notes->GetAssetStore(), mail->GetAssetStore());
  }
  // Mapping alone creates the directories: no item was written and no store was closed.
  EXPECT_TRUE(fs::is_directory(dir / "Mails" / "Lib" / "Home" / "Work"));
  EXPECT_TRUE(fs::is_directory(dir / "Notes" / "Lib (1)" / "Work"));
}

TEST(GeneralFormatProvider, PerSourceStoreFolders) {
  cvtest::TempDir dir;
  OutputGeneralFormatStoreProvider p(dir.path().string(), kTargetEML, {}, {}, true);
  auto s1 = TestStore::Make(L"Lib");
  auto s2 = TestStore::Make(L"Lib");
  auto f1 = s1->Add(s1->GetRootFolderMutable(), L"Inbox");
  auto f2 = s2->Add(s2->GetRootFolderMutable(), L"Inbox");
  // The order counts: the store mapped first keeps the plain name, and the second one of that name
  // becomes "Lib (1)".
  EXPECT_EQ(p.GetOutputFolder(f1, Mail("x"), false)->GetFullPath(), L"/Lib/Inbox/");
  EXPECT_EQ(p.GetOutputFolder(f2, Mail("y"), false)->GetFullPath(), L"/Lib (1)/Inbox/");
}

TEST(GeneralFormatProvider, AStoreThatFailedToOpenIsNotTriedAgain) {
  cvtest::TempDir dir;
  OutputGeneralFormatStoreProvider p(dir.path().string(), kTargetEML, {}, {}, false);
  auto source = TestStore::Make(L"Lib");
  auto inbox = source->Add(source->GetRootFolderMutable(), L"Inbox");
  // Written before the constructor ran, this file would only have led to another folder name,
  // "Mails (1)", and no error.
  cvtest::WriteFileBytes(dir / "Mails", "not a folder");  // taken after the path was chosen
  for (const char* subject : {"x", "y"}) {
    try {
      p.GetOutputFolder(inbox, Mail(subject), false);
      ADD_FAILURE() << "no error for " << subject;
    } catch (const OutputTargetError& e) {
      EXPECT_EQ(std::string(e.what()), "Making the folder \"" + (dir / "Mails").string() + "\" failed (Not a directory)");
    }
    // The first pass clears the obstacle, so a retry could succeed. On the second pass there is
    // nothing to remove, and fs::remove then returns false without throwing.
    fs::remove(dir / "Mails");
  }
  EXPECT_TRUE(p.GetOutputStores().empty());
  // A folder here would mean that the second request had tried again.
  EXPECT_FALSE(fs::exists(dir / "Mails"));
}

TEST(FolderSelection, EveryKindNoRootsAndEmptyFolders) {
  auto store = TestStore::Make(L"Lib");
  auto root = store->GetRootFolderMutable();
  auto a = store->Add(root, L"A");
  a->SetItemCount(3);
  auto notes = store->Add(a, L"Notes", kFolderTypeNotes);
  notes->SetItemCount(2);
  store->Add(notes, L"UnderNotes")->SetItemCount(1);
  store->Add(root, L"Tasks", kFolderTypeTasks)->SetItemCount(1);
  // D holds no items but has a filled subfolder, so skipping empty folders must drop D and still
  // reach E below it.
  auto d = store->Add(root, L"D");
  d->SetItemCount(0);
  store->Add(d, L"E")->SetItemCount(4);
  store->Add(root, L"F")->SetItemCount(0);
  // A negative count is not the same as empty: G stays in the list even when empty folders are
  // left out.
  store->Add(root, L"G")->SetItemCount(-1);
  // Turns folders into full paths in the order given, so the comparisons check order as well as
  // content. Tasks was added second but is expected last, after its siblings by name.
  auto names = [](const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
    std::vector<std::wstring> out;
    for (const auto& f : folders) out.push_back(f->GetFullPath());
    return out;
  };
  // Notes and tasks folders are exported like any other: a PST source holds them.
  EXPECT_EQ(names(CollectExportFolders(root, false)),
            (std::vector<std::wstring>{L"/A/", L"/A/Notes/", L"/A/Notes/UnderNotes/", L"/D/", L"/D/E/", L"/F/",
                                       L"/G/", L"/Tasks/"}));
  EXPECT_EQ(names(CollectExportFolders(root, true)),
            (std::vector<std::wstring>{L"/A/", L"/A/Notes/", L"/A/Notes/UnderNotes/", L"/D/E/", L"/G/", L"/Tasks/"}));
  // The starting folder is part of the result unless it is the root, which is left out of the
  // lists above.
  EXPECT_EQ(names(CollectExportFolders(d, false)), (std::vector<std::wstring>{L"/D/", L"/D/E/"}));
  EXPECT_EQ(names(CollectExportFolders(notes, false)),
            (std::vector<std::wstring>{L"/A/Notes/", L"/A/Notes/UnderNotes/"}));
  // The negative count of G adds nothing: 3 + 2 + 1 for A and below, 4 for E and 1 for Tasks make
  // 11. Adding -1 as it stands would give 10.
  EXPECT_EQ(SumItemCounts(CollectExportFolders(root, false)), 11);
  std::vector<std::wstring> visited;
  // Unlike the collected list, this walk visits the root as well, and each parent before its
  // children.
  ForEachSelectableFolder(root, [&](const std::shared_ptr<IAssetFolder>& f) { visited.push_back(f->GetFullPath()); });
  EXPECT_EQ(visited, (std::vector<std::wstring>{L"/", L"/A/", L"/A/Notes/", L"/A/Notes/UnderNotes/", L"/D/", L"/D/E/",
                                                L"/F/", L"/G/", L"/Tasks/"}));
  // The window's tree still leaves these kinds out (its Apple Mail sources have none).
  EXPECT_TRUE(IsHiddenFolderType(kFolderTypeNotes) && IsHiddenFolderType(kFolderTypeTasks) &&
              IsHiddenFolderType(kFolderTypeJournal) && !IsHiddenFolderType(kFolderTypeMail));
}

// An EML tree of three messages in two folders as the source of a whole run.
std::shared_ptr<EMLAssetStore> EMLSource(const fs::path& dir) {
  for (const char* name : {"Inbox/one.eml", "Inbox/two.eml", "Work/three.eml"}) {
    fs::create_directories((dir / name).parent_path());
    cvtest::WriteFileBytes(dir / name, std::string("From: a@example.com\r\nSubject: ") + name + "\r\n\r\nbody\r\n");
  }
  auto store = std::make_shared<EMLAssetStore>(dir.string(), L"", 0, ":memory:");
  // An expectation is used because the ASSERT macros return without a value and do not compile in
  // a function that returns one. The store has to be open before its folders are collected.
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  return store;
}

TEST(ExportRun, WritesIntoAUniqueFolderWithTheLog) {
  cvtest::TempDir dir;
  auto store = EMLSource(dir / "src");
  // Both the plain name and (1) are taken, so the run has to go on to (2).
  fs::create_directories(dir / "out" / "Apple Mail Export");
  fs::create_directories(dir / "out" / "Apple Mail Export (1)");
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = kTargetMBOX;
  request.chosenFolder = (dir / "out").string();
  auto presenter = std::make_shared<RecordingPresenter>();
  // One object serves as both progress display and cancel switch; the local pointer stays so its
  // counter can be read after the run.
  request.presenter = presenter;
  request.cancel = presenter;
  const ExportRunOutcome outcome = RunExport(request);
  ASSERT_TRUE(outcome.started) << outcome.errorMessage;
  EXPECT_EQ(outcome.outputFolder, (dir / "out" / "Apple Mail Export (2)").string());
  EXPECT_EQ(outcome.logPath, (dir / "out" / "Apple Mail Export (2)" / "Detailed Log Report.txt").string());
  EXPECT_EQ(outcome.result.status, ExportSucceeded);
  // Two messages from Inbox and one from Work; the presenter must have been advanced once for
  // each.
  EXPECT_EQ(outcome.result.processedCount, 3);
  EXPECT_EQ(presenter->advanced, 3u);
  EXPECT_TRUE(outcome.briefReport.find(L"Total number of items processed:3") != std::wstring::npos);
  // The log starts with the UTF-8 byte order mark.
  EXPECT_EQ(cvtest::ReadFileBytes(outcome.logPath).substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "Apple Mail Export (2)" / "Mails" / "Inbox.mbox"));
}

TEST(ExportRun, CancelledBeforeTheFirstItemLeavesTheLog) {
  cvtest::TempDir dir;
  auto store = EMLSource(dir / "src");
  // No presenter and no target format are set, so the run has to manage with the defaults. The
  // folder "out" does not exist yet either.
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.chosenFolder = (dir / "out").string();
  auto presenter = std::make_shared<RecordingPresenter>();
  // Set before the run starts, so the first check for cancelling already sees it.
  presenter->canceled = true;
  request.cancel = presenter;
  const ExportRunOutcome outcome = RunExport(request);
  EXPECT_EQ(outcome.result.status, ExportCanceled);
  EXPECT_TRUE(fs::is_regular_file(outcome.logPath));
  // No item reached a store, so no mail folder was made, although the output folder and its log
  // exist.
  EXPECT_FALSE(fs::exists(fs::path(outcome.outputFolder) / "Mails"));
}

TEST(ExportRun, RefusesWhatItCannotWrite) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "file", "x");
  ExportRunRequest request;
  // A regular file stands where a parent folder is needed, so nothing can be created below it. The
  // request names no source folders; the failure comes from the output folder alone.
  request.chosenFolder = (dir / "file" / "sub").string();
  ExportRunOutcome outcome = RunExport(request);
  EXPECT_FALSE(outcome.started);
  EXPECT_NE(outcome.errorMessage.find("Failed to save converted data at following path:\n\n" +
                                      (dir / "file" / "sub" / "Apple Mail Export").string()),
            std::string::npos);
  // The system's reason, not a guess.
  EXPECT_NE(outcome.errorMessage.find("The folder cannot be made: Not a directory."), std::string::npos)
      << outcome.errorMessage;
  // This flag tells a refusal because of the source apart from a folder that could not be made;
  // both leave "started" false.
  EXPECT_FALSE(outcome.outputInsideSource);
  EXPECT_EQ(FilesBelow(dir.path()), (std::vector<std::string>{"file"}));
  // The archive package is written too; with nothing to export no package is made.
  request.chosenFolder = dir.path().string();
  // The request is used again with a folder that can be written. It still lists no source folders,
  // so the run starts and writes its log, but no item ever calls for a package.
  request.targetFormat = kTargetArchivePackage;
  outcome = RunExport(request);
  EXPECT_TRUE(outcome.started);
  EXPECT_TRUE(fs::is_regular_file(outcome.logPath));
  EXPECT_FALSE(fs::exists(dir / "Apple Mail Export" / "Apple Mail Export.rge"));
}

// The output may not be the source nor lie inside it, links resolved; a folder beside it whose
// name only begins with the source's name is fine.
TEST(ExportRun, RefusesAnOutputFolderInsideTheSource) {
  cvtest::TempDir dir;
  fs::create_directories(dir / "lib" / "Mail");
  // Starts with the same letters as "lib", so comparing the paths as plain text would wrongly
  // count it as inside the source.
  fs::create_directories(dir / "library");
  fs::create_directory_symlink(dir / "lib", dir / "link");
  cvtest::WriteFileBytes(dir / "box.mbox", "From x\n");
  // Some chosen folders, such as lib/Mail/new and lib/x, do not exist, so links and ".." must be
  // resolved even when the end of the path is missing. For example, library/../lib/x comes down to
  // lib/x, which is inside lib.
  const struct {
    const char* name;
    fs::path chosen;
    fs::path source;
    bool refused;
  } cases[] = {
      {"the source", dir / "lib", dir / "lib", true},
      {"the source with a slash", fs::path((dir / "lib").string() + "/"), dir / "lib", true},
      {"inside", dir / "lib" / "Mail" / "new", dir / "lib", true},
      {"inside through a link", dir / "link" / "Mail", dir / "lib", true},
      {"the source named through a link", dir / "lib" / "x", dir / "link", true},
      {"climbing back in", dir / "library" / ".." / "lib" / "x", dir / "lib", true},
      {"a file source", dir / "box.mbox", dir / "box.mbox", true},
      {"beside, a longer name", dir / "library", dir / "lib", false},
      {"above", dir.path(), dir / "lib", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty answer means that no source holds the output, so it must be empty exactly when the
    // case is not refused.
    EXPECT_EQ(SourceHoldingOutput(c.chosen.string(), {c.source.string()}).empty(), !c.refused);
    ExportRunRequest request;
    request.chosenFolder = c.chosen.string();
    request.sourcePath = c.source.string();
    // Allowed cases are checked through the rule alone; a real run would make output folders in
    // the tree the later cases use.
    if (!c.refused) continue;
    const ExportRunOutcome outcome = RunExport(request);
    EXPECT_FALSE(outcome.started);
    EXPECT_TRUE(outcome.outputInsideSource);
    EXPECT_NE(outcome.errorMessage.find("The output folder cannot be inside the source."), std::string::npos);
  }
  // The refusal comes before anything is written: after all the refused runs the source holds no
  // file, not even a log.
  EXPECT_EQ(FilesBelow(dir / "lib"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace cvexporttest
