// The authentication UI provider registry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/AuthenticationUIProvider.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Checks the registry that hands out an authentication UI by name. RecordingUI writes its name to
// a shared log when it is reset, so a test can see which providers were reset and in what order;
// tests that care only for identity pass a null log. Apart from the GetInstance check, the tests
// build their own registry, so registrations do not leak between them.
class RecordingUI : public IAuthenticationUI {
 public:
  RecordingUI(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void Reset() override {
    if (log_) log_->push_back(name_);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

}  // namespace

TEST(AuthenticationUIProvider, RegistersOnceAndFallsBackToTheDefault) {
  AuthenticationUIProvider registry;
  auto first = std::make_shared<RecordingUI>("first", nullptr);
  auto second = std::make_shared<RecordingUI>("second", nullptr);
  EXPECT_EQ(registry.GetProvider("imap"), nullptr);
  // 3 means that the call was accepted and 2 that the name was taken. The first registration
  // stays; a repeat does not replace it.
  EXPECT_EQ(registry.RegisterProvider("imap", first), 3);
  EXPECT_EQ(registry.RegisterProvider("imap", second), 2);
  EXPECT_EQ(registry.GetProvider("imap"), first);
  EXPECT_EQ(registry.GetProvider("smtp"), nullptr);

  auto fallback = std::make_shared<RecordingUI>("default", nullptr);
  EXPECT_EQ(registry.SetDefaultProvider(fallback), 0);
  EXPECT_EQ(registry.GetProvider("smtp"), fallback);
  // A null provider is accepted too, but a lookup under its name goes on to the default.
  EXPECT_EQ(registry.RegisterProvider("empty", nullptr), 3);
  EXPECT_EQ(registry.GetProvider("empty"), fallback);
  EXPECT_EQ(registry.GetProvider("imap"), first);

  // Replacing the default releases the previous one.
  std::weak_ptr<IAuthenticationUI> watch = fallback;
  // Drops the test's own pointer and leaves the registry as the last owner, so that watch shows
  // whether the registry lets go.
  fallback.reset();
  registry.SetDefaultProvider(nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(&AuthenticationUIProvider::GetInstance(), &AuthenticationUIProvider::GetInstance());
}

TEST(AuthenticationUIProvider, ResetAllWalksNamesInOrder) {
  AuthenticationUIProvider registry;
  registry.ResetAllProviders();  // empty: nothing happens
  std::vector<std::string> log;
  registry.RegisterProvider("b", std::make_shared<RecordingUI>("b", &log));
  registry.RegisterProvider("ab", std::make_shared<RecordingUI>("ab", &log));
  registry.RegisterProvider("a", std::make_shared<RecordingUI>("a", &log));
  registry.RegisterProvider("none", nullptr);
  registry.SetDefaultProvider(std::make_shared<RecordingUI>("default", &log));
  registry.ResetAllProviders();
  // Names are walked in string order, not in order of registration. The null entry is passed over
  // and the default is not reset.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "ab", "b"}));
}

// A provider's reset may use the registry from another thread without a deadlock, and
// default changes race with lookups safely (run under the sanitizers).
TEST(AuthenticationUIProvider, ResetOutsideTheLockAndConcurrentDefaults) {
  AuthenticationUIProvider registry;
  struct LookingUp : IAuthenticationUI {
    AuthenticationUIProvider* registry;
    std::atomic<int> found{0};
    void Reset() override {
      // The lookup runs on a second thread that is joined inside Reset. Were the registry's lock
      // held during the reset, the join would wait for ever.
      std::thread t([this] { found += registry->GetProvider("x") != nullptr; });
      t.join();
    }
  };
  auto ui = std::make_shared<LookingUp>();
  ui->registry = &registry;
  registry.RegisterProvider("x", ui);
  registry.ResetAllProviders();
  EXPECT_EQ(ui->found, 1);

  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) registry.SetDefaultProvider(std::make_shared<RecordingUI>("d", nullptr));
  });
  for (int i = 0; i < 2000; ++i) registry.GetProvider("unknown");
  writer.join();
  EXPECT_NE(registry.GetProvider("unknown"), nullptr);
}
