// The GMime stream bridge: method answers, substream windows, parsing messages made by
// Python's email package over files and memory, byte-identical writing, and finalization.
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <array>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/GMimeStreamCVData.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

using Bytes = std::vector<unsigned char>;

// Byte i holds i modulo 256, so up to 256 bytes a value read back tells the offset it came from.
// The window tests lean on this: the byte at offset 10 must read as 10.
std::shared_ptr<CVMemoryData> Memory(size_t n) {
  auto v = std::make_shared<Bytes>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<unsigned char>(i);
  return MakeMemoryStream(v);
}

// The text is copied into a vector of its own, so the caller's string may go away while the stream
// lives.
std::shared_ptr<CVMemoryData> Memory(const std::string& text) {
  return MakeMemoryStream(std::make_shared<Bytes>(text.begin(), text.end()));
}

// Owns one GObject reference.
struct Ref {
  // Takes over the caller's reference without adding one, so a pointer that is only borrowed must
  // not be passed in. Null is allowed and is skipped on destruction.
  explicit Ref(gpointer p = nullptr) : p(p) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  // A copy would release the same single reference a second time.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  GMimeStream* stream() const { return GMIME_STREAM(p); }
  gpointer p;
};

// The array belongs to the stream, so its bytes are copied out. The length is passed along because
// the content may hold zero bytes.
std::string MemBytes(GMimeStream* mem) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// Reads a stream from its current position to the end.
std::string ReadAll(GMimeStream* s) {
  std::string out;
  // The tiny buffer makes longer data cross several reads: 17 bytes come as 7, 7 and 3. The loop
  // ends on 0 and on -1 alike, so a failed read looks like the end; callers compare the size or
  // the content to tell them apart.
  char buf[7];
  for (ssize_t n; (n = g_mime_stream_read(s, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A readable object that can neither seek nor write (a pipe, a filter's output).
class ForwardOnlyData : public CVDataStreamIn {
 public:
  // The class derives from the input interface alone, which leaves the bridge no seek or write to
  // call on it.
  explicit ForwardOnlyData(std::string text) : text_(std::move(text)) {}
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  uint64_t GetSize() override { return text_.size(); }
  uint64_t Read(void* buffer, uint64_t length) override {
    // Clamped to what is left: "abc" read in sevens gives 3, then 0 from there on.
    uint64_t n = std::min<uint64_t>(length, text_.size() - pos_);
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  std::mutex mutex_;
};

// A data object whose every operation raises, to check the lock is released and GMime sees
// an error rather than an exception.
class RaisingData : public CVDataReadWrite {
 public:
  // A real mutex backs the lock, so a test can see whether the bridge gave it back after an
  // exception.
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  uint64_t GetSize() override { throw std::runtime_error("size failed"); }
  uint64_t Read(void*, uint64_t) override { throw std::runtime_error("read failed"); }
  int64_t Seek(int64_t, int32_t) override { throw std::runtime_error("seek failed"); }
  uint64_t Write(const void*, uint64_t) override { throw std::runtime_error("write failed"); }
  bool Flush() override { throw std::runtime_error("flush failed"); }
  // When this answers true the mutex is now held by the caller, who has to call Unlock.
  bool TryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};


// The count includes the "." and ".." entries and the descriptor opendir itself uses, so the
// number means something only when compared with another count from this function. It stays 0 if
// the folder cannot be opened.
size_t OpenFileCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The type is in lower case and the payload has its transfer encoding undone, the same form the
// expected values take.
struct Leaf {
  std::string type;
  std::string payload;
};

// Walks depth first in document order. Containers add no leaf of their own: a multipart gives its
// children and an attached message gives the leaves inside it. Results are appended, and the order
// matters because the Python comparison goes by index.
void CollectLeaves(GMimeObject* object, std::vector<Leaf>& leaves) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      CollectLeaves(g_mime_multipart_get_part(multipart, i), leaves);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // An attached message part may hold no message, in which case it gives no leaf.
    if (inner) CollectLeaves(g_mime_message_get_mime_part(inner), leaves);
  } else if (GMIME_IS_PART(object)) {
    Leaf leaf;
    // GMime returns a newly allocated string here, and g_ascii_strdown makes another, so both are
    // freed once the leaf has its copy.
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    char* lower = g_ascii_strdown(type, -1);
    leaf.type = lower;
    g_free(lower);
    g_free(type);
    // A part without content still gets a leaf, with an empty payload, so the indexes of later
    // parts do not shift.
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
      Ref mem(g_mime_stream_mem_new());
      // Writing the wrapper out, rather than reading its stream, is what decodes base64 or
      // quoted-printable.
      EXPECT_GE(g_mime_data_wrapper_write_to_stream(content, mem.stream()), 0);
      leaf.payload = MemBytes(mem.stream());
    }
    leaves.push_back(leaf);
  }
}

// The caller owns the message returned, and it is null when parsing fails. The parser goes away on
// return, while the message may go on holding substreams of the source.
GMimeMessage* ParseMessage(GMimeStream* stream) {
  Ref parser(g_mime_parser_new_with_stream(stream));
  return g_mime_parser_construct_message(GMIME_PARSER(parser.p), nullptr);
}

// A null format means GMime's default options, so outputs compared with each other are written the
// same way. The optional count lets a caller compare what GMime reports as written as well as the
// bytes.
std::string WriteToGMimeMemory(GMimeObject* object, ssize_t* written = nullptr) {
  Ref mem(g_mime_stream_mem_new());
  ssize_t n = g_mime_object_write_to_stream(object, nullptr, mem.stream());
  if (written) *written = n;
  return MemBytes(mem.stream());
}

}  // namespace

TEST(GMimeBridge, ReadsEndAndEmptyStreams) {
  // Compared with the count at the start rather than with zero, and only after the inner block has
  // released its streams.
  long live = GMimeStreamCVData::LiveCount();
  {
    Ref s(GMimeStreamCVData::Create(Memory(10)));
    ASSERT_TRUE(s.p);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(s.p), "GMimeStreamCVData");
    char buf[4];
    // Ten bytes read in fours give 4, 4, 2 and 0. The end shows right after the third read, when
    // position 10 is reached; no empty read is needed to notice it.
    const ssize_t expected[] = {4, 4, 2, 0};
    const bool eosAfter[] = {false, false, true, true};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g_mime_stream_read(s.stream(), buf, 4), expected[i]) << i;
      EXPECT_EQ(bool(g_mime_stream_eos(s.stream())), eosAfter[i]) << i;
    }
    EXPECT_NE(g_mime_stream_reset(s.stream()), -1);
    EXPECT_FALSE(g_mime_stream_eos(s.stream()));
    EXPECT_EQ(g_mime_stream_tell(s.stream()), 0);
    EXPECT_EQ(g_mime_stream_length(s.stream()), 10);
    // One back from the end of 10 is 9, so a single byte is left for the next read although 4 are
    // asked for.
    EXPECT_EQ(g_mime_stream_seek(s.stream(), -1, GMIME_STREAM_SEEK_END), 9);
    EXPECT_FALSE(g_mime_stream_eos(s.stream()));
    EXPECT_EQ(g_mime_stream_read(s.stream(), buf, 4), 1);
    EXPECT_TRUE(g_mime_stream_eos(s.stream()));
    // Seeking back after the end makes the data readable again, as with GMime's own streams.
    EXPECT_EQ(g_mime_stream_seek(s.stream(), 2, GMIME_STREAM_SEEK_SET), 2);
    EXPECT_FALSE(g_mime_stream_eos(s.stream()));
    // From position 2 to the end at 10 leaves 8 bytes.
    EXPECT_EQ(ReadAll(s.stream()).size(), 8u);

    Ref empty(GMimeStreamCVData::Create(Memory(0)));
    EXPECT_TRUE(g_mime_stream_eos(empty.stream()));
    EXPECT_EQ(GMimeStreamCVData::Create(nullptr), nullptr);
  }
  EXPECT_EQ(GMimeStreamCVData::LiveCount(), live);
}

TEST(GMimeBridge, SeeksAndSubstreamsAreWindows) {
  auto data = Memory(100);
  Ref s(GMimeStreamCVData::Create(data));
  EXPECT_EQ(g_mime_stream_seek(s.stream(), -1, GMIME_STREAM_SEEK_END), 99);
  EXPECT_EQ(g_mime_stream_seek(s.stream(), -10, GMIME_STREAM_SEEK_CUR), 89);
  EXPECT_EQ(g_mime_stream_tell(s.stream()), 89);

  // An end before the start gives an empty window, not a length of -5.
  Ref none(g_mime_stream_substream(s.stream(), 10, 5));
  EXPECT_EQ(g_mime_stream_length(none.stream()), 0);
  EXPECT_EQ(ReadAll(none.stream()), "");

  // An end of -1 means up to the end of the source: 100 - 10 = 90 bytes, holding the values 10 to
  // 99.
  Ref tail(g_mime_stream_substream(s.stream(), 10, -1));
  EXPECT_EQ(g_mime_stream_length(tail.stream()), 90);
  EXPECT_NE(g_mime_stream_reset(tail.stream()), -1);
  std::string bytes = ReadAll(tail.stream());
  ASSERT_EQ(bytes.size(), 90u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 10);
  EXPECT_EQ(static_cast<unsigned char>(bytes[89]), 99);

  // A window of a window, and a window is read-only.
  Ref inner(g_mime_stream_substream(tail.stream(), 5, 8));
  // Reset goes to the start of the window, not of the data. The bounds 5 and 8 count from the
  // parent window, which starts at 10, so the bytes are 15, 16 and 17 (0x0f to 0x11).
  EXPECT_NE(g_mime_stream_reset(inner.stream()), -1);
  EXPECT_EQ(ReadAll(inner.stream()), std::string("\x0f\x10\x11", 3));
  EXPECT_EQ(g_mime_stream_write(inner.stream(), "x", 1), -1);
  // Positions count from the window's own start as well: its length of 3 less 1 is 2.
  EXPECT_EQ(g_mime_stream_seek(inner.stream(), -1, GMIME_STREAM_SEEK_END), 2);

  // A full fixed buffer writes 0 bytes: GMime hears -1.
  auto fixed = std::make_shared<CVContainerData<std::array<unsigned char, 4>>>(
      std::make_shared<std::array<unsigned char, 4>>());
  Ref f(GMimeStreamCVData::Create(fixed));
  // A write that fits in part reports the part, 4 of 6 bytes; only the next one, with no place
  // left, turns into -1.
  EXPECT_EQ(g_mime_stream_write(f.stream(), "abcdef", 6), 4);
  EXPECT_EQ(g_mime_stream_write(f.stream(), "gh", 2), -1);
  EXPECT_EQ(g_mime_stream_flush(f.stream()), 1);  // flush and reset answer 1 when they act
}

TEST(GMimeBridge, ObjectsWithoutAnInterfaceAnswerSafely) {
  std::string target;
  // The object keeps a pointer to the string, so the string is declared first and outlives it.
  auto out = std::make_shared<CVStringData>(&target);
  Ref w(GMimeStreamCVData::Create(out));
  EXPECT_EQ(g_mime_stream_write_string(w.stream(), "hello"), 5);
  EXPECT_EQ(target, "hello");
  char buf[4];
  // With nothing to read from, the answer is 0 as at an end of data, not an error, so a loop such
  // as ReadAll stops.
  EXPECT_EQ(g_mime_stream_read(w.stream(), buf, 4), 0);
  EXPECT_EQ(g_mime_stream_tell(w.stream()), -1);
  EXPECT_EQ(g_mime_stream_seek(w.stream(), 0, GMIME_STREAM_SEEK_SET), -1);
  EXPECT_EQ(g_mime_stream_length(w.stream()), 0);
  EXPECT_FALSE(g_mime_stream_eos(w.stream()));
  EXPECT_EQ(g_mime_stream_close(w.stream()), 0);
  {
    // The capture lives in its own block, around the one call that is expected to report an error.
    cvtest::CapturedErrors errors;
    GMimeStreamClass* klass = GMIME_STREAM_GET_CLASS(w.stream());
    EXPECT_EQ(klass->substream(w.stream(), 0, -1), nullptr);
    EXPECT_EQ(errors.Text(), "ERROR: Cannot create substream in CVGMimeStream\n");
  }

  Ref r(GMimeStreamCVData::Create(std::make_shared<ForwardOnlyData>("abc")));
  EXPECT_EQ(g_mime_stream_write(r.stream(), "x", 1), -1);
  EXPECT_EQ(g_mime_stream_tell(r.stream()), -1);
  EXPECT_EQ(ReadAll(r.stream()), "abc");
  // The end is known after the reads even though this source has no position to ask for.
  EXPECT_TRUE(g_mime_stream_eos(r.stream()));
}

TEST(GMimeBridge, RaisingDataObjectGivesErrorsAndReleasesTheLock) {
  auto data = std::make_shared<RaisingData>();
  Ref s(GMimeStreamCVData::Create(data));
  cvtest::CapturedErrors errors;
  char buf[4];
  // GMime is C code and cannot handle a C++ exception, so each failing operation has to come back
  // as -1.
  EXPECT_EQ(g_mime_stream_read(s.stream(), buf, 4), -1);
  EXPECT_EQ(g_mime_stream_write(s.stream(), "x", 1), -1);
  EXPECT_EQ(g_mime_stream_seek(s.stream(), 0, GMIME_STREAM_SEEK_SET), -1);
  EXPECT_EQ(g_mime_stream_tell(s.stream()), -1);
  EXPECT_EQ(g_mime_stream_length(s.stream()), -1);
  EXPECT_EQ(g_mime_stream_flush(s.stream()), -1);
  // Shows that the lock was given back after the exceptions. The successful try holds it, hence
  // the Unlock that follows.
  ASSERT_TRUE(data->TryLock());
  data->Unlock();
  // Searched for rather than compared whole, because the other failing calls may write lines too.
  EXPECT_NE(errors.Text().find("ERROR: GMimeStreamCVData : read - read failed\n"), std::string::npos);
}

TEST(GMimeBridge, LastStreamOverAFileClosesIt) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "m.eml", "Subject: x\n\nbody\n");
  size_t before = OpenFileCount();
  // A weak pointer watches the file without keeping it open.
  std::weak_ptr<CVFileData> watch;
  {
    auto file = MakeSharedFileData((dir / "m.eml").string());
    watch = file;
    Ref s(GMimeStreamCVData::Create(file));
    // Drops the test's own share, so that from here only the streams keep the file open.
    file.reset();
    Ref sub(g_mime_stream_substream(s.stream(), 0, 4));
    EXPECT_EQ(ReadAll(s.stream()).size(), 17u);
    EXPECT_EQ(OpenFileCount(), before + 1);
    // The main stream is released early by hand, and the pointer is cleared so that Ref does not
    // release it again.
    g_object_unref(s.p);
    s.p = nullptr;
    EXPECT_FALSE(watch.expired());  // the substream still holds the file
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(OpenFileCount(), before);
}

// A forward-only source: the parser must not keep substreams of it (tell answers -1).
TEST(GMimeBridge, ParsesFromAnObjectThatCannotSeek) {
  long live = GMimeStreamCVData::LiveCount();
  const std::string text =
      "From: a@example.org\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\nContent-Type: text/plain\n"
      "Content-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQK\n";
  {
    Ref stream(GMimeStreamCVData::Create(std::make_shared<ForwardOnlyData>(text)));
    Ref message(ParseMessage(stream.stream()));
    ASSERT_TRUE(message.p);
    EXPECT_STREQ(g_mime_message_get_subject(GMIME_MESSAGE(message.p)), "Grüße");
    std::vector<Leaf> leaves;
    CollectLeaves(g_mime_message_get_mime_part(GMIME_MESSAGE(message.p)), leaves);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].payload, "Hello world\n");
  }
  EXPECT_EQ(GMimeStreamCVData::LiveCount(), live);
}

TEST(GMimeBridge, LenientParserOptions) {
  // These are the process-wide defaults, which also apply when a parser is given null options, as
  // in ParseMessage.
  GMimeParserOptions* options = g_mime_parser_options_get_default();
  EXPECT_TRUE(g_mime_parser_options_get_allow_addresses_without_domain(options));
  EXPECT_EQ(g_mime_parser_options_get_address_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
  EXPECT_EQ(g_mime_parser_options_get_rfc2047_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
  EXPECT_EQ(g_mime_parser_options_get_parameter_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
}

// Messages made by Python's email package parse through the bridge, over a file and over
// memory, into the parts and decoded payloads that Python finds; re-serialised they match
// what GMime makes of its own memory stream; every bridge stream is finalized.
TEST(GMimeBridge, PythonMessagesParseLikePython) {
  if (!cvtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  cvtest::TempDir dir;
  // The script gets the output folder as its argument; the test then reads from there the
  // manifest, one .eml file per message and one file per decoded part.
  auto gen = cvtest::RunCommand("/usr/bin/python3 " +
                                cvtest::ShellQuote((cvtest::SourceDir() / "tests/fixtures/mime_messages.py").string()) +
                                " " + cvtest::ShellQuote(dir.path().string()));
  ASSERT_EQ(gen.exitCode, 0);
  std::map<std::string, std::vector<Leaf>> expected;
  std::istringstream manifest(cvtest::ReadFileBytes(dir / "manifest"));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream fields(line);
    std::string name, index, type;
    std::getline(fields, name, '\t');
    std::getline(fields, index, '\t');
    std::getline(fields, type, '\t');
    // Leaves are kept in manifest order, which has to match the order in which CollectLeaves walks
    // the message.
    expected[name].push_back({type, cvtest::ReadFileBytes(dir / (name + ".part" + index))});
  }
  // Without this check an empty manifest would let the loops below run zero times and the test
  // pass.
  ASSERT_EQ(expected.size(), 5u);

  long live = GMimeStreamCVData::LiveCount();
  int finalized = 0, created = 0;
  for (const auto& [name, leaves] : expected) {
    SCOPED_TRACE(name);
    std::string raw = cvtest::ReadFileBytes(dir / (name + ".eml"));
    std::string reference;
    {
      // The reference comes from the same bytes through GMime's own stream, so any difference in
      // the output is due to the bridge.
      Ref mem(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
      Ref message(ParseMessage(mem.stream()));
      ASSERT_TRUE(message.p);
      reference = WriteToGMimeMemory(GMIME_OBJECT(message.p));
    }
    std::shared_ptr<CVLockable> sources[] = {MakeSharedFileData((dir / (name + ".eml")).string()), Memory(raw)};
    for (auto& source : sources) {
      {
        Ref stream(GMimeStreamCVData::Create(source));
        // The callback runs when this stream object goes away. It counts the stream made here and
        // not the substreams, which LiveCount covers.
        g_object_weak_ref(G_OBJECT(stream.p), [](gpointer counter, GObject*) { ++*static_cast<int*>(counter); },
                          &finalized);
        ++created;
        Ref message(ParseMessage(stream.stream()));
        ASSERT_TRUE(message.p);
        // Part contents stay on the data object as substream windows.
        EXPECT_GT(GMimeStreamCVData::LiveCount(), live + 1);
        std::vector<Leaf> found;
        CollectLeaves(g_mime_message_get_mime_part(GMIME_MESSAGE(message.p)), found);
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(found.size(), leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) {
          EXPECT_EQ(found[i].type, leaves[i].type) << i;
          // Compared as a plain truth value, so a failure does not print a whole binary payload.
          EXPECT_TRUE(found[i].payload == leaves[i].payload) << "part " << i;
        }
        EXPECT_EQ(WriteToGMimeMemory(GMIME_OBJECT(message.p)), reference);
      }
      // Checked after the block ends: the message holds windows on the stream, so both must be
      // gone before the counts can agree.
      EXPECT_EQ(GMimeStreamCVData::LiveCount(), live);
      EXPECT_EQ(finalized, created);
      source.reset();
    }
  }
}

// Writing through the bridge gives the bytes GMime writes into its own memory stream.
TEST(GMimeBridge, WritingMatchesGMimeMemoryStream) {
  long live = GMimeStreamCVData::LiveCount();
  cvtest::TempDir dir;
  {
    Ref message(g_mime_message_new(TRUE));
    GMimeMessage* m = GMIME_MESSAGE(message.p);
    g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_FROM, "Ann Example", "ann@example.org");
    g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_TO, "Jürgen", "j@example.org");
    g_mime_message_set_subject(m, "Grüße – written through the bridge", "utf-8");
    Ref multipart(g_mime_multipart_new_with_subtype("mixed"));
    // A fixed boundary keeps the separator lines the same from run to run.
    g_mime_multipart_set_boundary(GMIME_MULTIPART(multipart.p), "=-bridge-boundary");
    Ref text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(GMIME_TEXT_PART(text.p), "Grüße aus Köln\nzweite Zeile\n");
    // The multipart takes its own reference, so the Ref still releases the one made here.
    g_mime_multipart_add(GMIME_MULTIPART(multipart.p), GMIME_OBJECT(text.p));
    Ref attachment(g_mime_part_new_with_type("application", "octet-stream"));
    std::string binary;
    // As 7 is odd, the low byte of i * 7 runs through all 256 values, zero bytes and line ends
    // included.
    for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>(i * 7));
    Ref content(g_mime_stream_mem_new_with_buffer(binary.data(), binary.size()));
    Ref wrapper(g_mime_data_wrapper_new_with_stream(content.stream(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(attachment.p), GMIME_DATA_WRAPPER(wrapper.p));
    g_mime_part_set_filename(GMIME_PART(attachment.p), "data.bin");
    g_mime_part_set_content_encoding(GMIME_PART(attachment.p), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(GMIME_MULTIPART(multipart.p), GMIME_OBJECT(attachment.p));
    g_mime_message_set_mime_part(m, GMIME_OBJECT(multipart.p));

    ssize_t referenceCount = 0;
    std::string reference = WriteToGMimeMemory(GMIME_OBJECT(m), &referenceCount);
    // The attachment alone needs 1667 groups of 4 base64 characters, 6668 in all, so a shorter
    // output would mean it was not written.
    ASSERT_GT(reference.size(), 6000u);

    // The test keeps its share of the vector, to read what the stream has written into it.
    auto vector = std::make_shared<Bytes>();
    Ref memStream(GMimeStreamCVData::Create(MakeMemoryStream(vector)));
    EXPECT_EQ(g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, memStream.stream()),
              referenceCount);
    EXPECT_EQ(std::string(vector->begin(), vector->end()), reference);

    {
      // The block releases the stream, and with it the file, before the bytes are read back.
      Ref fileStream(GMimeStreamCVData::Create(MakeSharedFileData((dir / "out.eml").string())));
      g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, fileStream.stream());
      EXPECT_NE(g_mime_stream_flush(fileStream.stream()), -1);
    }
    EXPECT_EQ(cvtest::ReadFileBytes(dir / "out.eml"), reference);

    // Python reads what the bridge wrote.
    if (cvtest::HaveProgram("/usr/bin/python3")) {
      // Python prints the decoded subject and the size of the second part; 5000 shows that the
      // base64 decodes to the full length.
      auto py = cvtest::RunCommand(
          "/usr/bin/python3 -c 'import sys,email,email.policy as p; m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=p.default); "
          "print(m[\"subject\"]); print(len(m.get_payload()[1].get_content()))' " +
          cvtest::ShellQuote((dir / "out.eml").string()));
      EXPECT_EQ(py.output, "Grüße – written through the bridge\n5000\n");
    }
  }
  EXPECT_EQ(GMimeStreamCVData::LiveCount(), live);
}
