// The named-property map: lookups both ways, adding numeric and string names and new property
// sets, the bucket layout, damaged maps, remapping between two files; committed and reopened.
#include <gtest/gtest.h>

#include "LtpWriteSupport.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

class NameIdMap : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
  fs::path path;
};

uint32_t PythonHash(const std::string& utf8) {
  auto r = cvtest::RunCommand("PYTHONUTF8=1 /usr/bin/python3 -c " +
                              cvtest::ShellQuote("import sys,zlib; print(zlib.crc32(sys.argv[1].encode('utf-16-le'), "
                                                 "0xffffffff) ^ 0xffffffff)") +
                              " " + cvtest::ShellQuote(utf8));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return static_cast<uint32_t>(std::stoul(r.output));
}

TEST(NamedPropHash, MatchesTheReferenceCrc) {
  EXPECT_EQ(named_prop_hash(L"x-mailer"), PythonHash("x-mailer"));
  EXPECT_EQ(named_prop_hash(L"Kategorie \u00e4\u4e2d"), PythonHash("Kategorie \xc3\xa4\xe4\xb8\xad"));
  EXPECT_EQ(named_prop_hash(L""), 0u);
}

TEST_P(NameIdMap, AddLookupAndReopen) {
  unsigned short numeric, text, header, upper;
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    name_id_map::create(db, 31);
    name_id_map map(db);
    EXPECT_EQ(map.get_bucket_count(), 31u);
    // PS_MAPI numeric names below 0x8000 are their own ids; nothing else of PS_MAPI is found.
    EXPECT_EQ(map.lookup_named_prop_by_id(ps_mapi, 0x0037), 0x0037);
    EXPECT_THROW(map.lookup_named_prop_by_id(ps_mapi, 0x8001), key_not_found<named_prop>);
    EXPECT_THROW(map.lookup_named_prop_by_name(ps_mapi, L"x"), key_not_found<named_prop>);
    EXPECT_THROW(map.lookup_named_prop_by_id(ps_public_strings, 0x1234), key_not_found<named_prop>);

    numeric = map.add_named_prop(named_prop(ps_public_strings, 0x1234));
    EXPECT_EQ(numeric, 0x8000);
    EXPECT_TRUE(map.get_bag().prop_exists(((0x1000u + ((2u << 1) ^ 0x1234u) % 31) << 16) | 0x0102));
    EXPECT_EQ(map.lookup_named_prop_by_id(ps_public_strings, 0x1234), numeric);
    try {
      map.add_named_prop(named_prop(ps_public_strings, 0x1234));
      ADD_FAILURE() << "added twice";
    } catch (const duplicate_key<unsigned short>& e) {
      EXPECT_STREQ(e.what(), "Property already exists");
      EXPECT_EQ(e.which(), numeric);
    }
    // A new property set gets index 3 + the sets before it.
    text = map.get_or_add_named_prop_by_name(psetid_address, L"Kategorie \u00e4\u4e2d", true);
    EXPECT_EQ(text, 0x8001);
    EXPECT_EQ(map.get_guid_index(psetid_address), 3);
    header = map.get_or_add_named_prop_by_name(ps_internet_headers, L"x-mailer", true);
    EXPECT_EQ(map.get_guid_index(ps_internet_headers), 4);
    // Names differ by letter case.
    upper = map.get_or_add_named_prop_by_name(ps_internet_headers, L"X-Mailer", true);
    EXPECT_NE(upper, header);
    EXPECT_EQ(map.get_or_add_named_prop_by_name(ps_internet_headers, L"x-mailer", true), header);
    EXPECT_THROW(map.get_or_add_named_prop_by_name(ps_internet_headers, L"x-mail", false), key_not_found<named_prop>);
    // Many names spread over the buckets.
    for (unsigned int i = 0; i < 300; ++i)
      EXPECT_EQ(map.add_named_prop(named_prop(psetid_address, 0x9000 + i)), 0x8004 + i);
    map.save();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  pst store(db);
  name_id_map& map = store.get_name_id_map();
  EXPECT_EQ(&store.get_name_id_map(), &map);
  EXPECT_EQ(map.get_named_prop(numeric), named_prop(ps_public_strings, 0x1234));
  EXPECT_EQ(map.get_named_prop(text), named_prop(psetid_address, L"Kategorie \u00e4\u4e2d"));
  EXPECT_EQ(map.get_named_prop(upper), named_prop(ps_internet_headers, L"X-Mailer"));
  EXPECT_EQ(map.get_named_prop(0x0037), named_prop(ps_mapi, 0x0037));
  EXPECT_EQ(map.lookup_named_prop_by_name(ps_internet_headers, L"x-mailer"), header);
  for (unsigned int i = 0; i < 300; i += 37)
    EXPECT_EQ(map.lookup_named_prop_by_id(psetid_address, 0x9000 + i), 0x8004 + i);
  EXPECT_THROW(map.get_named_prop(static_cast<unsigned short>(0x8004 + 300)), key_not_found<unsigned short>);
  EXPECT_THROW(map.get_guid_at(5), std::runtime_error);
  EXPECT_THROW(map.get_named_prop_at(304), std::runtime_error);
}

TEST_P(NameIdMap, RemapsTagsBetweenFiles) {
  shared_db_ptr a = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  fs::path other;
  shared_db_ptr b = ltptest::OpenSeed(dir.path(), GetParam().name, &other);
  name_id_map::create(a);
  name_id_map::create(b);
  name_id_map src(a), dst(b);
  dst.add_named_prop(named_prop(ps_public_strings, 1));
  unsigned short in_src = src.add_named_prop(named_prop(ps_internet_headers, L"x-mailer"));
  EXPECT_EQ(remap_named_prop_tag(pr_subject, src, dst), pr_subject);
  prop_tag moved = remap_named_prop_tag(make_prop_tag(in_src, prop_type_unicode), src, dst);
  EXPECT_EQ(moved, 0x8001001Fu);
  EXPECT_EQ(remap_named_prop_tag(make_prop_tag(in_src, prop_type_unicode), src, dst), moved);
  EXPECT_THROW(remap_named_prop_tag(0x8005001F, src, dst), key_not_found<unsigned short>);
}

// Damaged maps: no buckets, a name outside the string stream.
TEST_P(NameIdMap, RefusesDamage) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  name_id_map::create(db);
  {
    name_id_map map(db);
    map.add_named_prop(named_prop(psetid_address, L"abc"));
    // The entry's string offset now points past the stream's end.
    write_prop_bytes(map.get_bag(), pr_nameid_stream_string, {6, 0, 0, 0, 'a', 0});
    EXPECT_THROW(map.get_named_prop(0x8000), database_corrupt);
    write_prop_bytes(map.get_bag(), pr_nameid_stream_string, {1, 0});
    EXPECT_THROW(map.get_named_prop(0x8000), database_corrupt);
    write_inline_prop(map.get_bag(), pr_nameid_bucket_count, 0);
    map.save();
  }
  EXPECT_THROW(name_id_map{db}, database_corrupt);
}

// Readers ask for the tags of names once per file: a name the map lacks, and every name of a
// file whose map is missing or cannot be opened, is tag 0, which every read that allows
// absence takes as a missing value.
TEST_P(NameIdMap, NamedTagsOfReadersAndTheirAbsentValues) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  {
    pst without_map(db);
    EXPECT_EQ(find_name_id_map(without_map), nullptr);
    EXPECT_EQ(named_prop_tag(without_map, named_prop(ps_public_strings, L"Keywords"), prop_type_mv_unicode), 0u);
  }
  name_id_map::create(db);
  pst file(db);
  name_id_map* map = find_name_id_map(file);
  ASSERT_NE(map, nullptr);
  const unsigned short keywords = map->add_named_prop(named_prop(ps_public_strings, L"Keywords"));
  const unsigned short location = map->add_named_prop(named_prop(psetid_appointment, lid_location));
  struct Case {
    const char* what;
    const name_id_map* map;
    named_prop name;
    unsigned short type;
    prop_tag want;
  };
  const Case cases[] = {
      {"a string name", map, named_prop(ps_public_strings, L"Keywords"), prop_type_mv_unicode,
       make_prop_tag(keywords, prop_type_mv_unicode)},
      {"a numeric name", map, named_prop(psetid_appointment, lid_location), prop_type_unicode,
       make_prop_tag(location, prop_type_unicode)},
      {"the same name with another type", map, named_prop(psetid_appointment, lid_location), prop_type_binary,
       make_prop_tag(location, prop_type_binary)},
      {"a name the map lacks", map, named_prop(psetid_appointment, lid_busy_status), prop_type_long, 0},
      {"a string name in another letter case", map, named_prop(ps_public_strings, L"keywords"), prop_type_long, 0},
      {"a property set the map lacks", map, named_prop(psetid_task, lid_task_status), prop_type_long, 0},
      {"no map", nullptr, named_prop(ps_public_strings, L"Keywords"), prop_type_mv_unicode, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(named_prop_tag(c.map, c.name, c.type), c.want);
  }
  EXPECT_EQ(named_prop_tag(file, named_prop(psetid_appointment, lid_location), prop_type_unicode),
            make_prop_tag(location, prop_type_unicode));

  // Tag 0 is absent even where the bag holds a property of id 0; a missing text reads empty.
  property_bag& bag = map->get_bag();
  write_inline_prop(bag, make_prop_tag(0, prop_type_long), 7);
  write_string_prop(bag, make_prop_tag(0x6001, prop_type_unicode), L"Wert \u00e4");
  ASSERT_TRUE(bag.prop_exists(0));
  EXPECT_FALSE(has_prop(bag, 0));
  EXPECT_EQ(read_text_or_empty(bag, 0), L"");
  EXPECT_TRUE(has_prop(bag, make_prop_tag(0x6001, prop_type_unicode)));
  EXPECT_EQ(read_text_or_empty(bag, make_prop_tag(0x6001, prop_type_unicode)), L"Wert \u00e4");
  EXPECT_FALSE(has_prop(bag, make_prop_tag(0x6002, prop_type_unicode)));
  EXPECT_EQ(read_text_or_empty(bag, make_prop_tag(0x6002, prop_type_unicode)), L"");
  map->save();

  // A map that cannot be opened is no map: its names are 0 too.
  write_inline_prop(map->get_bag(), pr_nameid_bucket_count, 0);
  map->save();
  file.reset_name_id_map();
  EXPECT_EQ(find_name_id_map(file), nullptr);
  EXPECT_EQ(named_prop_tag(file, named_prop(psetid_appointment, lid_location), prop_type_unicode), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, NameIdMap, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
