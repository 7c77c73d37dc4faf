#pragma once
// Process-wide registry of user-interface providers for authentication, by name, with a
// default provider for names that have none.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace CorvaneMIMEEngineCommon {

// What the registry needs of a provider.
class IAuthenticationUI {
 public:
  virtual ~IAuthenticationUI() = default;
  virtual void Reset() = 0;
};

class AuthenticationUIProvider {
 public:
  // The process's registry, created on first use and destroyed at exit.
  static AuthenticationUIProvider& GetInstance();

  AuthenticationUIProvider() = default;
  virtual ~AuthenticationUIProvider() = default;
  AuthenticationUIProvider(const AuthenticationUIProvider&) = delete;
  AuthenticationUIProvider& operator=(const AuthenticationUIProvider&) = delete;

  static constexpr int kRegistered = 3;
  static constexpr int kAlreadyRegistered = 2;

  // kRegistered when the name was added; kAlreadyRegistered leaves the first provider.
  virtual int RegisterProvider(const std::string& name, const std::shared_ptr<IAuthenticationUI>& provider);
  // Answers 0.
  virtual int SetDefaultProvider(const std::shared_ptr<IAuthenticationUI>& provider);
  // The name's provider; the default when the name has none (or an empty one).
  virtual std::shared_ptr<IAuthenticationUI> GetProvider(const std::string& name);
  // Calls Reset on every registered provider in name order, outside the lock.
  virtual void ResetAllProviders();

 private:
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<IAuthenticationUI>> providers_;
  std::shared_ptr<IAuthenticationUI> defaultProvider_;
};

}  // namespace CorvaneMIMEEngineCommon
