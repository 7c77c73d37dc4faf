#pragma once
// Fake sources, targets, providers, loggers and presenters for the export driver's tests.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/AssetTestSupport.h"
#include "core/model/AssetBases.h"
#include "core/runtime/Logger.h"

namespace cvexporttest {

using namespace CorvaneMIMEEngineCommon;
using cvassettest::TestFolder;
using cvassettest::TestStore;

// Every regular file below `root`, relative to it, sorted.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

// An item of any kind with a preview text.
class FakeAsset : public IAsset {
 public:
  FakeAsset(std::wstring preview, int32_t kind) : preview_(std::move(preview)), kind_(kind) {}
  std::wstring GetPreviewText() override { return preview_; }
  std::wstring GetFileTitle() override { return preview_; }
  int32_t GetAssetType() override { return kind_; }
  uint64_t GetSize() override { return 1; }
  void ConvertToXML() override {}
  // What a write adds to the summary (a part it could not convert).
  void Append(const std::wstring& more) { preview_ += more; }
  // What a write found it could not convert: the item's own warning reason.
  void Warn(const std::wstring& reason) { WarnFor(reason); }

 private:
  std::wstring preview_;
  int32_t kind_;
};

// One item as the source hands it out, and what the target answers for it.
struct Step {
  std::wstring preview = L"item";
  int32_t status = kQueryStatusRead;
  int32_t change = kChangeNew;
  bool noItem = false;
  int32_t kind = kAssetTypeEmail;
  uint64_t size = 1;
  int32_t code = AssetWritten;  // answer of the target's AddAsset
  bool throwOnAdd = false;
  bool stopOnAdd = false;       // the write heeds a stop part way (RunCanceled)
  bool noTarget = false;        // the provider has no folder for it
  std::wstring target = L"Out"; // which target folder the provider answers
  bool throwOnIncrement = false;
  std::string writeError;       // the system's reason for a refused write (code 4), with a path
  std::string reason;           // why it was written with a warning (code 1) or holds nothing (code 3)
  std::wstring addedToPreview;  // what the write adds to the item's summary
  std::wstring itemReason;      // the warning reason the write gives the item itself
  int writeErrno = 0;           // ...and its number
  bool targetUnusable = false;  // ...refused when the item's file was to be made
  int targetError = 0;          // the provider cannot make the target: OutputTargetError with this number
  std::string writtenFile;      // a real file the target writes and names, with its identity
  std::function<void(const std::string&)> afterWrite;  // done to that file before the target answers
};

class ScriptedIterator : public AssetIteratorBase {
 public:
  ScriptedIterator(std::vector<Step> steps, int32_t countResult)
      : steps_(std::move(steps)), countResult_(countResult) {}
  std::shared_ptr<IAssetQueryResult> GetCurrent() override {
    const Step& s = steps_.at(at_);
    const std::string id = "id" + std::to_string(at_);
    if (s.change == kChangeDeleted) return std::make_shared<DeleteAssetQueryResult>(id, s.size, s.status);
    std::shared_ptr<IAsset> item = s.noItem ? nullptr : std::make_shared<FakeAsset>(s.preview, s.kind);
    return std::make_shared<NewAssetQueryResult>(item, s.size, id, s.status);
  }
  void Increment() override {
    if (started_ && steps_.at(at_).throwOnIncrement) throw std::runtime_error("source went away");
    at_ = started_ ? at_ + 1 : 0;
    started_ = true;
  }
  bool HasCurrent() override { return started_ && at_ < steps_.size(); }
  int32_t GetItemCount(uint64_t* out) override {
    *out = steps_.size();
    return countResult_;
  }
  void SetMailForm(MailForm form) override {
    mailForm = form;
    mailFormBeforeFirst = !started_;
  }
  const Step& Current() const { return steps_.at(at_); }

  MailForm mailForm = MailForm::kNone;  // as the run set it
  bool mailFormBeforeFirst = false;

 private:
  std::vector<Step> steps_;
  size_t at_ = 0;
  bool started_ = false;
  int32_t countResult_;
};

// A source folder whose items are scripted.
class ScriptedFolder : public TestFolder {
 public:
  using TestFolder::TestFolder;
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t, const PresenterPtr&, const CancelablePtr&,
                                                      const LoggerPtr&) override {
    if (noIterator) return nullptr;
    if (iteratorThrows) throw std::runtime_error("the store went away");
    auto it = std::make_shared<ScriptedIterator>(steps, countResult);
    if (firstFails) return std::make_shared<FailingFirst>(it);
    lastIterator = it;
    return it;
  }
  std::wstring GetReadWarning() override { return readWarning; }
  std::vector<Step> steps;
  std::wstring readWarning;  // read through a fallback
  bool noIterator = false;
  bool iteratorThrows = false;
  bool firstFails = false;
  int32_t countResult = 0;
  std::shared_ptr<ScriptedIterator> lastIterator;

 private:
  struct FailingFirst : IAssetIterator {
    explicit FailingFirst(std::shared_ptr<ScriptedIterator> inner) : inner(std::move(inner)) {}
    int32_t First() override { return 2; }
    int32_t GetLastError() override { return 2; }
    std::shared_ptr<IAssetQueryResult> GetCurrent() override { return inner->GetCurrent(); }
    void Increment() override { inner->Increment(); }
    bool HasCurrent() override { return false; }
    int32_t GetItemCount(uint64_t* out) override { return inner->GetItemCount(out); }
    std::shared_ptr<ScriptedIterator> inner;
  };
};

// The one batch a file keeps open across its target folders (a PST file's): the targets that
// share one are folders of one file.
struct SharedBatch {
  bool unsaved = false;
  bool saveFails = false;  // its save fails as a full disk would
  std::function<void()> onSave;  // called at every save
  // Set: the file numbers the items it takes and answers after each what its saves hold (as a
  // PST file does), and the driver marks its saves in the log.
  std::function<SavedItems(uint64_t)> answer;
  uint64_t taken = 0;
  uint64_t onDiskAtFailure = 0;  // what a failing save says reached the disk before it
};

// A target folder that records the calls of the driver into a shared journal.
class RecordingTarget : public TestFolder {
 public:
  RecordingTarget(const std::wstring& name, std::weak_ptr<IAssetStoreMutable> store,
                  std::weak_ptr<IAssetFolderMutable> parent, std::shared_ptr<std::vector<std::string>> journal)
      : TestFolder(name, std::move(store), std::move(parent)), journal_(std::move(journal)) {}
  bool BeginAddAssets(const std::shared_ptr<IAssetFolder>&, const PresenterPtr&, const LoggerPtr&) override {
    journal_->push_back("begin " + Name());
    return true;
  }
  void EndAddAssets(const std::shared_ptr<IAssetFolder>&, const PresenterPtr&, const LoggerPtr&) override {
    journal_->push_back("end " + Name());
    if (saveFailsOnEnd) throw OutputSaveError("fwrite failed");
    if (throwOnEnd) throw std::runtime_error("disk full");
  }
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr&, const LoggerPtr&,
                            const CancelablePtr&, const std::string& itemId) override {
    journal_->push_back("add " + Name() + " " + itemId);
    const Step& s = source->lastIterator->Current();
    if (s.throwOnAdd) throw std::runtime_error("bad item");
    if (s.stopOnAdd) throw RunCanceled();
    if (batch) batch->unsaved = true;
    AssetWriteResult r;
    r.code = s.code;
    if (batch && batch->answer) {
      r.itemNumber = ++batch->taken;
      r.saves = batch->answer(r.itemNumber);
    }
    r.reason = s.reason;
    if (!s.addedToPreview.empty())
      if (auto* fake = dynamic_cast<FakeAsset*>(asset.get())) fake->Append(s.addedToPreview);
    if (!s.itemReason.empty())
      if (auto* fake = dynamic_cast<FakeAsset*>(asset.get())) fake->Warn(s.itemReason);
    if (!s.writeError.empty()) {
      r.message = "/target/" + Name() + "/" + itemId + ".eml";
      r.writeError = s.writeError;
      r.writeErrno = s.writeErrno;
      r.targetUnusable = s.targetUnusable;
    }
    if (!s.writtenFile.empty()) {
      std::ofstream(s.writtenFile, std::ios::binary) << itemId;
      struct stat st {};
      if (::stat(s.writtenFile.c_str(), &st) == 0) {
        r.fileKnown = true;
        r.fileDevice = static_cast<uint64_t>(st.st_dev);
        r.fileInode = static_cast<uint64_t>(st.st_ino);
      }
      r.message = s.writtenFile;
      if (s.afterWrite) s.afterWrite(s.writtenFile);
    }
    return r;
  }
  bool HasUnsavedBatch() override { return batch && batch->unsaved; }
  bool SavesInBatches() override { return batch && batch->answer; }
  void SaveBatch(const PresenterPtr&) override {
    journal_->push_back("save " + Name());
    if (batch && batch->onSave) batch->onSave();
    if (batch && batch->saveFails) throw OutputSaveError("fwrite failed", batch->onDiskAtFailure);
    if (batch) batch->unsaved = false;
  }
  std::string Name() {
    const std::wstring name = GetDisplayName();
    return std::string(name.begin(), name.end());
  }

  std::shared_ptr<ScriptedFolder> source;  // whose current step says what to answer
  // Set: the end of a batch leaves it open in the file, saved by SaveBatch; else each batch's
  // end saves it.
  std::shared_ptr<SharedBatch> batch;
  bool throwOnEnd = false;
  bool saveFailsOnEnd = false;  // the end of the batch fails to save the target's file

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
};

// Hands out the target named by the item's step, or nothing.
class FakeProvider : public IOutputStoreProvider {
 public:
  std::shared_ptr<IAssetFolderMutable> GetOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                       const std::shared_ptr<IAsset>&, bool useDefault) override {
    auto folder = std::dynamic_pointer_cast<ScriptedFolder>(sourceFolder);
    const Step& s = folder->lastIterator->Current();
    lastUseDefault = useDefault;
    if (s.noTarget) return nullptr;
    ++targetRequests;
    if (s.targetError) throw OutputTargetError("Making the folder", "/target/" + WideToNarrow(s.target), s.targetError);
    auto found = targets.find(s.target);
    if (found == targets.end()) return nullptr;
    found->second->source = folder;
    return found->second;
  }
  std::wstring WhyNotTaken(const std::shared_ptr<IAsset>& asset) override {
    auto found = refusals.find(asset->GetAssetType());
    return found == refusals.end() ? std::wstring() : found->second;
  }
  MailForm GetMailForm() override { return mailForm; }
  std::vector<std::shared_ptr<IAssetStoreMutable>> GetOutputStores() override { return {}; }
  int32_t CloseOutputStores(const PresenterPtr&, const LoggerPtr&) override { return 0; }
  std::vector<OutputItemLost> FinishOutput() override {
    ++finished;
    return lostAtFinish;
  }

  std::map<std::wstring, std::shared_ptr<RecordingTarget>> targets;
  std::vector<OutputItemLost> lostAtFinish;  // what FinishOutput answers
  int finished = 0;
  MailForm mailForm = MailForm::kNone;
  std::map<int32_t, std::wstring> refusals;  // item kinds this output does not take, and why
  bool lastUseDefault = false;
  int targetRequests = 0;  // GetOutputFolder calls that reached a target or its failure

 private:
  static std::string WideToNarrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};

// Writes one item as the export driver does: target, batch begin, the item, batch end.
inline AssetWriteResult Write(IOutputStoreProvider& p, const std::shared_ptr<IAssetFolder>& source,
                              const std::shared_ptr<IAsset>& item, bool useDefault = false) {
  auto target = p.GetOutputFolder(source, item, useDefault);
  if (!target) return AssetWriteResult{};
  target->BeginAddAssets(source, nullptr, nullptr);
  AssetWriteResult r = target->AddAsset(item, nullptr, nullptr, nullptr, "id");
  target->EndAddAssets(source, nullptr, nullptr);
  return r;
}

// Keeps every entry with its flags.
class RecordingLogger final : public ILogger {
 public:
  struct Entry {
    std::wstring text;
    bool toMemory;
    bool toFile;
  };
  void Log(const std::wstring& text, bool toMemory, bool toFile) override { entries.push_back({text, toMemory, toFile}); }
  std::shared_ptr<CVDataStreamIn> GetCompressedLog() override { return nullptr; }
  std::string GetLogFilePath() override { return ""; }
  std::wstring GetLogTail(uint64_t) override { return L""; }

  std::vector<std::wstring> Brief() const {
    std::vector<std::wstring> out;
    for (const auto& e : entries)
      if (e.toMemory) out.push_back(e.text);
    return out;
  }
  bool Has(const std::wstring& text) const {
    for (const auto& e : entries)
      if (e.text == text) return true;
    return false;
  }
  std::vector<Entry> entries;
};

// Records progress calls; cancels itself at the n-th poll when asked.
class RecordingPresenter : public ICancelableProgressPresenter {
 public:
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t total) override { calls.push_back("total " + std::to_string(total)); }
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t n) override { advanced += n; }
  void SetCurrentLabel(const std::wstring& l) override { currentLabels.push_back(l); }
  void SetOverallLabel(const std::wstring& l) override {
    if (throwAtOverallLabel > 0 && static_cast<int>(overallLabels.size()) + 1 == throwAtOverallLabel)
      throw std::bad_alloc();
    overallLabels.push_back(l);
  }
  void PostMessage(const std::wstring& m) override { messages.push_back(m); }
  void PostFilePath(const std::wstring& p) override { paths.push_back(p); }
  // Asked by the threads that prepare a PST source's items too.
  bool IsCanceled() override {
    const int poll = ++polls;
    if (cancelAtPoll > 0 && poll >= cancelAtPoll) canceled = true;
    return canceled;
  }
  void Cancel() override { canceled = true; }

  std::atomic<int> polls{0};
  int cancelAtPoll = 0;
  int throwAtOverallLabel = 0;  // the n-th overall label runs out of memory
  std::atomic<bool> canceled{false};
  uint64_t advanced = 0;
  std::vector<std::string> calls;
  std::vector<std::wstring> currentLabels, overallLabels, messages, paths;
};

}  // namespace cvexporttest
