#pragma once
// Helpers of the write tests: a writable seed database per format, and the checker's verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NdbWriteSupport.h"
#include "TestSupport.h"
#include "pst/ndb/database.h"

namespace ltptest {

struct WriteFormat {
  const char* name;  // "ansi" or "unicode"
};
inline void PrintTo(const WriteFormat& f, std::ostream* os) { *os << f.name; }
inline const WriteFormat kWriteFormats[] = {{"ansi"}, {"unicode"}};
inline std::string WriteFormatName(const ::testing::TestParamInfo<WriteFormat>& info) { return info.param.name; }

// A seed file of the format in dir, opened for writing.
inline cvpst::shared_db_ptr OpenSeed(const std::filesystem::path& dir, const std::string& format,
                                     std::filesystem::path* path) {
  *path = ndbtest::MakeSeed(dir, format);
  return cvpst::open_database(path->string(), false);
}

// The message store, the root folder with its tables, the table templates and an empty
// named-property map, written through our own layer into a seed database.
void AddStoreSkeleton(const cvpst::shared_db_ptr& db);

// The independent checker passes the file.
inline void ExpectCheckerClean(const std::filesystem::path& file) {
  std::string out;
  EXPECT_EQ(ndbtest::RunChecker(file, &out), 0) << file << "\n" << out;
}

}  // namespace ltptest
