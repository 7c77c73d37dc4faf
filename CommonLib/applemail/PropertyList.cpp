#include "applemail/PropertyList.h"

#include <plist/plist.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <utility>

#include "core/text/DateTimeUtils.h"

namespace CorvaneMIMEEngineCommon {

struct PropertyListValue::Node {
  Kind kind = Kind::Missing;
  std::string text;  // string text or data bytes
  int64_t integer = 0;
  double real = 0;   // a real, or a date in Unix seconds
  bool boolean = false;
  std::vector<std::pair<std::string, PropertyListValue>> entries;  // dictionary, file order
  std::vector<PropertyListValue> items;                            // array
};

namespace {

// Deeper nesting than this is cut off (read as Missing): a hostile binary list can nest
// without end, and no mail property list nests more than a few levels.
constexpr int kMaxDepth = 64;

std::optional<int64_t> ParseDecimal(const std::string& s) {
  int64_t value = 0;
  const char* begin = s.data();
  const char* end = begin + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

uint64_t ReadBigEndian(const unsigned char* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

// Why the dictionary keys of a binary list cannot be handed to libplist, or null. libplist
// has no way to read a key by length and aborts the process on a key that holds a NUL, so
// such a list is refused before libplist sees it. The walk has a work budget far above what
// any real list needs (objects shared or overlapping could otherwise make it quadratic).
// Anything it cannot follow is left to libplist's own checks.
const char* UnreadableKeys(const unsigned char* data, size_t size) {
  if (size < 8 + 32 || std::memcmp(data, "bplist0", 7) != 0) return nullptr;
  const unsigned char* trailer = data + size - 32;
  const size_t offsetWidth = trailer[6], refWidth = trailer[7];
  const uint64_t count = ReadBigEndian(trailer + 8, 8);
  const uint64_t table = ReadBigEndian(trailer + 24, 8);
  if (offsetWidth < 1 || offsetWidth > 8 || refWidth < 1 || refWidth > 8 || count > size || table >= size ||
      count > (size - table) / offsetWidth)
    return nullptr;
  auto offsetOf = [&](uint64_t object) { return ReadBigEndian(data + table + object * offsetWidth, offsetWidth); };
  // The length of the object at `at` and where its contents start; false when out of bounds.
  auto lengthOf = [&](uint64_t at, uint64_t& length, uint64_t& start) {
    if (at >= size) return false;
    length = data[at] & 0x0F;
    start = at + 1;
    if (length != 0x0F) return true;
    if (start >= size || (data[start] & 0xF0) != 0x10) return false;
    const size_t width = size_t{1} << (data[start] & 0x0F);
    if (width > 8 || start + 1 + width > size) return false;
    length = ReadBigEndian(data + start + 1, width);
    start += 1 + width;
    return true;
  };
  uint64_t budget = 8 * static_cast<uint64_t>(size) + 4096;
  std::vector<bool> checked(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = offsetOf(i);
    uint64_t entries = 0, refs = 0;
    if (at >= size || (data[at] & 0xF0) != 0xD0 || !lengthOf(at, entries, refs)) continue;
    if (entries > (size - refs) / refWidth) continue;
    for (uint64_t k = 0; k < entries; ++k) {
      if (budget-- == 0) return "property list too intricate";
      const uint64_t key = ReadBigEndian(data + refs + k * refWidth, refWidth);
      if (key >= count || checked[key]) continue;
      checked[key] = true;
      const uint64_t keyAt = offsetOf(key);
      uint64_t length = 0, start = 0;
      if (keyAt >= size || !lengthOf(keyAt, length, start)) continue;
      const unsigned kind = data[keyAt] & 0xF0;
      const uint64_t unit = kind == 0x60 ? 2 : 1;  // 0x5_ ASCII, 0x6_ UTF-16, 0x7_ UTF-8
      if ((kind != 0x50 && kind != 0x60 && kind != 0x70) || length > (size - start) / unit) continue;
      if (length > budget) return "property list too intricate";
      budget -= length;
      for (uint64_t c = 0; c < length; ++c) {
        const unsigned char* ch = data + start + c * unit;
        if (ch[0] == 0 && (unit == 1 || ch[1] == 0)) return "property list with a NUL character in a key";
      }
    }
  }
  return nullptr;
}

}  // namespace

// Turns a libplist tree into value nodes.
struct PropertyListBuilder {
  static PropertyListValue Build(plist_t p, int depth) {
    if (!p || depth > kMaxDepth) return {};
    auto node = std::make_shared<PropertyListValue::Node>();
    using Kind = PropertyListValue::Kind;
    switch (plist_get_node_type(p)) {
      case PLIST_DICT: {
        node->kind = Kind::Dictionary;
        std::unordered_map<std::string, size_t> index;  // key -> position in entries
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(p, &it);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(p, it, &key, &value);
          if (!value) {
            std::free(key);
            break;
          }
          std::string k = key ? key : "";
          std::free(key);
          PropertyListValue v = Build(value, depth + 1);
          auto [slot, added] = index.emplace(k, node->entries.size());
          if (added) node->entries.emplace_back(std::move(k), std::move(v));
          else node->entries[slot->second].second = std::move(v);
        }
        std::free(it);
        break;
      }
      case PLIST_ARRAY: {
        node->kind = Kind::Array;
        uint32_t n = plist_array_get_size(p);
        node->items.reserve(n);
        for (uint32_t i = 0; i < n; ++i) node->items.push_back(Build(plist_array_get_item(p, i), depth + 1));
        break;
      }
      case PLIST_STRING:
      case PLIST_KEY: {
        node->kind = Kind::String;
        if (plist_get_node_type(p) == PLIST_STRING) {
          // By pointer and length: libplist's copying getter aborts on a NUL inside the text.
          // A NUL ends the text: what follows one is lost in XML lists (libplist zero-fills it).
          uint64_t length = 0;
          const char* s = plist_get_string_ptr(p, &length);
          if (s) node->text.assign(s, strnlen(s, static_cast<size_t>(length)));
        } else {
          // Keys holding a NUL were refused before parsing (see UnreadableKeys).
          char* s = nullptr;
          plist_get_key_val(p, &s);
          if (s) node->text = s;
          std::free(s);
        }
        break;
      }
      case PLIST_UINT:
      case PLIST_UID: {
        node->kind = Kind::Integer;
        uint64_t v = 0;
        if (plist_get_node_type(p) == PLIST_UINT) plist_get_uint_val(p, &v);
        else plist_get_uid_val(p, &v);
        // libplist keeps negative integers as their two's complement.
        node->integer = static_cast<int64_t>(v);
        break;
      }
      case PLIST_REAL:
        node->kind = Kind::Real;
        plist_get_real_val(p, &node->real);
        break;
      case PLIST_BOOLEAN: {
        node->kind = Kind::Boolean;
        uint8_t b = 0;
        plist_get_bool_val(p, &b);
        node->boolean = b != 0;
        break;
      }
      case PLIST_DATE: {
        node->kind = Kind::Date;
        int32_t sec = 0, usec = 0;
        plist_get_date_val(p, &sec, &usec);
        node->real = static_cast<double>(kSecondsFrom1970To2001) + sec + usec / 1e6;
        break;
      }
      case PLIST_DATA: {
        node->kind = Kind::Data;
        char* data = nullptr;
        uint64_t length = 0;
        plist_get_data_val(p, &data, &length);
        if (data) node->text.assign(data, static_cast<size_t>(length));
        std::free(data);
        break;
      }
      default:
        return {};
    }
    return PropertyListValue(std::move(node));
  }
};

PropertyListValue::PropertyListValue() = default;
PropertyListValue::PropertyListValue(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

PropertyListValue::Kind PropertyListValue::GetKind() const { return node_ ? node_->kind : Kind::Missing; }

PropertyListValue PropertyListValue::Get(const std::string& key) const {
  if (!IsDictionary()) return {};
  for (const auto& entry : node_->entries)
    if (entry.first == key) return entry.second;
  return {};
}

std::vector<std::string> PropertyListValue::GetKeys() const {
  std::vector<std::string> keys;
  if (IsDictionary())
    for (const auto& entry : node_->entries) keys.push_back(entry.first);
  return keys;
}

size_t PropertyListValue::GetCount() const { return IsArray() ? node_->items.size() : 0; }

PropertyListValue PropertyListValue::At(size_t index) const {
  return index < GetCount() ? node_->items[index] : PropertyListValue();
}

std::string PropertyListValue::GetText() const {
  switch (GetKind()) {
    case Kind::String: return node_->text;
    case Kind::Integer: return std::to_string(node_->integer);
    case Kind::Boolean: return node_->boolean ? "true" : "false";
    case Kind::Real: {
      char buffer[64];
      auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, node_->real);
      return ec == std::errc() ? std::string(buffer, ptr) : std::string();
    }
    default: return {};
  }
}

std::optional<int64_t> PropertyListValue::GetInteger() const {
  if (GetKind() == Kind::Integer) return node_->integer;
  if (GetKind() == Kind::String) return ParseDecimal(node_->text);
  return std::nullopt;
}

std::string PropertyListValue::GetData() const { return GetKind() == Kind::Data ? node_->text : std::string(); }

std::optional<double> PropertyListValue::GetUnixTime() const {
  if (GetKind() == Kind::Date) return node_->real;
  return std::nullopt;
}

PropertyListValue ParsePropertyList(const void* bytes, size_t length, std::string* error) {
  if (length == 0 || length > kMaxPropertyListBytes) {
    if (error) *error = length ? "property list too large" : "empty property list";
    return {};
  }
  if (const char* reason = UnreadableKeys(static_cast<const unsigned char*>(bytes), length)) {
    if (error) *error = reason;
    return {};
  }
  plist_t root = nullptr;
  plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
  if (!root) {
    if (error) *error = "not an XML or binary property list";
    return {};
  }
  PropertyListValue value = PropertyListBuilder::Build(root, 0);
  plist_free(root);
  if (value.IsMissing() && error) *error = "property list without a usable root value";
  return value;
}

PropertyListValue ReadPropertyListFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return {};
  }
  std::string bytes;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxPropertyListBytes) {
      if (error) *error = "property list too large: " + path;
      return {};
    }
  }
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return {};
  }
  return ParsePropertyList(bytes.data(), bytes.size(), error);
}

}  // namespace CorvaneMIMEEngineCommon
