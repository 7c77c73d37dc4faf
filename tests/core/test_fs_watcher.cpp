// The inotify file watcher and the ticker thread behind the Envelope Index store's watching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/io/FSWatcher.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Recorder : public NotificationListener {
 public:
  void OnFileCreated(const std::string& path) override { Add("created " + path); }
  void OnFileModified(const std::string& path) override { Add("modified " + path); }
  void OnFileRemoved(const std::string& path) override { Add("removed " + path); }
  void OnFileMoved(const std::string& from, const std::string& to) override { Add("moved " + from + " -> " + to); }

  bool Saw(const std::string& event) {
    for (int i = 0; i < 500; ++i) {  // the events come from another thread
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : events_)
          if (e == event) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

void Append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

}  // namespace

// A file is watched through its folder: after it is deleted and made again its writes are
// still seen; its neighbours are not reported; a move away is a move with no new name.
TEST(FSWatcher, FileDeletedAndRecreatedIsStillWatched) {
  cvtest::TempDir dir;
  const fs::path db = dir / "Envelope Index-wal";
  Append(db, "start");
  auto recorder = std::make_shared<Recorder>();
  FSWatcher watcher(db.string(), recorder);
  ASSERT_TRUE(watcher.IsWatching());
  Append(dir / "neighbour", "x");
  Append(db, "write");
  EXPECT_TRUE(recorder->Saw("modified " + db.string()));
  fs::remove(db);
  EXPECT_TRUE(recorder->Saw("removed " + db.string()));
  Append(db, "again");
  EXPECT_TRUE(recorder->Saw("created " + db.string()));
  Append(db, "more");
  EXPECT_TRUE(recorder->Saw("modified " + db.string()));
  fs::rename(db, dir / "elsewhere");
  EXPECT_TRUE(recorder->Saw("moved " + db.string() + " -> "));
  watcher.Stop();
  for (const auto& e : recorder->Events()) EXPECT_EQ(e.find("neighbour"), std::string::npos) << e;
}

TEST(FSWatcher, MissingFolderGivesAnIdleWatcherAndStopIsQuick) {
  cvtest::TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  FSWatcher idle((dir / "no/such/file").string(), recorder);
  EXPECT_FALSE(idle.IsWatching());
  // A file that does not exist yet is watched through its folder and seen once made.
  FSWatcher later((dir / "later").string(), recorder);
  EXPECT_TRUE(later.IsWatching());
  Append(dir / "later", "x");
  EXPECT_TRUE(recorder->Saw("created " + (dir / "later").string()));
  const auto start = std::chrono::steady_clock::now();
  later.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(later.IsWatching());
}

TEST(IntervalTicker, TicksUntilDestroyedAndMayBeDestroyedFromItsTick) {
  std::atomic<int> ticks{0};
  {
    IntervalTicker ticker(10ms, [&] { ++ticks; });
    for (int i = 0; i < 500 && ticks < 3; ++i) std::this_thread::sleep_for(10ms);
  }
  const int seen = ticks.load();
  EXPECT_GE(seen, 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), seen) << "no tick after destruction";

  // The last owner lets go inside a tick: the thread ends by itself.
  auto holder = std::make_shared<std::unique_ptr<IntervalTicker>>();
  std::atomic<bool> released{false};
  // A tick may come before the holder is assigned: it lets go only of an assigned holder.
  std::atomic<bool> held{false};
  *holder = std::make_unique<IntervalTicker>(5ms, [holder, &released, &held] {
    if (held && !released.exchange(true)) holder->reset();
  });
  held = true;
  for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released.load());
  holder.reset();
}
