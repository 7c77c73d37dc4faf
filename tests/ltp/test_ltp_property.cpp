// Property bags and the typed readers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "LtpTestSupport.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/property.h"

using namespace cvpst;
using ltptest::EmptyNode;
using ltptest::TestDb;

namespace {

// Bags are filled byte by byte here, so the tags are written as the literals stored.
// Stores a property the way a property context does: inline for short, long and boolean, else
// in a heap allocation.
void Store(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& value, uint32_t inline_value = 0) {
  unsigned short type = tag_type(tag);
  // Inline types keep the number itself in the entry; for the others it is replaced by the id of a
  // heap allocation.
  uint32_t field = inline_value;
  if (type != prop_type_short && type != prop_type_long && type != prop_type_boolean) {
    field = bag.get_heap()->allocate(value.size());
    bag.get_heap()->write(field, value);
  }
  // The entry is keyed by the id half of the tag: 0x0E070003 goes under 0x0E07 with type 3. The
  // bag has to take the root that insert returns, or a new root would be lost to later lookups.
  bag.replace_bth_root(bag.get_bth_root()->insert(tag_id(tag), disk::prop_entry{type, field}));
}

// The eight bytes of v, lowest first: 0x3FF0000000000000 gives six zeros, 0xF0, 0x3F.
std::vector<unsigned char> U64(ulonglong v) {
  std::vector<unsigned char> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return b;
}

}  // namespace

TEST(LtpProperty, NewBagCreatesHeapAndTree) {
  property_bag bag(EmptyNode(TestDb("unicode")));
  std::vector<unsigned char> data = bag.get_node().read_all();
  EXPECT_EQ(data[2], 0xEC);
  EXPECT_EQ(data[3], 0xBC);
  // The root is the tree's header: 0xB5, key size 2, entry size 6 (a 2-byte type and a 4-byte
  // field), no index levels, and root id 0 for a tree without entries.
  EXPECT_EQ(bag.get_heap()->read(bag.get_heap()->get_root_id()),
            (std::vector<unsigned char>{0xB5, 2, 6, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(bag.get_prop_list().empty());
  EXPECT_FALSE(bag.prop_exists(0x0037001F));
  EXPECT_THROW(bag.get_value_4(0x0037001F), key_not_found<unsigned short>);
}

TEST(LtpProperty, ValuesTypesAndList) {
  property_bag bag(EmptyNode(TestDb("unicode")));
  Store(bag, 0x0E070003, {}, 0x11223344);
  Store(bag, 0x0037001E, {'x'});
  Store(bag, 0x0E06000B, {}, 1);
  // 116444736000000000 is 1970-01-01 as a FILETIME; a tick is 100 ns, so 10,000,000 more make one
  // second.
  Store(bag, 0x30070040, U64(116444736000000000ull + 10000000ull));
  // Ascending by id, whatever the order of the inserts.
  EXPECT_EQ(bag.get_prop_list(), (std::vector<prop_tag>{0x0037001E, 0x0E06000B, 0x0E070003, 0x30070040}));
  // Asked for as type 0x1F but stored as 0x1E: the lookup goes by id, and the type comes from the
  // entry.
  EXPECT_EQ(bag.get_prop_type(0x0037001F), 30u);
  EXPECT_EQ(bag.get_value_4(0x0E070003), 0x11223344u);
  EXPECT_EQ(bag.get_value_2(0x0E070003), 0x3344u);
  EXPECT_EQ(bag.get_value_1(0x0E06000B), 1u);
  EXPECT_EQ(read_time_t_prop(bag, 0x30070040), 1);
  EXPECT_EQ(filetime_to_time_t(116444736000000000ull), 0);
  EXPECT_EQ(bag.size(0x30070040), 8u);
  // An 8-byte read of a shorter value is refused rather than read past its end.
  EXPECT_THROW(bag.get_value_8(0x0037001E), database_corrupt);
  // A second view sees the same properties.
  property_bag copy(bag);
  EXPECT_EQ(copy.get_prop_list().size(), 4u);
  // OLE dates: 25569 days after 1899-12-30 is 1970-01-01.
  double days = 25569.5;
  std::vector<unsigned char> ole(8);
  std::memcpy(ole.data(), &days, 8);
  Store(bag, 0x80010007, ole);
  // The half day is 0.5 * 86400 = 43200 seconds.
  EXPECT_EQ(read_time_t_prop(bag, 0x80010007), 43200);
}

TEST(LtpProperty, DoublesReadLittleEndianOnlyWhenEightBytesLong) {
  // 0.5 is 0x3FE0000000000000: its bytes as the file stores them, lowest first.
  const std::vector<unsigned char> half = U64(0x3FE0000000000000ull);
  struct Case {
    const char* name;
    std::vector<unsigned char> stored;
    std::optional<double> read;
  };
  const Case cases[] = {
      {"eight bytes", half, 0.5},
      {"one", U64(0x3FF0000000000000ull), 1.0},
      {"too short", {0, 0, 0, 0}, std::nullopt},
      {"too long", {0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bag for each case, so one tag serves them all without meeting an earlier value.
    property_bag bag(EmptyNode(TestDb("unicode")));
    Store(bag, 0x80020005, c.stored);
    EXPECT_EQ(read_double_prop(bag, 0x80020005), c.read);
  }
}

TEST(LtpProperty, StringsAndTheirMarkers) {
  property_bag bag(EmptyNode(TestDb("unicode")));
  struct Case {
    prop_tag tag;
    std::vector<unsigned char> bytes;
    std::wstring text;
  };
  // Two leading characters of value 1 are dropped when text follows and kept when they are the
  // whole value. In the 0x1F strings each takes two bytes.
  std::vector<Case> cases = {
      {0x0001001E, {1, 1, 'A', 'B'}, L"AB"},
      {0x0002001E, {1, 1}, L"\x01\x01"},
      {0x0003001F, {1, 0, 1, 0, 'A', 0}, L"A"},
      {0x0004001F, {1, 0, 1, 0}, L"\x01\x01"},
      // No code page named by a Unicode file: 8-bit strings are Windows-1252.
      {0x0005001E, {0x80, 'e'}, L"\x20AC" L"e"},
  };
  ASSERT_FALSE(bag.get_text_encoding_info());
  for (const auto& c : cases) Store(bag, c.tag, c.bytes);
  for (const auto& c : cases) EXPECT_EQ(read_prop<std::wstring>(bag, c.tag), c.text) << std::hex << c.tag;
}

TEST(LtpProperty, MultiValuedValues) {
  property_bag bag(EmptyNode(TestDb("unicode")));
  // A count, then that many offsets from the start of the value. Two strings make a 12-byte
  // header, so they begin at 12 and 14; the last runs to the end of the value.
  Store(bag, 0x0001101F, {2, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 'A', 0, 'B', 0});
  EXPECT_EQ(read_mv_string_prop(bag, 0x0001101F), (std::vector<std::wstring>{L"A", L"B"}));
  // Three offsets need 4 + 3 * 4 = 16 bytes; the value has 12.
  Store(bag, 0x00021102, {3, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0});
  // Only std::length_error becomes text; another exception type escapes and fails the test.
  auto text = [&](prop_tag tag) {
    try {
      read_mv_prop(bag, tag);
    } catch (const std::length_error& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  EXPECT_EQ(text(0x00021102), "mv prop too short");
  // 4 + 4 * 0x7FFFFFFF is 0x200000000, which is 0 in 32 bits and would pass a check made there.
  Store(bag, 0x00031102, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});  // a count whose size would wrap 32 bits
  EXPECT_EQ(text(0x00031102), "mv prop too short");
  // Neither offset is past the end of the 14 bytes, but the second is below the first, so the
  // first string would have a negative length.
  Store(bag, 0x00041102, {2, 0, 0, 0, 14, 0, 0, 0, 12, 0, 0, 0, 0, 0});
  EXPECT_EQ(text(0x00041102), "inconsistent mv prop toc");
  Store(bag, 0x00051102, {1, 0, 0, 0, 90, 0, 0, 0});  // offset past the value
  EXPECT_EQ(text(0x00051102), "inconsistent mv prop toc");
  Store(bag, 0x00061102, {2});
  EXPECT_EQ(text(0x00061102), "mv prop too short");
  Store(bag, 0x0007101E, {2, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 'x', 0xE9});
  EXPECT_EQ(read_mv_string_prop(bag, 0x0007101E), (std::vector<std::wstring>{L"x", L"\xE9"}));
  std::vector<unsigned char> times = U64(116444736000000000ull);
  auto second = U64(116444736000000000ull + 20000000ull);
  times.insert(times.end(), second.begin(), second.end());
  // Fixed-size values have no count or offsets: 16 bytes at 8 each are two times.
  Store(bag, 0x00081040, times);
  EXPECT_EQ(read_mv_time_prop(bag, 0x00081040), (std::vector<time_t>{0, 2}));
}
