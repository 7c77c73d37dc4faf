/*
 * Keeps authentication providers by name behind one recursive mutex, with lookups falling back to
 * a default and resets working on a copy of the list.
 */
#include "core/runtime/AuthenticationUIProvider.h"

#include <utility>
#include <vector>

namespace CorvaneMIMEEngineCommon {

AuthenticationUIProvider& AuthenticationUIProvider::GetInstance() {
  static AuthenticationUIProvider instance;
  return instance;
}

int AuthenticationUIProvider::RegisterProvider(const std::string& name,
                                               const std::shared_ptr<IAuthenticationUI>& provider) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // emplace never overwrites, so even a null provider occupies its name, and GetProvider then
  // answers the default for it.
  return providers_.emplace(name, provider).second ? kRegistered : kAlreadyRegistered;
}

int AuthenticationUIProvider::SetDefaultProvider(const std::shared_ptr<IAuthenticationUI>& provider) {
  std::shared_ptr<IAuthenticationUI> previous;  // released after the lock, in case its destructor looks us up
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Locals are destroyed in reverse order, so the lock goes before the old provider does.
  previous = std::exchange(defaultProvider_, provider);
  return 0;
}

std::shared_ptr<IAuthenticationUI> AuthenticationUIProvider::GetProvider(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = providers_.find(name);
  if (it != providers_.end() && it->second) return it->second;
  return defaultProvider_;
}

void AuthenticationUIProvider::ResetAllProviders() {
  std::vector<std::shared_ptr<IAuthenticationUI>> snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [name, provider] : providers_)
      if (provider) snapshot.push_back(provider);
  }
  // The snapshot's shared pointers keep each provider alive here. The default is reset only if it
  // is also registered by name.
  for (const auto& provider : snapshot) provider->Reset();
}

}  // namespace CorvaneMIMEEngineCommon
