#pragma once
// Recurrence blobs written field by field, and the host's time zone set for one test.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace recurtest {

using Bytes = std::vector<unsigned char>;

// A UTC time as seconds since 1970.
inline time_t UTCTime(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return timegm(&t);
}

// Minutes since 1601 of a wall-clock time.
inline uint32_t Minutes(int y, int mo, int d, int h = 0, int mi = 0) {
  return uint32_t((int64_t(UTCTime(y, mo, d, h, mi)) + 11644473600LL) / 60);
}

struct Exception {
  uint32_t start = 0, end = 0;
  std::string subject{};            // 8-bit; empty: not overridden
  std::string location{};           // 8-bit; empty: not overridden
  std::u16string wideSubject{}, wideLocation{};  // the extended record's texts (written when `extended`)
  uint16_t moreFlags = 0;           // 0x0008 reminder, 0x0020 busy status, 0x0200 body
  uint32_t reminderSet = 0, busyStatus = 0;
  uint16_t Flags() const {
    return uint16_t((subject.empty() ? 0 : 0x0001) | (location.empty() ? 0 : 0x0010) | moreFlags);
  }
};

// The fields of a recurrence blob, written in their stored order.
struct Blob {
  uint16_t frequency = 0x200B, type = 1;
  uint32_t firstDateTime = 0, period = 1, specific1 = 0, specific2 = 0;
  uint32_t endType = 0x2023, occurrences = 10, firstDOW = 0;
  uint32_t deletedCount = ~0u;  // ~0: the size of `deleted`
  std::vector<uint32_t> deleted, modified;
  uint32_t startDate = 0, endDate = 0;
  uint32_t startOffset = 600, endOffset = 660;
  int exceptionCount = -1;  // -1: the size of `exceptions`
  std::vector<Exception> exceptions;
  bool extended = false;  // write the extended exceptions (UTF-16 texts)

  Bytes Encode() const {
    Bytes b;
    auto u16 = [&](uint16_t v) {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    u16(0x3004), u16(0x3004), u16(frequency), u16(type), u16(0);
    u32(firstDateTime), u32(period), u32(0);
    if (type == 1 || type == 2 || type == 4) u32(specific1);
    if (type == 3) u32(specific1), u32(specific2);
    u32(endType), u32(occurrences), u32(firstDOW);
    u32(deletedCount == ~0u ? uint32_t(deleted.size()) : deletedCount);
    for (auto d : deleted) u32(d);
    u32(uint32_t(modified.size()));
    for (auto d : modified) u32(d);
    u32(startDate), u32(endDate);
    u32(0x3006), u32(0x3009), u32(startOffset), u32(endOffset);
    u16(uint16_t(exceptionCount < 0 ? exceptions.size() : size_t(exceptionCount)));
    auto text8 = [&](const std::string& t) {
      u16(uint16_t(t.size() + 1)), u16(uint16_t(t.size()));
      b.insert(b.end(), t.begin(), t.end());
    };
    for (const auto& e : exceptions) {
      u32(e.start), u32(e.end), u32(e.start - e.start % 1440), u16(e.Flags());
      if (!e.subject.empty()) text8(e.subject);
      if (e.moreFlags & 0x0008) u32(e.reminderSet);
      if (!e.location.empty()) text8(e.location);
      if (e.moreFlags & 0x0020) u32(e.busyStatus);
    }
    u32(0);  // ReservedBlock1Size
    if (extended) {
      for (const auto& e : exceptions) {
        u32(4), u32(0);  // ChangeHighlight
        u32(0);          // ReservedBlockEE1Size
        if (e.Flags() & 0x0011) {
          u32(e.start), u32(e.end), u32(e.start - e.start % 1440);
          for (const std::u16string* t : {&e.wideSubject, &e.wideLocation}) {
            if ((t == &e.wideSubject && e.subject.empty()) || (t == &e.wideLocation && e.location.empty())) continue;
            u16(uint16_t(t->size()));
            for (char16_t c : *t) u16(uint16_t(c));
          }
          u32(0);  // ReservedBlockEE2Size
        }
      }
    }
    u32(0);  // ReservedBlock2Size
    return b;
  }
};

// Runs with the host zone set to `zone`, restoring the previous one afterwards.
class HostZone {
 public:
  explicit HostZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~HostZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

}  // namespace recurtest
