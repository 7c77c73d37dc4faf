// The main queue and the notification centre: posting from any thread, delivery in order on
// the draining thread, weak observers, type ids.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "AssetTestSupport.h"

using namespace cvassettest;

// The queue is one instance shared by the whole test program, so a test drains it first; closures
// left by an earlier test would otherwise run in its own drains and upset the counts. Neither ran
// nor ranOn has a lock, because the closures that fill them run only in the drain after the join.
TEST(MainQueue, ClosuresFromWorkerThreadsRunInPostingOrderOnTheDrainingThread) {
  MainQueue& queue = MainQueue::Instance();
  DrainMainQueue();
  std::vector<int> ran;
  std::vector<std::thread::id> ranOn;
  std::mutex postOrderMutex;
  std::vector<int> postOrder;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // Distinct for every closure: worker 2 at i = 7 gives 2007, and i stays below 50, so the
        // workers' ranges never meet.
        int value = w * 1000 + i;
        // Post under the lock so that the test knows the posting order.
        std::lock_guard<std::mutex> lock(postOrderMutex);
        postOrder.push_back(value);
        // The value is captured by copy because the loop variable is long gone when the closure
        // runs. The vectors are captured by reference and must outlive the drain below.
        queue.Post([&, value] {
          ran.push_back(value);
          ranOn.push_back(std::this_thread::get_id());
        });
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(ran.empty());  // nothing runs on the posting threads
  DrainMainQueue();
  // Comparing whole vectors also catches a lost or repeated closure among the 200.
  EXPECT_EQ(ran, postOrder);
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// A drain works on the batch that was queued when it began and returns how many closures it ran. A
// closure that posts another therefore cannot keep the same drain going for ever.
TEST(MainQueue, DrainRunsOnlyWhatWasQueuedAndKeepsTheRestAfterAThrow) {
  MainQueue& queue = MainQueue::Instance();
  DrainMainQueue();
  int count = 0;
  queue.Post([&] {
    ++count;
    MainQueue::Instance().Post([&] { ++count; });  // waits for the next drain
  });
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(queue.PendingCount(), 1u);
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(count, 2);

  // An empty function is accepted when posted; calling it throws std::bad_function_call, which
  // passes out of Drain() to the caller.
  DispatchToMainQueue(std::function<void()>());  // empty: raises when it runs
  queue.Post([&] { ++count; });
  EXPECT_THROW(queue.Drain(), std::bad_function_call);
  // One is left, not two: the closure that threw has been taken off and is not retried, while the
  // one behind it is still queued and brings count to 3.
  EXPECT_EQ(queue.PendingCount(), 1u);
  DrainMainQueue();
  EXPECT_EQ(count, 3);
}

TEST(MainQueue, WakeHandlerAndWaitForWork) {
  MainQueue& queue = MainQueue::Instance();
  DrainMainQueue();
  // Atomic because the post that triggers the handler comes from another thread.
  std::atomic<int> wakes{0};
  queue.SetWakeHandler([&] { ++wakes; });
  std::thread poster([&] { queue.Post([] {}); });
  // Must return true whether the post lands before or during the wait. The 30 seconds are only an
  // upper bound for a slow machine.
  EXPECT_TRUE(queue.WaitForWork(std::chrono::seconds(30)));
  poster.join();
  // The handler refers to the local counter, so it has to be removed before the test ends; a later
  // post would otherwise call into a dead variable. Joining first ensures that the poster has
  // finished with it.
  queue.SetWakeHandler(nullptr);
  EXPECT_EQ(wakes.load(), 1);
  DrainMainQueue();
  // A zero timeout turns the wait into a plain check for pending work.
  EXPECT_FALSE(queue.WaitForWork(std::chrono::milliseconds(0)));
}

// Senders and notifications are numbered in separate series, which is why 1 appears in both. The
// exact values are pinned, so any change in the numbering shows up here.
TEST(Notifications, TypeIdsAreDistinctStableAndAssignedAtStartUp) {
  EXPECT_EQ(FolderSenderTypeId(), 1);
  EXPECT_EQ(StoreSenderTypeId(), 2);
  EXPECT_EQ(CVStoreNotificationBase::TypeId(), 1);
  EXPECT_EQ(AssetFolderCreateNotification::TypeId(), 10);
  EXPECT_EQ(AssetFolderDeleteNotification::TypeId(), 11);
  EXPECT_EQ(AssetFolderAttributeUpdateNotification::TypeId(), 12);
  EXPECT_EQ(AssetFolderMoveNotification::TypeId(), 13);
  EXPECT_EQ(AssetStoreUpdateContentNotification::TypeId(), 14);
  EXPECT_EQ(AssetStoreOpenNotification::TypeId(), 15);
  EXPECT_EQ(AssetStoreCloseNotification::TypeId(), 16);

  auto store = TestStore::Make();
  EXPECT_EQ(store->GetSenderTypeId(), 2);
  EXPECT_EQ(store->Root()->GetSenderTypeId(), 1);
  AssetStoreOpenNotification a(store), b(store);
  EXPECT_EQ(a.GetType(), b.GetType());
  // The cast yields the address of the sender base inside the store, which need not equal the
  // address of the store object itself.
  EXPECT_EQ(a.GetSender().get(), static_cast<ICVNotificationSender*>(store.get()));
  EXPECT_EQ(a.GetAssetStore().lock(), store);

  // Zero marks an id as not yet set. The call fills it with a number above 16, the highest one
  // checked above.
  int64_t fresh = 0;
  NextNotificationTypeId(&fresh);
  EXPECT_GT(fresh, 16);
  int64_t kept = fresh;
  NextNotificationTypeId(&fresh);  // a set id is never changed
  EXPECT_EQ(fresh, kept);
}

TEST(Notifications, UnobservedTypeAddsAnEmptyListAndDispatchesNothing) {
  DrainMainQueue();
  CVNotificationCenter* centre = CVNotificationCenter::Instance();
  EXPECT_EQ(centre, CVNotificationCenter::Instance());
  size_t before = centre->ObservedTypeCount();
  centre->Notify(std::make_shared<AssetStoreCloseNotification>(nullptr));
  EXPECT_EQ(MainQueue::Instance().PendingCount(), 0u);
  size_t after = centre->ObservedTypeCount();
  // At most one more, not exactly one: the centre is shared by all tests, and an earlier one may
  // already have made the list for this type.
  EXPECT_LE(after, before + 1);
  centre->Notify(std::make_shared<AssetStoreCloseNotification>(nullptr));
  EXPECT_EQ(centre->ObservedTypeCount(), after);  // one list per type, made once
  EXPECT_EQ(MainQueue::Instance().PendingCount(), 0u);
}

// The two observers to be skipped stand between two live ones, so the test also fails if a skipped
// entry stops delivery to those after it.
TEST(Notifications, DeliveredInOrderOnTheDrainingThreadSkippingInactiveAndGoneObservers) {
  DrainMainQueue();
  CVNotificationCenter* centre = CVNotificationCenter::Instance();
  const int64_t type = AssetFolderDeleteNotification::TypeId();
  auto first = std::make_shared<RecordingObserver>();
  auto inactive = std::make_shared<RecordingObserver>();
  auto gone = std::make_shared<RecordingObserver>();
  auto last = std::make_shared<RecordingObserver>();
  // The returned entry is the handle for RemoveObserver() and carries the active flag.
  auto e1 = centre->AddObserver(type, first);
  auto e2 = centre->AddObserver(type, inactive);
  auto e3 = centre->AddObserver(type, gone);
  auto e4 = centre->AddObserver(type, last);

  std::vector<std::thread> posters;
  for (int w = 0; w < 3; ++w)
    posters.emplace_back([w] {
      // Three posters with five notifications each make 15. The uid carries poster and index, as
      // in "2/4", so that the order can be checked later.
      for (int i = 0; i < 5; ++i)
        CVNotificationCenter::Instance()->Notify(std::make_shared<AssetFolderDeleteNotification>(
            nullptr, std::to_string(w) + "/" + std::to_string(i)));
    });
  for (auto& t : posters) t.join();
  EXPECT_TRUE(first->seen.empty());  // never on the posting thread

  e2->active = false;  // deactivated after posting, before delivery: skipped
  gone.reset();        // registered weakly: a released observer is skipped
  DrainMainQueue();

  ASSERT_EQ(first->seen.size(), 15u);
  EXPECT_EQ(last->seen.size(), 15u);
  EXPECT_TRUE(inactive->seen.empty());
  // Per poster, its notifications arrive in its posting order.
  std::map<std::string, int> nextPerPoster;
  // The posters may interleave in any way, so each is followed separately. "2/3" splits into
  // poster "2" and index 3, and a poster's counter starts at 0 when the map first meets it.
  for (const auto& n : first->seen) {
    auto uid = std::static_pointer_cast<AssetFolderDeleteNotification>(n)->folderUid;
    std::string poster = uid.substr(0, uid.find('/'));
    int index = std::stoi(uid.substr(uid.find('/') + 1));
    EXPECT_EQ(index, nextPerPoster[poster]++);
  }
  for (auto id : first->threads) EXPECT_EQ(id, std::this_thread::get_id());

  // The entry of the released observer is removed by its handle like the others. Only e4 stays, so
  // the next notification raises last to 16 and leaves first at 15.
  centre->RemoveObserver(type, e1);
  centre->RemoveObserver(type, e2);
  centre->RemoveObserver(type, e3);
  centre->Notify(std::make_shared<AssetFolderDeleteNotification>(nullptr, "later"));
  DrainMainQueue();
  EXPECT_EQ(first->seen.size(), 15u);
  EXPECT_EQ(last->seen.size(), 16u);
  // The centre outlives the test, so the remaining entry is taken out for the tests that follow.
  centre->RemoveObserver(type, e4);
}

TEST(Notifications, FolderPayloadIsWeakAndTheNotificationStillArrives) {
  DrainMainQueue();
  auto store = TestStore::Make();
  auto observer = std::make_shared<RecordingObserver>();
  const int64_t type = AssetFolderMoveNotification::TypeId();
  auto entry = CVNotificationCenter::Instance()->AddObserver(type, observer);
  {
    // Built directly instead of through store->Add(), so this block holds the only strong
    // reference. The folder dies at the closing brace, before the drain, unless the queued
    // notification keeps it alive.
    auto folder = std::make_shared<TestFolder>(L"Temp", store, std::weak_ptr<IAssetFolderMutable>());
    CVNotificationCenter::Instance()->Notify(std::make_shared<AssetFolderMoveNotification>(store, folder));
  }
  DrainMainQueue();
  ASSERT_EQ(observer->seen.size(), 1u);
  auto move = std::static_pointer_cast<AssetFolderMoveNotification>(observer->seen[0]);
  EXPECT_TRUE(move->GetFolder().expired());
  EXPECT_EQ(move->GetAssetStore().lock(), store);
  CVNotificationCenter::Instance()->RemoveObserver(type, entry);
}
