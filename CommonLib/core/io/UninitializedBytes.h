#pragma once
// A byte vector whose growth leaves the new bytes as they are: a buffer about to be filled by a
// read is not first filled with zeros (a pass over every byte, and on fresh memory the page
// faults, of a whole file). Anything else works as with std::vector<unsigned char>; a value
// given to resize or insert is still written.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace CorvaneMIMEEngineCommon {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  // Default-initialised: nothing written for a byte.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  // GCC 12 takes the bytes a growing vector moves into its new storage for writes past the end
  // of the old one (-Wstringop-overflow, a false positive, where the vector's size is known).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
};

using UninitializedBytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

}  // namespace CorvaneMIMEEngineCommon
