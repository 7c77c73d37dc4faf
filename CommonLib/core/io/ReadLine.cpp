#include "core/io/ReadLine.h"

namespace CorvaneMIMEEngineCommon {

bool ReadLine(std::istream& in, std::vector<unsigned char>& line) {
  line.clear();
  using Traits = std::istream::traits_type;
  Traits::int_type c = in.get();
  if (c == Traits::eof()) return false;
  for (; c != Traits::eof(); c = in.get()) {
    if (c == '\n') break;
    if (c == '\r') {
      if (in.peek() == '\n') in.get();
      break;
    }
    line.push_back(static_cast<unsigned char>(c));
  }
  in.clear(in.rdstate() & ~std::ios::failbit);  // running into the end is not an error here
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
