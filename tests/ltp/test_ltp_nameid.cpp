// The named-property map: lookups both ways, adding numeric and string names and new property
// sets, the bucket layout, damaged maps, remapping between two files; committed and reopened.
#include <gtest/gtest.h>

#include <algorithm>

#include "LtpWriteSupport.h"
#include "core/io/Coding.h"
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
  // The reason every name is lost comes first, before what a check of the map found of some
  // names (an event names its lost times with the first), and once.
  file.note_name_id_map_findings(
      {"the named-property map holds a named property more than once", "named property map without buckets"});
  EXPECT_EQ(file.name_id_map_faults(),
            (std::vector<std::string>{"named property map without buckets",
                                      "the named-property map holds a named property more than once"}));
}

// The check of a whole map when its file is opened: each lie is found once, in the words a
// lookup of that name throws, and a record that points at an entry found lying is that entry's
// finding alone; a sound map gives none.
TEST_P(NameIdMap, CheckOfTheWholeMapFindsEachLieOnce) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  name_id_map::create(db, 31);
  name_id_map map(db);
  const named_prop start(psetid_appointment, lid_appointment_start_whole);
  const named_prop end(psetid_appointment, lid_appointment_end_whole);
  const named_prop one(ps_internet_headers, L"x-one"), two(ps_internet_headers, L"x-two");
  for (const named_prop& name : {start, end, one, two}) map.add_named_prop(name);
  map.save();
  property_bag& bag = map.get_bag();
  EXPECT_EQ(check_name_id_map(bag), std::vector<std::string>{});

  using Bytes = std::vector<unsigned char>;
  const Bytes entries = bag.get_value_variable(pr_nameid_stream_entry);
  const Bytes strings = bag.get_value_variable(pr_nameid_stream_string);
  // The bucket and the place in it of a name's record (its id is the name's hash).
  auto recordOf = [&](uint32_t hash, prop_tag& bucket, size_t& record) {
    for (prop_tag tag : bag.get_prop_list()) {
      if (tag_id(tag) < 0x1000 || tag_type(tag) != prop_type_binary) continue;
      const Bytes records = bag.get_value_variable(tag);
      for (size_t at = 0; at + 8 <= records.size(); at += 8)
        if (CorvaneMIMEEngineCommon::DecodeFixed32(records.data() + at) == hash) bucket = tag, record = at;
    }
  };
  prop_tag endBucket = 0, oneBucket = 0;
  size_t endRecord = 0, oneRecord = 0;
  recordOf(lid_appointment_end_whole, endBucket, endRecord);
  recordOf(named_prop_hash(L"x-one"), oneBucket, oneRecord);
  ASSERT_NE(endBucket, 0u);
  ASSERT_NE(oneBucket, 0u);
  auto pointedIn = [&](prop_tag tag, size_t record, uint16_t index) {
    Bytes b = bag.get_value_variable(tag);
    b[record + 6] = static_cast<unsigned char>(index), b[record + 7] = static_cast<unsigned char>(index >> 8);
    return b;
  };
  auto pointed = [&](uint16_t index) { return pointedIn(endBucket, endRecord, index); };
  auto le16 = [](Bytes& b, size_t at, unsigned int v) {
    b[at] = static_cast<unsigned char>(v), b[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  // The start's GUID listed again, and PS_MAPI listed, in the GUID stream: a lookup reaches
  // neither place (it takes a GUID's first place, and PS_MAPI's names are its own ids).
  const unsigned int startSet = (entries[4] | entries[5] << 8) >> 1;
  Bytes guids = bag.get_value_variable(pr_nameid_stream_guid);
  const unsigned int againSet = static_cast<unsigned int>(guids.size() / 16 + 3), mapiSet = againSet + 1;
  guids.insert(guids.end(), psetid_appointment.begin(), psetid_appointment.end());
  guids.insert(guids.end(), ps_mapi.begin(), ps_mapi.end());
  write_prop_bytes(bag, pr_nameid_stream_guid, guids);
  map.save();
  EXPECT_EQ(check_name_id_map(bag), std::vector<std::string>{});
  auto appended = [&](std::vector<std::pair<uint32_t, unsigned int>> added) {  // (id, set) of numeric names
    Bytes b = entries;
    for (const auto& [id, set] : added) {
      const size_t at = b.size();
      b.resize(at + 8);
      b[at] = id & 0xFF, b[at + 1] = (id >> 8) & 0xFF, b[at + 2] = (id >> 16) & 0xFF, b[at + 3] = id >> 24;
      le16(b, at + 4, set << 1);
      le16(b, at + 6, static_cast<unsigned int>(at / 8));
    }
    return b;
  };
  const Bytes startAgain = appended({{lid_appointment_start_whole, againSet}});
  const Bytes mapiTwice = appended({{0x0037, 1}, {0x0037, mapiSet}});
  const named_prop mapiName(ps_mapi, 0x0037);
  // A numeric name's record in a bucket its lookup does not read, pointing past the entries.
  uint32_t elsewhere = 0x8100;
  while (((startSet << 1) ^ elsewhere) % 31 == static_cast<unsigned int>(tag_id(endBucket) - 0x1000)) ++elsewhere;
  const named_prop elsewhereName(psetid_appointment, elsewhere);
  Bytes strayRecord = bag.get_value_variable(endBucket);
  strayRecord.resize(strayRecord.size() + 8);
  {
    const size_t at = strayRecord.size() - 8;
    strayRecord[at] = elsewhere & 0xFF, strayRecord[at + 1] = (elsewhere >> 8) & 0xFF;
    le16(strayRecord, at + 4, startSet << 1);
    le16(strayRecord, at + 6, 0x7FF0);
  }
  Bytes startTwice = entries;  // the end's entry made the start's (its place kept)
  std::copy(entries.begin(), entries.begin() + 6, startTwice.begin() + 8);
  Bytes setPastList = entries;
  setPastList[8 + 4] = (200 << 1) & 0xFF, setPastList[8 + 5] = (200 << 1) >> 8;
  Bytes outside = entries;  // the first string name's offset past the stream
  outside[16] = 0, outside[17] = 0x10;
  Bytes oneTwice = strings;  // "x-two" made "x-one" where it is stored
  const Bytes twoText = {'x', 0, '-', 0, 't', 0, 'w', 0, 'o', 0};
  const auto at = std::search(oneTwice.begin(), oneTwice.end(), twoText.begin(), twoText.end());
  ASSERT_NE(at, oneTwice.end());
  at[4] = 'o', at[6] = 'n', at[8] = 'e';

  const std::string endIndex = "the named-property map's index gives named property 33294 an id that is not its own";
  struct Case {
    const char* what;
    prop_tag tag;
    Bytes bytes;
    std::vector<std::string> found;
    const named_prop* lookup;  // a name whose lookup throws one of the findings, or none when there are none
  };
  const Case cases[] = {
      {"a bucket record past the entries", endBucket, pointed(0x7FF0), {endIndex}, &end},
      {"two names on one id", endBucket, pointed(0), {endIndex}, &end},
      {"a numeric name entered twice", pr_nameid_stream_entry, startTwice,
       {"the named-property map holds named property 33293 more than once", endIndex}, &start},
      {"a string name entered twice at two offsets", pr_nameid_stream_string, oneTwice,
       {"the named-property map holds a named property more than once"}, &one},
      {"a property-set index past the list", pr_nameid_stream_entry, setPastList,
       {"the named-property map gives named property 33294 a property set past its list", endIndex}, &end},
      // What no lookup throws is no finding.
      {"a string name's bucket record past the entries", oneBucket, pointedIn(oneBucket, oneRecord, 0x7FF0), {}, &one},
      {"a string name's bucket record at another entry", oneBucket, pointedIn(oneBucket, oneRecord, 0), {}, &one},
      {"a name again under its GUID listed twice", pr_nameid_stream_entry, startAgain, {}, &start},
      {"PS_MAPI's names, in its set and listed again", pr_nameid_stream_entry, mapiTwice, {},
       &mapiName},
      {"a record in a bucket its name's lookup does not read", endBucket, strayRecord, {}, &elsewhereName},
      {"a string name outside the string stream", pr_nameid_stream_entry, outside,
       {"the named-property map holds a named property whose name lies outside its string stream"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes kept = bag.get_value_variable(c.tag);
    write_prop_bytes(bag, c.tag, c.bytes);
    map.save();
    // A map opened afresh, as a reader of the file opens it (the one above knows its names).
    name_id_map read(db);
    EXPECT_EQ(check_name_id_map(read.get_bag()), c.found);
    if (c.lookup && c.found.empty()) {
      try {
        read.lookup_named_prop(*c.lookup);
      } catch (const key_not_found<named_prop>&) {
        // nothing lost: a name the map does not hold is no lie of it.
      }
    } else if (c.lookup) {
      try {
        read.lookup_named_prop(*c.lookup);
        ADD_FAILURE() << "the lookup binds the name";
      } catch (const database_corrupt& e) {
        EXPECT_NE(std::find(c.found.begin(), c.found.end(), e.what()), c.found.end()) << e.what();
      }
    }
    write_prop_bytes(bag, c.tag, kept);
    map.save();
  }
  // A map without buckets is named in the words of its refused opening.
  write_inline_prop(bag, pr_nameid_bucket_count, 0);
  EXPECT_EQ(check_name_id_map(bag), std::vector<std::string>{"named property map without buckets"});

  // A map damaged throughout: the first ten lies named, the others counted (42 numeric names and
  // no string name, whose lookups pass over a record that misses, each bucket record past the
  // entries).
  write_inline_prop(bag, pr_nameid_bucket_count, 31);
  for (unsigned int i = 0; i < 40; ++i) map.add_named_prop(named_prop(psetid_address, 0x9000 + i));
  for (prop_tag tag : bag.get_prop_list()) {
    if (tag_id(tag) < 0x1000 || tag_type(tag) != prop_type_binary) continue;
    Bytes records = bag.get_value_variable(tag);
    for (size_t at = 0; at + 8 <= records.size(); at += 8) records[at + 6] = 0xF0, records[at + 7] = 0x7F;
    write_prop_bytes(bag, tag, records);
  }
  const std::vector<std::string> many = check_name_id_map(bag);
  ASSERT_EQ(many.size(), 11u);
  EXPECT_EQ(many.back(), "the named-property map holds 32 more lies of these kinds");
}

// The maps of real Outlook files hold no lie: the check finds none, as their lookups throw none.
TEST(NameIdMapOfRealFiles, HoldsNoLie) {
  const fs::path dir = cvtest::SharedFixturesDir() / "pst";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "shared fixtures not present";
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".pst") continue;
    SCOPED_TRACE(entry.path().string());
    shared_db_ptr db = open_database(entry.path().string(), true);
    ASSERT_TRUE(db);
    const property_bag map(db->lookup_node(nid_name_id_map));
    EXPECT_EQ(check_name_id_map(map), std::vector<std::string>{});
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, NameIdMap, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
