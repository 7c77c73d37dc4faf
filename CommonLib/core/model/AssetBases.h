#pragma once
// Shared bodies of the item kinds, the query results and the iterators.
#include <optional>
#include <stdexcept>

#include "core/model/AssetInterfaces.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

// What every item base keeps: the preview text and the file title, answered as copies.
template <class Interface, int32_t kType>
class AssetKindBase : public Interface {
 public:
  int32_t GetAssetType() override { return kType; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override {
    if (fileTitleSource_) {
      fileTitle_ = MakeASCIIFileName(std::move(*fileTitleSource_));
      fileTitleSource_.reset();
    }
    return fileTitle_;
  }

 protected:
  // The file title is the ASCII form of this text, made when first asked for: only outputs
  // with a file per item ask, and the transliteration costs more than reading the item.
  void SetFileTitleFrom(std::wstring text) { fileTitleSource_ = std::move(text); }

  std::wstring previewText_;
  std::wstring fileTitle_;

 private:
  std::optional<std::wstring> fileTitleSource_;
};

// The e-mail, contact and calendar-event bases also keep the item id.
template <class Interface, int32_t kType>
class AssetKindWithIdBase : public AssetKindBase<Interface, kType> {
 public:
  std::string GetItemId() override { return itemId_; }

 protected:
  std::string itemId_;
};

class EmailAssetBase : public AssetKindWithIdBase<IEmailAsset, kAssetTypeEmail> {
 public:
  void ConvertToXML() override {
    throw std::runtime_error("EmailAssetBase::ConvertToXML : Not Implemented.");
  }
};

class ContactAssetBase : public AssetKindWithIdBase<IContactAsset, kAssetTypeContact> {
 public:
  void ConvertToXML() override {
    throw std::runtime_error("ContactAssetBase::ConvertToXML : Not Implemented.");
  }
};

class CalendarAssetBase : public AssetKindWithIdBase<ICalendarEventAsset, kAssetTypeCalendarEvent> {
 public:
  void ConvertToXML() override {
    throw std::runtime_error("CalendarAssetBase::ConvertToXML : Not Implemented.");
  }
};

class TaskAssetBase : public AssetKindBase<ITaskAsset, kAssetTypeTask> {
 public:
  void ConvertToXML() override { throw std::runtime_error("Implement in derived class."); }
};

// ConvertToXML stays abstract here.
class NoteAssetBase : public AssetKindBase<INoteAsset, kAssetTypeNote> {};

class JournalAssetBase : public AssetKindBase<IJournalAsset, kAssetTypeJournal> {
 public:
  void ConvertToXML() override { throw std::runtime_error("Implement in derived class."); }
};

// The one status field that every query result shares.
class AssetQueryResultBase : public IAssetQueryResult {
 public:
  explicit AssetQueryResultBase(int32_t status) : status_(status) {}
  int32_t GetStatus() override { return status_; }

 private:
  int32_t status_;
};

// An item met for the first time (change type 0). Iterators build it with size 1 and status 0
// for an item that was read, and with an empty asset, size 0 and status 2 for one that was not.
class NewAssetQueryResult : public AssetQueryResultBase {
 public:
  NewAssetQueryResult(const std::shared_ptr<IAsset>& asset, uint64_t size,
                      const std::string& assetId, int32_t status)
      : AssetQueryResultBase(status), asset_(asset), size_(size), assetId_(assetId) {}
  std::shared_ptr<IAsset> GetAsset() override { return asset_; }
  std::string GetAssetId() override { return assetId_; }
  uint64_t GetAssetSize() override { return size_; }
  int32_t GetChangeType() override { return kChangeNew; }

 private:
  std::shared_ptr<IAsset> asset_;
  uint64_t size_;
  std::string assetId_;
};

// An item that could not be read (status 2), with the reason and the file it came from, for
// the log.
class UnreadableItemResult : public NewAssetQueryResult {
 public:
  explicit UnreadableItemResult(std::wstring failure)
      : NewAssetQueryResult(nullptr, 0, "", kQueryStatusReadFailed), failure_(std::move(failure)) {}
  std::wstring GetReadFailure() override { return failure_; }

 private:
  std::wstring failure_;
};

// An item that replaces one handed out before (change type 1).
class ModifiedAssetQueryResult : public NewAssetQueryResult {
 public:
  using NewAssetQueryResult::NewAssetQueryResult;
  int32_t GetChangeType() override { return kChangeModified; }
};

// An item that no longer exists (change type 2); carries no asset.
class DeleteAssetQueryResult : public AssetQueryResultBase {
 public:
  DeleteAssetQueryResult(const std::string& assetId, uint64_t size, int32_t status)
      : AssetQueryResultBase(status), size_(size), assetId_(assetId) {}
  std::shared_ptr<IAsset> GetAsset() override { return {}; }
  std::string GetAssetId() override { return assetId_; }
  uint64_t GetAssetSize() override { return size_; }
  int32_t GetChangeType() override { return kChangeDeleted; }

 private:
  uint64_t size_;
  std::string assetId_;
};

// The shared part of every iterator: First moves once (through Increment) and later calls do
// nothing; GetLastError is always 0.
class AssetIteratorBase : public IAssetIterator {
 public:
  int32_t First() override {
    if (!started_) {
      started_ = true;
      Increment();
    }
    return 0;
  }
  int32_t GetLastError() override { return 0; }

 private:
  bool started_ = false;
};

}  // namespace CorvaneMIMEEngineCommon
