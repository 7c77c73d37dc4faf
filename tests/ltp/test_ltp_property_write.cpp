// Writing properties: placement by size, rewrites in place, strings and multi-valued layouts,
// the typed message write and its mirror into a contents-table row; committed and reopened.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "LtpWriteSupport.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

heapnode_id Hnid(const property_bag& bag, prop_tag tag) { return bag.get_value_4(tag); }

class PropertyWrite : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
  fs::path path;
};

TEST_P(PropertyWrite, PlacementRewritesAndReopen) {
  const node_id nid = make_nid(nid_type_normal_message, 0x600);
  const auto small = ndbtest::Pattern(1, 3579), big = ndbtest::Pattern(2, 3580), huge = ndbtest::Pattern(3, 50000);
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    property_bag bag(db->create_node(nid));
    write_prop_bytes(bag, pr_nameid_bucket_base, small);
    EXPECT_FALSE(is_subnode_id(Hnid(bag, pr_nameid_bucket_base)));
    write_prop_bytes(bag, 0x10010102, big);
    heapnode_id sub = Hnid(bag, 0x10010102);
    EXPECT_EQ(sub & 0x1F, 0x1Fu);
    // A value held in a subnode stays there, whatever its new size.
    write_prop_bytes(bag, 0x10010102, std::vector<unsigned char>(10, 7));
    EXPECT_EQ(Hnid(bag, 0x10010102), sub);
    EXPECT_EQ(bag.get_value_variable(0x10010102), std::vector<unsigned char>(10, 7));
    // A heap value that grows keeps its id with a new HID.
    write_prop_bytes(bag, 0x10020102, {1, 2, 3});
    write_prop_bytes(bag, 0x10020102, small);
    EXPECT_EQ(bag.get_value_variable(0x10020102), small);
    write_prop_bytes(bag, 0x10030102, huge);
    // A variable-size write over an inline value does not take the number for storage.
    write_inline_prop(bag, 0x10040003, 0x000000A0);
    write_prop_bytes(bag, 0x10040102, {9, 9});
    EXPECT_EQ(bag.get_value_variable(0x10040102), (std::vector<unsigned char>{9, 9}));

    write_string_prop(bag, pr_display_name, L"Grüße \u4e2d");
    write_string_prop(bag, pr_display_name, L"");  // nothing: the old text stays
    write_mv_string_prop(bag, 0x3002101F, {L"eins", L"", L"drei"});
    write_mv_fixed_prop<int16_t>(bag, 0x30031002, {1, -2, 3});
    write_mv_fixed_prop<int32_t>(bag, 0x30041003, {7, 8});
    write_mv_fixed_prop<long long>(bag, 0x30051014, {1LL << 40});
    // A text written over a PT_STRING8 property stays 8-bit, in the code page.
    write_prop_bytes(bag, 0x3006001E, {'x'});
    write_string_prop(bag, 0x3006001F, L"AB\u00e9");
    save_node(*bag.get_node().get_impl());
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  property_bag bag(db->lookup_node(nid));
  EXPECT_EQ(bag.get_value_variable(pr_nameid_bucket_base), small);
  EXPECT_EQ(bag.get_value_variable(0x10010102), std::vector<unsigned char>(10, 7));
  EXPECT_EQ(bag.get_value_variable(0x10030102), huge);
  EXPECT_EQ(bag.get_prop_type(0x10040102), prop_type_binary);
  EXPECT_EQ(bag.get_value_variable(0x10040102), (std::vector<unsigned char>{9, 9}));
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_display_name), L"Grüße \u4e2d");
  EXPECT_EQ(read_mv_string_prop(bag, 0x3002101F), (std::vector<std::wstring>{L"eins", L"", L"drei"}));
  EXPECT_EQ(bag.get_value_variable(0x30031002), (std::vector<unsigned char>{1, 0, 0xFE, 0xFF, 3, 0}));
  EXPECT_EQ(bag.get_prop_type(0x30041003), 0x1003);
  EXPECT_EQ(bag.get_value_variable(0x30041003), (std::vector<unsigned char>{7, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(bag.get_value_8(0x30051014), 1ULL << 40);
  EXPECT_EQ(bag.get_prop_type(0x3006001E), prop_type_string8);
  EXPECT_EQ(bag.get_value_variable(0x3006001E), (std::vector<unsigned char>{'A', 'B', 0xE9}));
}

// A value handed over in pages is stored as the same bytes as a flat one, at every size: in
// the heap, in one block, across an extended block and (in a Unicode file) a second level; in
// files whose block payload is not the page size too; and over a value stored already.
TEST_P(PropertyWrite, PagedValuesStoreTheSameBytesAsFlatOnes) {
  const size_t page = paged_bytes::page_size;
  const size_t sizes[] = {2, 3578, 3580, page, page + 2, 5 * page + 6, 1021 * page + 10};
  auto paged = [](std::vector<unsigned char> flat) { return paged_bytes::from(std::move(flat)); };
  const node_id pagedNid = make_nid(nid_type_normal_message, 0x610), flatNid = make_nid(nid_type_normal_message, 0x611);
  std::vector<std::vector<unsigned char>> values;
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    property_bag pagedBag(db->create_node(pagedNid)), flatBag(db->create_node(flatNid));
    prop_tag tag = 0x6100001F;
    for (size_t size : sizes) {
      values.push_back(ndbtest::Pattern(static_cast<int>(size % 251), size));
      write_message_prop(pagedBag, nullptr, pagedNid, tag, utf16le_text{paged(values.back())});
      write_prop_bytes(flatBag, tag, values.back());
      EXPECT_EQ(is_subnode_id(Hnid(pagedBag, tag)), is_subnode_id(Hnid(flatBag, tag))) << size;
      tag += 1u << 16;
    }
    // Over a stored value: rewritten where it is.
    write_prop_bytes(pagedBag, 0x6200001F, ndbtest::Pattern(9, 4000));
    const heapnode_id stored = Hnid(pagedBag, 0x6200001F);
    write_message_prop(pagedBag, nullptr, pagedNid, 0x6200001F, utf16le_text{paged(ndbtest::Pattern(8, 3 * page))});
    EXPECT_EQ(Hnid(pagedBag, 0x6200001F), stored);
    save_node(*pagedBag.get_node().get_impl());
    save_node(*flatBag.get_node().get_impl());
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  property_bag pagedBag(db->lookup_node(pagedNid)), flatBag(db->lookup_node(flatNid));
  prop_tag tag = 0x6100001F;
  for (size_t i = 0; i < values.size(); ++i, tag += 1u << 16) {
    EXPECT_EQ(pagedBag.get_value_variable(tag), values[i]) << sizes[i];
    EXPECT_EQ(flatBag.get_value_variable(tag), values[i]) << sizes[i];
  }
  EXPECT_EQ(pagedBag.get_value_variable(0x6200001F), ndbtest::Pattern(8, 3 * page));
}

// A text made when it is written goes into the file page by page, the full children of a
// two-level data tree written out as they fill: the file is the same, byte for byte, as when
// the pages are handed over held. Pages that do not come to the length counted are refused,
// and the blocks written of them meanwhile leave the file's block tree again.
TEST_P(PropertyWrite, TextMadeLaterStoresTheSameFileAsHeldPages) {
  const size_t page = paged_bytes::page_size;
  // Past the first child of the top extended block in both layouts (an ANSI child holds 2043
  // blocks of 8180 bytes, a Unicode one 1021 of 8176), so that one is written before the save.
  const size_t size = 2043 * 8180 + 5 * page + 6;
  const std::vector<unsigned char> value = ndbtest::Pattern(5, size);
  const node_id nid = make_nid(nid_type_normal_message, 0x620);
  const prop_tag tag = 0x6100001F;
  // A text of `size` bytes whose maker hands over the first `count`.
  auto later = [&](size_t count) {
    utf16le_text text;
    text.bytes.size = size;
    text.later = std::make_shared<const page_maker>(
        [&value, count](const std::function<void(std::vector<unsigned char>&&)>& take) {
          for (size_t at = 0; at < count; at += page)
            take(std::vector<unsigned char>(value.begin() + static_cast<std::ptrdiff_t>(at),
                                            value.begin() + static_cast<std::ptrdiff_t>(std::min(count, at + page))));
          return true;
        });
    return text;
  };
  auto readFile = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  };
  fs::path held, made;
  for (fs::path* target : {&held, &made}) {
    const fs::path sub = dir.path() / (target == &held ? "held" : "made");
    fs::create_directories(sub);
    shared_db_ptr db = ltptest::OpenSeed(sub, GetParam().name, target);
    property_bag bag(db->create_node(nid));
    write_message_prop(bag, nullptr, nid, tag,
                       target == &held ? utf16le_text{paged_bytes::from(std::vector<unsigned char>(value))} : later(size));
    save_node(*bag.get_node().get_impl());
    db->commit(true);
  }
  EXPECT_TRUE(readFile(held) == readFile(made));
  ltptest::ExpectCheckerClean(made);
  {
    shared_db_ptr db = open_database(made.string(), true);
    EXPECT_TRUE(property_bag(db->lookup_node(nid)).get_value_variable(tag) == value);
  }

  // One page short, after the first child went to the file: the same blocks stay named as
  // when the value was never written.
  size_t without = 0;
  for (bool tried : {false, true}) {
    const fs::path sub = dir.path() / (tried ? "short" : "none");
    fs::create_directories(sub);
    fs::path file;
    shared_db_ptr db = ltptest::OpenSeed(sub, GetParam().name, &file);
    property_bag bag(db->create_node(nid));
    if (tried) {
      EXPECT_THROW(write_message_prop(bag, nullptr, nid, tag, later(size - page)), std::runtime_error);
    }
    save_node(*bag.get_node().get_impl());
    db->commit(true);
    EXPECT_EQ(db->pending_block_count(), 0u);
    if (!tried) {
      without = ndbtest::BbtEntries(db).size();
    } else {
      EXPECT_EQ(ndbtest::BbtEntries(db).size(), without);
    }
    ltptest::ExpectCheckerClean(file);
  }
}

// A zero-length value stored on purpose: HNID 0, present and empty after a reopen; an old
// value's heap allocation or subnode goes with it; types that cannot be empty are refused.
TEST_P(PropertyWrite, ExplicitEmptyValues) {
  const node_id nid = make_nid(nid_type_normal_message, 0x601);
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    property_bag bag(db->create_node(nid));
    write_empty_prop(bag, pr_display_name);
    EXPECT_EQ(Hnid(bag, pr_display_name), 0u);
    write_prop_bytes(bag, pr_attach_data_bin, {1, 2, 3});
    write_empty_prop(bag, pr_attach_data_bin);
    EXPECT_EQ(Hnid(bag, pr_attach_data_bin), 0u);
    write_prop_bytes(bag, 0x10010102, ndbtest::Pattern(2, 5000));
    const heapnode_id sub = Hnid(bag, 0x10010102);
    write_empty_prop(bag, 0x10010102);
    EXPECT_EQ(Hnid(bag, 0x10010102), 0u);
    EXPECT_THROW(lookup_subnode(*bag.get_node().get_impl(), sub), key_not_found<node_id>);
    write_prop_bytes(bag, 0x3002001E, {'x'});
    write_empty_prop(bag, 0x3002001E);
    for (prop_tag refused : {0x10020003u, 0x10030040u, 0x10040014u, 0x1005101Fu})
      EXPECT_THROW(write_empty_prop(bag, refused), std::invalid_argument) << std::hex << refused;
    save_node(*bag.get_node().get_impl());
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  property_bag bag(db->lookup_node(nid));
  for (prop_tag tag : {pr_display_name, pr_attach_data_bin, pr_nameid_bucket_base + (1u << 16),
                       with_prop_type(pr_addrtype, prop_type_string8)}) {
    ASSERT_TRUE(bag.prop_exists(tag)) << std::hex << tag;
    EXPECT_EQ(bag.size(tag), 0u);
    EXPECT_TRUE(bag.get_value_variable(tag).empty());
  }
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_display_name), L"");
  EXPECT_FALSE(bag.prop_exists(0x10020003));
}

// The typed message write: bag and mirrored row; no mirror without a row or column.
TEST_P(PropertyWrite, MessagePropMirrorsIntoTheContentsRow) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  const node_id nid = make_nid(nid_type_normal_message, 0x601);
  auto contents =
      create_table(db->create_node(make_nid(nid_type_contents_table, 0x601)),
                   {pr_message_flags, pr_subject, pr_message_delivery_time, pr_message_size_extended, pr_rtf_in_sync,
                    pr_conversation_index, with_prop_type(pr_message_class, prop_type_string8)});
  contents->add_row(nid);
  property_bag bag(db->create_node(nid));
  write_message_prop(bag, contents, nid, pr_message_flags, -5LL);
  write_message_prop(bag, contents, nid, pr_subject, std::wstring(L"Betreff ü"));
  write_message_prop(bag, contents, nid, pr_message_delivery_time, 0LL);
  write_message_prop(bag, contents, nid, pr_rtf_in_sync, 1LL);
  write_message_prop(bag, contents, nid, pr_conversation_index, std::vector<unsigned char>{1, 2, 3});
  write_message_prop(bag, contents, nid, 0x001A001E, std::string("IPM.Note"));
  write_message_prop(bag, contents, nid, pr_message_size_extended, 123456789012LL);
  write_message_prop(bag, contents, nid, 0x3004101F, std::vector<std::wstring>{L"a"});
  write_message_prop(bag, contents, nid, 0x30051040, std::vector<long long>{0});

  EXPECT_EQ(bag.get_value_4(pr_message_flags), 0xFFFFFFFBu);
  EXPECT_EQ(contents->get_cell_value(0, pr_message_flags), 0xFFFFFFFBu);
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_subject), L"Betreff ü");
  EXPECT_EQ(contents->read_cell(0, pr_subject), CorvaneStringUtilities::WStringToUTF16LEBytes(L"Betreff ü"));
  // time_t 0 is the FILETIME 116444736000000000.
  EXPECT_EQ(bag.get_value_variable(pr_message_delivery_time),
            (std::vector<unsigned char>{0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}));
  EXPECT_EQ(contents->get_cell_value(0, pr_message_delivery_time), 116444736000000000ull);
  EXPECT_EQ(contents->get_cell_value(0, pr_rtf_in_sync), 1u);
  EXPECT_EQ(contents->read_cell(0, pr_conversation_index), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(contents->read_cell(0, 0x001A001E), (std::vector<unsigned char>{'I', 'P', 'M', '.', 'N', 'o', 't', 'e'}));
  EXPECT_EQ(contents->get_cell_value(0, pr_message_size_extended), 123456789012ull);
  EXPECT_EQ(bag.get_value_8(0x30051040), 116444736000000000ull);

  // Text encoded already takes the same way, mirror included.
  const std::vector<unsigned char> second = CorvaneStringUtilities::WStringToUTF16LEBytes(L"Zweiter ü");
  write_message_prop(bag, contents, nid, pr_subject, utf16le_text{paged_bytes{{second}, second.size()}});
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_subject), L"Zweiter ü");
  EXPECT_EQ(contents->read_cell(0, pr_subject), second);
  const prop_value held = utf16le_text{paged_bytes{{second}, second.size()}};
  write_message_prop(bag, contents, nid, pr_display_name, held);
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_display_name), L"Zweiter ü");

  // Empty values leave the bag as it was.
  write_message_prop(bag, contents, nid, pr_conversation_index, std::vector<unsigned char>{});
  EXPECT_EQ(bag.get_value_variable(pr_conversation_index), (std::vector<unsigned char>{1, 2, 3}));
  // No row for the id, or no table (an embedded message): only the bag changes.
  write_message_prop(bag, contents, nid + 32, pr_message_flags, 9LL);
  write_message_prop(bag, nullptr, nid, pr_message_flags, 10LL);
  EXPECT_EQ(bag.get_value_4(pr_message_flags), 10u);
  EXPECT_EQ(contents->get_cell_value(0, pr_message_flags), 0xFFFFFFFBu);
  // A type without a writer is logged and changes nothing; a mismatched value is refused.
  cvtest::CapturedErrors errors;
  write_message_prop(bag, contents, nid, 0x30060048, std::vector<unsigned char>(16, 1));
  EXPECT_FALSE(bag.prop_exists(0x30060048));
  EXPECT_NE(errors.Text().find("0x30060048"), std::string::npos) << errors.Text();
  EXPECT_THROW(write_message_prop(bag, contents, nid, pr_message_flags, std::wstring(L"x")), std::invalid_argument);
}

// A value of 9,000,000 bytes (a subnode over an XXBLOCK in Unicode files, an XBLOCK in ANSI
// files) rewritten as 8,000 bytes keeps its subnode, now one block: every block it dropped
// leaves the file with the commit.
TEST_P(PropertyWrite, AValueRewrittenShorterLeavesNoUnreferencedBlocks) {
  const node_id nid = make_nid(nid_type_normal_message, 0x600);
  constexpr prop_tag tag = 0x10010102;
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    property_bag bag(db->create_node(nid));
    write_prop_bytes(bag, tag, ndbtest::Pattern(1, 9000000));
    save_node(*bag.get_node().get_impl());
    db->commit(true);
    write_prop_bytes(bag, tag, ndbtest::Pattern(2, 8000));
    save_node(*bag.get_node().get_impl());
    db->commit(true);
  }
  std::string out;
  ndbtest::RunChecker(path, &out, "--strict");
  EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out.substr(0, 2000);
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  property_bag bag(db->lookup_node(nid));
  EXPECT_TRUE(bag.get_value_variable(tag) == ndbtest::Pattern(2, 8000));
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyWrite, ::testing::ValuesIn(ltptest::kWriteFormats),
                         ltptest::WriteFormatName);

}  // namespace
