// A source that vanishes or shrinks while it is exported: an EML folder or an mbox file removed,
// a folder of mbox files removed, an mbox file cut short. What the run did not read is named
// under "Folders not read" with the reason (an mbox file cut short with the messages read), and
// the run ends as failed; everything it wrote is counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "formats/EMLAssetStore.h"
#include "formats/MBOXAssetStore.h"

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;

namespace {

// Messages far larger than a read buffer, so that a file cut short is met while it is read.
std::string Message(const std::string& subject) {
  std::string body;
  for (int line = 0; line < 200; ++line) body += "Line " + std::to_string(1000 + line) + " of " + subject + ", to give it length.\n";
  return "From: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@corvane.test>\n\n" + body;
}

// Runs `action` once, when the export has taken `at` items.
class ActingPresenter : public IProgressPresenter {
 public:
  ActingPresenter(int at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t) override {}
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t) override {
    if (++advanced_ == at_) action_();
  }
  void SetCurrentLabel(const std::wstring&) override {}
  void SetOverallLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring&) override {}

 private:
  int at_;
  int advanced_ = 0;
  std::function<void()> action_;
};

struct Case {
  const char* what;
  bool mbox;  // an MBOX tree, else an EML tree
  // What the run meets, relative to the source: removed, or (cut) cut to half its size.
  const char* changed;
  bool cut;
  int at;  // after this many items
  int written;  // messages the run writes
  const char* unread;  // the start of the "Folders not read" entry
  const char* reason;  // a text in it
};

void MakeTree(const fs::path& src, bool mbox) {
  if (mbox) {
    const std::pair<const char*, int> files[] = {{"Inbox.mbox", 6}, {"Work.mbox", 3}, {"Old/2023.mbox", 2}};
    for (const auto& [name, count] : files) {
      std::string data;
      for (int n = 0; n < count; ++n)
        data += "From a@example.com Tue Dec 15 10:00:00 2026\n" + Message(fs::path(name).stem().string() + "-" +
                                                                          std::to_string(n)) + "\n";
      fs::create_directories((src / name).parent_path());
      cvtest::WriteFileBytes(src / name, data);
    }
    return;
  }
  const std::pair<const char*, int> folders[] = {{"Inbox", 4}, {"Work", 3}};
  for (const auto& [name, count] : folders)
    for (int n = 0; n < count; ++n) {
      fs::create_directories(src / name);
      cvtest::WriteFileBytes(src / name / (std::to_string(n) + ".eml"), Message(name + std::string("-") + std::to_string(n)));
    }
}

}  // namespace

TEST(SourceVanished, WhatTheRunCouldNotReadIsNamed) {
  const Case cases[] = {
      {"an EML folder removed", false, "Work", false, 2, 4, "/Work/: its items could not be listed", "No such file"},
      {"an mbox file removed", true, "Work.mbox", false, 2, 6 + 2, "/Work/: its items could not be listed",
       "No such file"},
      {"a folder of mbox files removed", true, "Old", false, 2, 6 + 3, "/Old/2023/: its items could not be listed",
       "No such file"},
      {"an mbox file cut short", true, "Inbox.mbox", true, 2, 3 + 3 + 2,
       "/Inbox/: its items could not be read completely", "cut short while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    const fs::path src = dir / "src";
    MakeTree(src, c.mbox);
    std::shared_ptr<IAssetStoreMutable> store;
    if (c.mbox) store = std::make_shared<MBOXAssetStore>(src.string(), L"", ":memory:", kStoreTypeMBOX);
    else store = std::make_shared<EMLAssetStore>(src.string(), L"", 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    const fs::path changed = src / c.changed;
    auto presenter = std::make_shared<ActingPresenter>(c.at, [&] {
      if (c.cut) fs::resize_file(changed, fs::file_size(changed) / 2);
      else fs::remove_all(changed);
    });
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetMBOX;
    request.chosenFolder = (dir / "out").string();
    request.presenter = presenter;
    const ExportRunOutcome outcome = RunExport(request);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.status, ExportFailed);
    EXPECT_EQ(outcome.result.processedCount, c.written);
    ASSERT_EQ(outcome.result.unreadFolders.size(), 1u);
    const std::wstring entry = outcome.result.unreadFolders.front();
    EXPECT_EQ(entry.rfind(CorvaneStringUtilities::UTF8ToWString(c.unread), 0), 0u) << entry;
    EXPECT_NE(entry.find(CorvaneStringUtilities::UTF8ToWString(c.reason)), std::wstring::npos) << entry;
    if (c.cut) {
      EXPECT_NE(entry.find(L"; 3 messages read"), std::wstring::npos) << entry;
    }
    store->Close(nullptr, nullptr);
  }
}
