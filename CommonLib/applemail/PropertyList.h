#pragma once
// Property lists of the Apple Mail library (Accounts.plist, BackupTOC.plist, mailbox
// Info.plist), XML or binary, read into a small immutable value tree. libplist stays in the
// .cpp; a value is cheap to copy (it shares its node).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

class PropertyListValue {
 public:
  enum class Kind { Missing, Dictionary, Array, String, Integer, Real, Boolean, Date, Data };

  PropertyListValue();  // Missing

  Kind GetKind() const;
  bool IsMissing() const { return GetKind() == Kind::Missing; }
  bool IsDictionary() const { return GetKind() == Kind::Dictionary; }
  bool IsArray() const { return GetKind() == Kind::Array; }

  // Dictionary: the value of `key` (the last one when a file repeats it); Missing when the key
  // is absent or this is not a dictionary.
  PropertyListValue Get(const std::string& key) const;
  // Dictionary keys in file order, repeated keys once.
  std::vector<std::string> GetKeys() const;

  // Array: its number of elements (0 for any other kind) and one of them (Missing past the end).
  size_t GetCount() const;
  PropertyListValue At(size_t index) const;

  // A string's text; an integer, real or boolean written as text ("true"/"false"); "" for
  // every other kind. Dictionary.Get(key).GetText() thus reads a text that may be missing.
  std::string GetText() const;
  // An integer, or a string that holds exactly a decimal integer; nothing otherwise.
  std::optional<int64_t> GetInteger() const;
  // The bytes of a data value; "" for every other kind.
  std::string GetData() const;
  // A date as seconds since 1970-01-01 UTC; nothing for every other kind.
  std::optional<double> GetUnixTime() const;

  struct Node;  // defined where the tree is built

 private:
  explicit PropertyListValue(std::shared_ptr<const Node> node);
  friend struct PropertyListBuilder;

  std::shared_ptr<const Node> node_;
};

// Files larger than this are refused: no property list of a mail library comes near it.
constexpr uint64_t kMaxPropertyListBytes = 64ull << 20;

// Parses an XML or binary property list. Missing when the bytes are neither (or too large);
// `error`, when given, then receives a one-line reason.
PropertyListValue ParsePropertyList(const void* bytes, size_t length, std::string* error = nullptr);

// Reads and parses a file; Missing, with the reason in `error`, when it cannot be read.
PropertyListValue ReadPropertyListFile(const std::string& path, std::string* error = nullptr);

}  // namespace CorvaneMIMEEngineCommon
