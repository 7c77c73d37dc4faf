// The property-list adapter on arbitrary bytes (XML or binary), with every value of the tree
// read the way the library reader reads them.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "applemail/PropertyList.h"

namespace {

using CorvaneMIMEEngineCommon::PropertyListValue;

void ReadAll(const PropertyListValue& v, int depth) {
  if (depth > 200) std::abort();  // the adapter promises to cut nesting off well before this
  v.GetText();
  v.GetInteger();
  v.GetData();
  v.GetUnixTime();
  for (const std::string& key : v.GetKeys()) ReadAll(v.Get(key), depth + 1);
  for (size_t i = 0; i < v.GetCount(); ++i) ReadAll(v.At(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvfuzz::Startup();
  std::string error;
  ReadAll(CorvaneMIMEEngineCommon::ParsePropertyList(data, size, &error), 0);
  return 0;
}
