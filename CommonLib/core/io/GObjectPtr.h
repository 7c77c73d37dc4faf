#pragma once
// Ownership of GObjects and GLib strings (GMime streams, parsers, filters, messages, address lists) in one
// form: the reference is released however the scope is left, so a throw between creation and
// release leaks nothing. Only GMime users include this header (it brings in GObject's).
#include <glib-object.h>

#include <memory>
#include <string>

namespace CorvaneMIMEEngineCommon {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};

// Owns the one reference it is given (null is fine).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Shared ownership of the one reference it is given (null gives an empty pointer).
template <class T>
std::shared_ptr<T> ShareGObject(T* owned) {
  if (!owned) return {};
  return std::shared_ptr<T>(owned, GObjectUnref());
}

// Shared ownership of a reference of its own to an object someone else owns.
template <class T>
std::shared_ptr<T> RefGObject(T* borrowed) {
  if (!borrowed) return {};
  g_object_ref(borrowed);
  return ShareGObject(borrowed);
}

// The text of a newly allocated GLib string, which is freed (null gives empty text).
inline std::string TakeGString(char* text) {
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
