/*
 * Connects GMime's C stream calls to data objects through a GObject type derived from GMimeStream.
 * Create makes an instance and hangs a heap-held BridgeData on it; GMime then calls through the
 * table filled by ClassInit into the Stream functions, which find the interface they need, lock
 * the object and forward the call. The position lives in the data object, so two streams created
 * over one object move it for each other, while the end flag belongs to the stream. StreamFinalize
 * lets the data object go when the last reference to the stream is dropped.
 */
#include "core/io/GMimeStreamCVData.h"

#include <gmime/gmime.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"

namespace CorvaneMIMEEngineCommon {
namespace {

// The data object and the interfaces it has, each found on its first use and kept: GMime
// reads in small pieces, a cast would weigh on each of them, and most streams use one or two.
struct BridgeData {
  explicit BridgeData(std::shared_ptr<CVLockable> data) : object(std::move(data)) {}
  template <class T>
  T* As() {
    // Picked by type, so an interface may stand in the tuple once only, and asking for one that is
    // not listed does not compile.
    auto& [known, pointer] = std::get<std::pair<bool, T*>>(interfaces);
    // `known` tells "not looked up yet" from "looked up and absent"; a null pointer alone would
    // repeat the failed cast on each call.
    if (!known) {
      pointer = dynamic_cast<T*>(object.get());
      known = true;
    }
    return pointer;
  }
  std::shared_ptr<CVLockable> object;
  std::tuple<std::pair<bool, CVDataStreamIn*>, std::pair<bool, CVDataReadable*>, std::pair<bool, CVDataSeekable*>,
             std::pair<bool, CVDataStreamOut*>>
      interfaces{};
};

// `parent` must stay the first member: GObject and Self cast between the two pointer types without
// adjusting the address.
struct BridgeStream {
  GMimeStream parent;
  BridgeData* data;  // heap-held; null until Create
  gboolean eos;      // set by a short read, cleared by reset and by seeking back
};

struct BridgeStreamClass {
  GMimeStreamClass parent_class;
};

// Set by ClassInit, which GObject runs before the first instance exists, so StreamFinalize can
// rely on it.
GMimeStreamClass* g_parentClass = nullptr;
std::atomic<long> g_live{0};

BridgeStream* Self(GMimeStream* stream) { return reinterpret_cast<BridgeStream*>(stream); }

// The data object as that interface; null when it has not that interface. Alive as long as the stream.
template <class T>
T* DataAs(GMimeStream* stream) {
  BridgeData* data = Self(stream)->data;
  return data ? data->As<T>() : nullptr;
}

// Holds the data object's lock for one call, released also when the call raises.
class Locked {
 public:
  explicit Locked(CVLockable& target) : target_(target) { target_.Lock(); }
  ~Locked() { target_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CVLockable& target_;
};

// GMime is C: an exception must not unwind through its frames. A raising data object is
// reported and answered with the method's error value.
template <class R, class F>
R Guarded(const char* method, R onError, F&& body) {
  // A Locked inside `body` is already released by unwinding when a handler runs, so the error is
  // reported without holding the data object's lock.
  try {
    return body();
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: GMimeStreamCVData : %s - %s\n", method, e.what());
  } catch (...) {
    ErrorPrintf("ERROR: GMimeStreamCVData : %s - unknown exception\n", method);
  }
  return onError;
}

ssize_t StreamRead(GMimeStream* stream, char* buf, size_t len) {
  return Guarded<ssize_t>("read", -1, [&]() -> ssize_t {
    auto in = DataAs<CVDataStreamIn>(stream);
    if (!in) return 0;
    uint64_t n;
    bool failed;
    {
      Locked lock(*in);
      n = in->Read(buf, len);
      // Asked under the same lock as the read, so no other thread's read can come between the two.
      // Bytes that did arrive are returned as data; failure is considered only when none came.
      failed = n == 0 && len > 0 && in->ReadFailed();
    }
    // With 4096 bytes asked for and 100 left, 100 is returned and the flag set, so StreamEos then
    // answers without touching the object. A read of length 0 leaves the flag alone.
    if (n != len) Self(stream)->eos = TRUE;
    // An unreadable source must not look like a complete one.
    if (failed) return -1;
    return static_cast<ssize_t>(n);
  });
}

ssize_t StreamWrite(GMimeStream* stream, const char* buf, size_t len) {
  return Guarded<ssize_t>("write", -1, [&]() -> ssize_t {
    auto out = DataAs<CVDataStreamOut>(stream);
    if (!out) return -1;
    uint64_t n = out->WriteLocked(buf, len);
    return n == 0 ? -1 : static_cast<ssize_t>(n);
  });
}

int StreamFlush(GMimeStream* stream) {
  return Guarded<int>("flush", -1, [&] {
    auto out = DataAs<CVDataStreamOut>(stream);
    if (!out) return 0;
    Locked lock(*out);
    out->Flush();
    return 1;
  });
}

int StreamClose(GMimeStream*) { return 0; }  // the data object goes at finalize

gboolean StreamEos(GMimeStream* stream) {
  // Answers TRUE when the data object raises, so a loop that reads until the end stops.
  return Guarded<gboolean>("eos", TRUE, [&]() -> gboolean {
    auto* self = Self(stream);
    if (self->eos) return TRUE;
    auto readable = DataAs<CVDataReadable>(stream);
    if (!readable) return self->eos;
    Locked lock(*readable);
    // Moves nothing: an offset of 0 from the current position just yields that position. It shares
    // one lock with GetSize so that both describe the same moment.
    int64_t position = readable->Seek(0, 1);
    self->eos = position >= 0 && static_cast<uint64_t>(position) == readable->GetSize();
    return self->eos;
  });
}

int StreamReset(GMimeStream* stream) {
  return Guarded<int>("reset", -1, [&] {
    auto seekable = DataAs<CVDataSeekable>(stream);
    if (!seekable) return 0;
    Self(stream)->eos = FALSE;
    Locked lock(*seekable);
    seekable->Seek(0, 0);
    return 1;
  });
}

gint64 StreamSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  return Guarded<gint64>("seek", -1, [&]() -> gint64 {
    auto seekable = DataAs<CVDataSeekable>(stream);
    if (!seekable) return -1;  // GMime's answer for a stream that cannot seek
    // The data object's modes are 0 from the start, 1 from the current position, 2 from the end.
    // With 100 bytes, landing on 40 clears the end flag below; landing on 100 leaves it as it was.
    int32_t mode = whence == GMIME_STREAM_SEEK_SET ? 0 : whence == GMIME_STREAM_SEEK_CUR ? 1 : 2;
    Locked lock(*seekable);
    int64_t position = seekable->Seek(offset, mode);
    // Seeking back from the end makes the data readable again.
    if (auto in = DataAs<CVDataStreamIn>(stream))
      if (position >= 0 && static_cast<uint64_t>(position) < in->GetSize()) Self(stream)->eos = FALSE;
    return position;
  });
}

gint64 StreamTell(GMimeStream* stream) {
  return Guarded<gint64>("tell", -1, [&]() -> gint64 {
    auto seekable = DataAs<CVDataSeekable>(stream);
    if (!seekable) return -1;  // tells GMime's parser not to keep substreams
    Locked lock(*seekable);
    return seekable->Seek(0, 1);
  });
}

gint64 StreamLength(GMimeStream* stream) {
  return Guarded<gint64>("length", -1, [&]() -> gint64 {
    auto in = DataAs<CVDataStreamIn>(stream);
    if (!in) return 0;
    Locked lock(*in);
    return static_cast<gint64>(in->GetSize());
  });
}

GMimeStream* StreamSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return Guarded<GMimeStream*>("substream", nullptr, [&]() -> GMimeStream* {
    auto readable = DataAs<CVDataReadable>(stream);
    if (!readable) {
      WriteErrorText("ERROR: Cannot create substream in CVGMimeStream\n");
      return nullptr;
    }
    if (start < 0) start = 0;
    if (end == -1) {
      Locked lock(*readable);
      end = static_cast<gint64>(readable->GetSize());
    }
    // Start 100 and end 250 give a window of 150 bytes; start 10 and end 4 give an empty one,
    // where a plain unsigned subtraction would wrap to a huge length.
    uint64_t length = start < end ? static_cast<uint64_t>(end - start) : 0;
    // The aliasing pointer shares ownership of the whole data object while pointing at its
    // readable side, so the substream stays valid after this stream is finalized.
    auto window = std::make_shared<CVSubDataReadable>(std::shared_ptr<CVDataReadable>(Self(stream)->data->object, readable),
                                                      static_cast<uint64_t>(start), length);
    return GMimeStreamCVData::Create(window);
  });
}

void StreamFinalize(GObject* object) {
  auto* self = reinterpret_cast<BridgeStream*>(object);
  // Null when Create never attached the data; such a stream was not counted either, so the live
  // count stays balanced.
  if (self->data) {
    delete self->data;
    self->data = nullptr;
    --g_live;
  }
  // Comes last, since the base class tears down its own part of the object here.
  G_OBJECT_CLASS(g_parentClass)->finalize(object);
}

void ClassInit(gpointer klass, gpointer) {
  auto* streamClass = static_cast<GMimeStreamClass*>(klass);
  g_parentClass = static_cast<GMimeStreamClass*>(g_type_class_ref(GMIME_TYPE_STREAM));
  G_OBJECT_CLASS(klass)->finalize = StreamFinalize;
  streamClass->read = StreamRead;
  streamClass->write = StreamWrite;
  streamClass->flush = StreamFlush;
  streamClass->close = StreamClose;
  streamClass->eos = StreamEos;
  streamClass->reset = StreamReset;
  streamClass->seek = StreamSeek;
  streamClass->tell = StreamTell;
  streamClass->length = StreamLength;
  streamClass->substream = StreamSubstream;
}

void InstanceInit(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<BridgeStream*>(instance);
  self->data = nullptr;
  self->eos = FALSE;
}

}  // namespace

unsigned long GMimeStreamCVData::GetType() {
  // A local static is initialised once even when threads race here; GObject refuses to register
  // the same type name twice.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(BridgeStreamClass);
    info.class_init = ClassInit;
    info.instance_size = sizeof(BridgeStream);
    info.instance_init = InstanceInit;
    return g_type_register_static(GMIME_TYPE_STREAM, "GMimeStreamCVData", &info, GTypeFlags(0));
  }();
  return type;
}

GMimeStream* GMimeStreamCVData::Create(const std::shared_ptr<CVLockable>& data) {
  if (!data) return nullptr;
  auto* stream = static_cast<GMimeStream*>(g_object_new(GetType(), nullptr));
  // Bounds 0 and -1 mean from the start with no fixed end, leaving the data object to decide where
  // the data stops.
  g_mime_stream_construct(stream, 0, -1);
  Self(stream)->data = new BridgeData(data);
  ++g_live;
  return stream;
}

long GMimeStreamCVData::LiveCount() { return g_live.load(); }

void InitializeGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // These are GMime's shared defaults, so the settings below reach every parse in the process
    // that passes no options of its own. They exist only after g_mime_init.
    GMimeParserOptions* options = g_mime_parser_options_get_default();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_allow_addresses_without_domain(options, TRUE);
  });
}

}  // namespace CorvaneMIMEEngineCommon
