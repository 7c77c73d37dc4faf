#pragma once
// Shared bodies of the item kinds, the query results and the iterators.
#include <stdexcept>

#include "core/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// Preview text and file title, kept by every item base.
class AssetTextFields {
 public:
  AssetTextFields() = default;
  AssetTextFields(std::wstring previewText, std::wstring fileTitle)
      : previewText_(std::move(previewText)), fileTitle_(std::move(fileTitle)) {}

 protected:
  std::wstring previewText_;
  std::wstring fileTitle_;
};

class EmailAssetBase : public IEmailAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeEmail; }
  std::string GetItemId() override { return itemId_; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
  void ConvertToXML() override {
    throw std::runtime_error("EmailAssetBase::ConvertToXML : Not Implemented.");
  }

 protected:
  std::string itemId_;
};

class ContactAssetBase : public IContactAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeContact; }
  std::string GetItemId() override { return itemId_; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
  void ConvertToXML() override {
    throw std::runtime_error("ContactAssetBase::ConvertToXML : Not Implemented.");
  }

 protected:
  std::string itemId_;
};

class CalendarAssetBase : public ICalendarEventAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeCalendarEvent; }
  std::string GetItemId() override { return itemId_; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
  void ConvertToXML() override {
    throw std::runtime_error("CalendarAssetBase::ConvertToXML : Not Implemented.");
  }

 protected:
  std::string itemId_;
};

class TaskAssetBase : public ITaskAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeTask; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
  void ConvertToXML() override { throw std::runtime_error("Implement in derived class."); }
};

class NoteAssetBase : public INoteAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeNote; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
};

class JournalAssetBase : public IJournalAsset, protected AssetTextFields {
 public:
  int32_t GetAssetType() override { return kAssetTypeJournal; }
  std::wstring GetPreviewText() override { return previewText_; }
  std::wstring GetFileTitle() override { return fileTitle_; }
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
