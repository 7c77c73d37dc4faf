#pragma once
// Lets GMime parse and write directly on engine data objects: a GMime stream type
// ("GMimeStreamCVData") whose methods forward to a data object, one locked call each.
// GMime substreams become CVSubDataReadable windows on the same object.
//
// Each method takes the object's own lock, so a thread that holds the object through a
// CVDataLock or a CVLineReader must not use a stream over it meanwhile.
#include <cstdint>
#include <memory>

struct _GMimeStream;

namespace CorvaneMIMEEngineCommon {

class CVLockable;

class GMimeStreamCVData {
 public:
  // A new stream with one reference owned by the caller (release it with g_object_unref);
  // null when `data` is empty. The stream keeps the data object alive until it is finalized.
  static _GMimeStream* Create(const std::shared_ptr<CVLockable>& data);

  // The registered GObject type (a GType).
  static unsigned long GetType();

  // Bridge streams created and not yet finalized in this process (for leak checks).
  static long LiveCount();

  GMimeStreamCVData() = delete;
};

// Initialises GMime once for the process with lenient parsing: loose address, encoded-word
// and parameter compliance, and addresses without a domain. Engine start-up calls it.
void InitializeGMime();

}  // namespace CorvaneMIMEEngineCommon
