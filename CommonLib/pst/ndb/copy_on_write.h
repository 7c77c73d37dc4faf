#pragma once
// Copy-on-write of pages and blocks. An edit starts from `self`, the object's own
// shared_from_this(); the caller holds a pointer too, so two owners are the edit's own. A
// third owner (another tree, a cached reader, a snapshot still in use) sees the old content,
// so the edit goes to a copy instead.
#include <memory>

namespace cvpst {

template <typename T>
bool shared_beyond_editor(const std::shared_ptr<T>& self) {
  return self.use_count() >= 3;
}

}  // namespace cvpst
