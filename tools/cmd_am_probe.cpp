// corvane-dev am-probe: what the library discovery finds under a mail library folder.
#include <cstdio>
#include <string>

#include "DevCommand.h"
#include "applemail/AppleMailStoreHelper.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Reports what the Apple Mail discovery helpers make of one library folder. The arguments are read
// first, because --accounts changes a setting of AppleMailStoreHelper that the accounts lookup
// goes by; then the index lookup, the store type and the accounts lookup run in turn, and their
// findings are printed together. Only the store type result decides the exit status.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev am-probe LIB [--accounts DIR]\n\n"
               "Prints, one \"key=value\" line each: result (0 done, 4 database unusable), version,\n"
               "envelope_index (empty when none or unusable for version 2), store_type (255 when\n"
               "undetermined), layout (the folder probe's code; empty when a database decided),\n"
               "accounts_result (0 found, 2 none), accounts_number and accounts_database, looked\n"
               "up in DIR (default: the home directory's Library/Accounts).\n"
               "Exits 1 when the result is not 0.\n");
  return code;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  std::string library;
  for (size_t i = 0; i < args.size(); ++i) {
    // As the last argument, --accounts has no value to take and fails this test; its leading
    // dashes keep it from becoming the library, so it ends as a usage error.
    if (args[i] == "--accounts" && i + 1 < args.size()) AppleMailStoreHelper::SetAccountsFolder(args[++i]);
    else if (library.empty() && !args[i].starts_with("--")) library = args[i];
    else return Usage(stderr, 64);
  }
  if (library.empty()) return Usage(stderr, 64);

  int version = 0;
  std::string envelopeIndex;
  const int located = AppleMailStoreHelper::LocateEnvelopeIndex(library, version, envelopeIndex);
  int storeType = kStoreTypeUndetermined;
  const int result = AppleMailStoreHelper::DetermineStoreType(library, nullptr, storeType);
  std::string layout;
  // The folder layout is probed only where no database settles the kind: the lookup finished with
  // version 0 or without an index path, or it found the database damaged. A finished lookup with
  // version 2 and an index path leaves layout empty.
  if ((located == kProbeDone && (version == 0 || envelopeIndex.empty())) || located == kProbeDatabaseDamaged)
    layout = std::to_string(AppleMailStoreHelper::DetectMailboxLayout(library, nullptr));
  int accountsNumber = 0;
  std::string accountsDatabase;
  const int accounts = AppleMailStoreHelper::DetermineAccountsInfo(accountsNumber, accountsDatabase);

  std::printf("result=%d\nversion=%d\nenvelope_index=%s\nstore_type=%d\nlayout=%s\n", result, version,
              envelopeIndex.c_str(), storeType, layout.c_str());
  std::printf("accounts_result=%d\naccounts_number=%d\naccounts_database=%s\n", accounts, accountsNumber,
              accountsDatabase.c_str());
  return result == kProbeDone ? 0 : 1;
}

corvane_dev::DevCommandRegistrar reg({"am-probe", "discover the kind of Apple Mail library under a folder", Run});

}  // namespace
