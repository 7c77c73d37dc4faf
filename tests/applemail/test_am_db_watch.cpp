// The Envelope Index store's change watching at a short interval: the debounce, bursts,
// stopping, Close, and that nothing keeps the store alive afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "AppleMailDBTestSupport.h"
#include "core/runtime/MainQueue.h"
#include "core/model/Notifications.h"

using namespace CorvaneMIMEEngineCommon;
using namespace std::chrono_literals;

namespace {

constexpr auto kInterval = 200ms;

// Counts the update notifications of one store; the test drains the main queue itself.
class UpdateCounter : public ICVNotificationObserver {
 public:
  explicit UpdateCounter(const std::shared_ptr<IAssetStore>& store) : store_(store.get()) {}
  void OnNotification(std::shared_ptr<ICVNotification> notification) override {
    auto update = std::dynamic_pointer_cast<AssetStoreUpdateContentNotification>(notification);
    if (update && update->GetAssetStore().lock().get() == store_ && update->folderUids.empty()) ++count;
  }
  std::atomic<int> count{0};

 private:
  const IAssetStore* store_;
};

class Watching : public ::testing::Test {
 protected:
  void SetUp() override {
    store = amdbtest::MakeStore(lib);
    store->SetMonitoringInterval(kInterval);
    counter = std::make_shared<UpdateCounter>(store);
    entry = CVNotificationCenter::Instance()->AddObserver(AssetStoreUpdateContentNotification::TypeId(), counter);
  }
  void TearDown() override {
    CVNotificationCenter::Instance()->RemoveObserver(AssetStoreUpdateContentNotification::TypeId(), entry);
    if (store) store->StopMonitoring();
    MainQueue::Instance().Drain();
  }
  // Drains the main queue for `span`.
  void Pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      MainQueue::Instance().Drain();
      std::this_thread::sleep_for(10ms);
    }
    MainQueue::Instance().Drain();
  }
  // Drains until `want` notifications have come (bounded), then a few intervals more.
  void PumpUntil(int want) {
    for (int i = 0; i < 1000 && counter->count < want; ++i) Pump(10ms);
    Pump(5 * kInterval);
  }

  amdbtest::GeneratedCase lib{"db_v7"};
  std::shared_ptr<AppleMailDBStoreSQLITE> store;
  std::shared_ptr<UpdateCounter> counter;
  std::shared_ptr<CVObserverEntry> entry;
};

}  // namespace

// The store starts marked changed: two idle ticks give exactly one notification.
TEST_F(Watching, IdleStartGivesOneNotification) {
  store->StartMonitoring();
  EXPECT_EQ(store->GetWatcherCount(), 3u);
  PumpUntil(1);
  EXPECT_EQ(counter->count.load(), 1);
}

TEST_F(Watching, BurstOfWritesGivesOneNotification) {
  store->StartMonitoring();
  PumpUntil(1);
  ASSERT_EQ(counter->count.load(), 1);
  const std::string wal = store->GetEnvelopeIndexPath() + "-wal";
  const auto end = std::chrono::steady_clock::now() + 5 * kInterval;
  while (std::chrono::steady_clock::now() < end) {
    std::ofstream(wal, std::ios::app) << "page";
    MainQueue::Instance().Drain();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counter->count.load(), 1) << "nothing while the writes go on";
  PumpUntil(2);
  EXPECT_EQ(counter->count.load(), 2);
}

TEST_F(Watching, StopIsQuickAndLetsTheStoreGo) {
  store->StartMonitoring();
  store->StartMonitoring();  // replaces the ticker, adds three watchers
  EXPECT_EQ(store->GetWatcherCount(), 6u);
  Pump(3 * kInterval);
  const auto start = std::chrono::steady_clock::now();
  store->StopMonitoring();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(store->GetWatcherCount(), 0u);
  std::weak_ptr<AppleMailDBStoreSQLITE> weak = store;
  store.reset();
  MainQueue::Instance().Drain();  // notifications queued meanwhile hold the store
  EXPECT_TRUE(weak.expired());
}

TEST_F(Watching, CloseAndTeardownStopMonitoring) {
  ASSERT_EQ(amdbtest::OpenStore(store), 0);
  store->StartMonitoring();
  store->Close(nullptr, nullptr);
  EXPECT_EQ(store->GetWatcherCount(), 0u);
  // Dropped while watching, without StopMonitoring: the watchers do not keep it alive.
  store->StartMonitoring();
  std::weak_ptr<AppleMailDBStoreSQLITE> weak = store;
  store.reset();
  MainQueue::Instance().Drain();
  EXPECT_TRUE(weak.expired());
}

// Apple Mail adds a message: the write is noticed, and the walk after the notification
// reads the database as it is then.
TEST_F(Watching, WalkAfterTheNotificationSeesTheChange) {
  ASSERT_EQ(amdbtest::OpenStore(store), 0);
  store->StartMonitoring();
  PumpUntil(1);
  auto count = [&] {
    size_t n = 0;
    auto it = store->FindFolderByMailboxRowId(1)->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    for (it->First(); it->IsValid(); it->Increment()) ++n;
    return n;
  };
  const size_t before = count();
  amdbtest::ExecOnFile(store->GetEnvelopeIndexPath(),
                       "INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) "
                       "VALUES (4001, 'added-later', 1, 0, 0);");
  PumpUntil(2);
  EXPECT_EQ(counter->count.load(), 2);
  EXPECT_EQ(count(), before + 1);
}

TEST(WatchingNeedsSharedOwnership, StartThrowsOnAStoreNotOwnedBySharedPointer) {
  AppleMailDBStoreSQLITE store("/nonexistent", L"", "");
  EXPECT_THROW(store.StartMonitoring(), std::bad_weak_ptr);
}
