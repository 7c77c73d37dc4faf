// Hot paths of the engine: the byte filters, the line reader, mbox quoting, the mail text
// encoders and reading an mbox file back, each in bytes per second; and a read-ahead job's
// parse and PST draft on 1, 2 and 4 threads at once, in CPU per message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmime/gmime.h>

#include "convert/GMimeToPSTMessageConverter.h"
#include "convert/PSTMessageDraft.h"
#include "core/io/DataStream.h"
#include "core/io/GObjectPtr.h"
#include "core/runtime/EngineStartup.h"
#include "core/io/LineReader.h"
#include "core/io/ZStdFilters.h"
#include "convert/MBOXQuoting.h"
#include "convert/MailTextCodecs.h"
#include "core/model/AssetInterfaces.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MBOXEmailAsset.h"
#include "pst/messaging/messaging.h"
#include "pst/ndb/database.h"
#include "pststore/BlankPST.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Mail-like text: header and body lines of varying length, some "From " lines to quote, and
// a base64-looking block now and then so that it does not compress absurdly well.
const std::string& MailText(size_t size) {
  static std::string text;
  if (text.size() >= size) return text;
  std::mt19937 random(42);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text.clear();
  for (size_t i = 0; text.size() < size; ++i) {
    if (i % 40 == 0) text += "From someone who starts a line the mbox way\r\n";
    if (i % 97 == 0) {
      for (int l = 0; l < 20; ++l) {
        for (int c = 0; c < 76; ++c) text += kAlphabet[random() % 64];
        text += "\r\n";
      }
    }
    text += "Line " + std::to_string(i) + " of the message body, with words that repeat";
    text.append(random() % 40, 'x');
    text += "\r\n";
  }
  return text;
}

std::shared_ptr<CVDataStreamIn> MemoryOf(const std::string& data) {
  return std::make_shared<CVContainerData<std::vector<unsigned char>>>(
      std::make_shared<std::vector<unsigned char>>(data.begin(), data.end()));
}

// Reads a stream to its end in 64 KiB steps; answers the byte count.
uint64_t Drain(const std::shared_ptr<CVDataStreamIn>& stream, std::string* keep = nullptr) {
  auto lock = MakeDataLock(stream);
  std::vector<char> buffer(64 * 1024);
  uint64_t total = 0;
  while (uint64_t n = stream->Read(buffer.data(), buffer.size())) {
    if (keep) keep->append(buffer.data(), n);
    total += n;
  }
  return total;
}

std::string Compress(const std::string& data) {
  std::string frame;
  Drain(std::make_shared<ZStdCompressionFilter>(MemoryOf(data)), &frame);
  return frame;
}

void BM_ZStdCompress(benchmark::State& state) {
  const std::string data = MailText(state.range(0)).substr(0, state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Drain(std::make_shared<ZStdCompressionFilter>(MemoryOf(data))));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZStdCompress)->Arg(4 * kMiB)->Unit(benchmark::kMillisecond);

void BM_ZStdDecompress(benchmark::State& state) {
  const std::string data = MailText(state.range(0)).substr(0, state.range(0));
  const std::string frame = Compress(data);
  for (auto _ : state) {
    auto filter = std::make_shared<ZStdDecompressionFilter>(MemoryOf(frame), data.size());
    if (Drain(filter) != data.size()) state.SkipWithError("decompressed size differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZStdDecompress)->Arg(4 * kMiB)->Unit(benchmark::kMillisecond);

// Discards what is written; counts it.
class CountingSink : public CVDataStreamOut {
 public:
  void Lock() override {}
  void Unlock() override {}
  uint64_t Write(const void*, uint64_t length) override {
    bytes += length;
    return length;
  }
  bool Flush() override { return true; }
  uint64_t bytes = 0;
};

void BM_LineReader(benchmark::State& state) {
  const std::string data = MailText(state.range(0)).substr(0, state.range(0));
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    auto sinkLock = MakeDataLock<CVDataStreamOut>(sink);
    CVLineReader reader(MemoryOf(data));
    size_t lines = 0;
    while (reader.ReadLine(sinkLock)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LineReader)->Arg(1 * kMiB)->Unit(benchmark::kMillisecond);

// Quotes the text in chunks as a writer gets it from a stream.
void BM_QuoteFromLines(benchmark::State& state) {
  const std::string data = MailText(4 * kMiB).substr(0, 4 * kMiB);
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::ostringstream os;
    MBOXQuoteState quote;
    for (size_t at = 0; at < data.size(); at += chunk) {
      const size_t n = std::min(chunk, data.size() - at);
      QuoteFromLines(data.data() + at, n, at + n == data.size(), quote, os);
    }
    benchmark::DoNotOptimize(os.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_QuoteFromLines)->Arg(4096)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

void BM_Base64Lines(benchmark::State& state) {
  const std::string data = MailText(state.range(0)).substr(0, state.range(0));
  for (auto _ : state) {
    std::ostringstream os;
    WriteBase64Lines(data.data(), data.size(), os, "\r\n");
    benchmark::DoNotOptimize(os.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Lines)->Arg(4 * kMiB)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintable(benchmark::State& state) {
  // Mostly ASCII with some UTF-8 letters, as a European body text is.
  std::string data;
  while (data.size() < static_cast<size_t>(state.range(0))) {
    data += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln = eine Zeile mit Umlauten und einem langen Satz dahinter\n";
  }
  for (auto _ : state) {
    std::ostringstream os;
    WriteQuotedPrintable(data, os);
    benchmark::DoNotOptimize(os.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_QuotedPrintable)->Arg(1 * kMiB)->Unit(benchmark::kMillisecond);

// An mbox data file of `messages` messages of about 4 KiB each, written once per run.
class MBOXFile {
 public:
  explicit MBOXFile(int messages) {
    dir_ = fs::temp_directory_path() / ("cv_bench_mbox_" + std::to_string(getpid()) + "_" + std::to_string(messages));
    fs::create_directories(dir_);
    path_ = (dir_ / "Inbox.mbox").string();
    std::ofstream out(path_, std::ios::binary);
    const std::string& body = MailText(4096);
    for (int i = 0; i < messages; ++i) {
      out << "From sender@corvane.test Tue Jan  2 10:00:00 2024\n"
          << "From: Sender <sender@corvane.test>\nTo: r@corvane.test\nSubject: Message " << i
          << "\nMessage-ID: <" << i << "@corvane.test>\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n\n";
      std::stringstream in(body.substr(0, 4096));
      WriteMBOXQuotedRawStream(in, out);
      out << "\n\n";
    }
    out.close();
    bytes_ = fs::file_size(path_);
  }
  ~MBOXFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  fs::path dir_;
  std::string path_;
  uint64_t bytes_ = 0;
};

void BM_MBOXIterate(benchmark::State& state) {
  const MBOXFile file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto folder = std::make_shared<MBOXAssetFolder>(file.Path(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    if (!it) {
      state.SkipWithError("no iterator over the mbox file");
      return;
    }
    uint64_t messages = 0;
    for (it->First(); it->HasCurrent(); it->Increment()) {
      benchmark::DoNotOptimize(it->GetCurrent()->GetAsset());
      ++messages;
    }
    if (messages != static_cast<uint64_t>(state.range(0))) state.SkipWithError("message count differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.Bytes()));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MBOXIterate)->Arg(500)->Unit(benchmark::kMillisecond);

// Messages of everyday shapes: addresses, an encoded subject, plain text, text with HTML,
// an attached file. Made here, none copied.
std::vector<std::string> EverydayMessages() {
  std::vector<std::string> messages;
  std::mt19937 random(7);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 16; ++i) {
    std::string m = "From: \"Sender " + std::to_string(i) + "\" <sender" + std::to_string(i) + "@example.org>\r\n";
    m += "To: Ann <ann@example.com>, bob@example.net, \"Carl, C.\" <carl@example.com>\r\n";
    if (i % 2) m += "Cc: =?utf-8?q?J=C3=B6rg?= <jorg@example.de>\r\n";
    m += "Subject: " + std::string(i % 3 ? "Minutes of meeting " : "=?utf-8?b?w5xiZXIgZGllIFNpdHp1bmc=?= ") +
         std::to_string(i) + "\r\n";
    m += "Date: Mon, 3 Jun 2024 10:" + std::to_string(10 + i) + ":00 +0200\r\n";
    m += "Message-ID: <m" + std::to_string(i) + "@example.org>\r\nMIME-Version: 1.0\r\n";
    std::string text;
    for (int l = 0; l < 20 + 10 * (i % 4); ++l) text += "Line " + std::to_string(l) + " of the text, with words that repeat.\r\n";
    if (i % 4 == 0) {
      m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
    } else {
      m += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n";
      m += "Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n";
      m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + text;
      m += "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--b2--\r\n";
      if (i % 2) {
        m += "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        for (int l = 0; l < 60; ++l) {
          for (int c = 0; c < 76; ++c) m += kAlphabet[random() % 64];
          m += "\r\n";
        }
      }
      m += "--b1--\r\n";
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

// A read-ahead job's per-message work for PST output, run on 1, 2 and 4 threads at once: the
// CPU per message (all threads' CPU over all messages) grows with the threads by what running
// the jobs side by side costs, GLib's locks and shared counts of its objects included.
void BM_ParseAndDraftOnThreads(benchmark::State& state) {
  static const std::vector<std::string> messages = EverydayMessages();
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string& text = messages[next++ % messages.size()];
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
    const PSTMessageDraft draft = GMimeToPSTMessageConverter::Draft(message.get(), 0, true);
    benchmark::DoNotOptimize(draft.Bytes());
  }
}
BENCHMARK(BM_ParseAndDraftOnThreads)->Threads(1)->Threads(2)->Threads(4)->Unit(benchmark::kMicrosecond);

// What one more output folder costs among N siblings: the time per folder must not grow with N.
// A scratch folder per run, removed after it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("cv_bench_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Path() const { return dir_; }

 private:
  fs::path dir_;
};

// Seconds per folder, printed with its prefix ("67u" is 67 µs).
void CountPerFolder(benchmark::State& state, int folders) {
  state.counters["per_folder"] = benchmark::Counter(
      static_cast<double>(folders), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// N sibling folders under one folder of a new PST, each made, then ended as an export ends a
// folder (its changes, contents table and properties saved), and the file committed once.
void BM_PSTSiblingFolders(benchmark::State& state) {
  const ScratchDir dir("pst_folders");
  const int folders = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = (dir.Path() / ("out" + std::to_string(round++) + ".pst")).string();
    if (!CreatePSTFromTemplate(path)) {
      state.SkipWithError("no blank PST");
      return;
    }
    cvpst::shared_db_ptr db = cvpst::open_database(path, false);
    std::shared_ptr<cvpst::folder> top = cvpst::create_folder(cvpst::open_root_folder(db), L"Mailboxes", L"IPF.Note");
    state.ResumeTiming();
    for (int i = 0; i < folders; ++i) {
      std::shared_ptr<cvpst::folder> f = cvpst::create_folder(top, L"Box" + std::to_wstring(i), L"IPF.Note");
      f->save_changes();
      f->save_contents_table();
      f->save();
    }
    db->commit(true);
    state.PauseTiming();
    db.reset();
    top.reset();
    fs::remove(path);
    state.ResumeTiming();
  }
  CountPerFolder(state, folders);
}
BENCHMARK(BM_PSTSiblingFolders)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// N sibling mailboxes of an MBOX output, each made, given one entry and ended, as an export
// walks them.
void BM_MBOXSiblingFolders(benchmark::State& state) {
  const ScratchDir dir("mbox_folders");
  const int folders = static_cast<int>(state.range(0));
  const std::string message = "From: Sender <s@corvane.test>\nSubject: s\nMessage-ID: <1@corvane.test>\n"
                              "Date: Tue, 02 Jan 2024 10:00:00 +0000\n\n" + MailText(2048);
  int round = 0;
  for (auto _ : state) {
    const fs::path location = dir.Path() / ("Mails" + std::to_string(round++));
    auto store = std::make_shared<MBOXAssetStore>(location.string(), L"", ":memory:", kStoreTypeMBOX);
    if (store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr) != 0) {
      state.SkipWithError("the store does not open");
      return;
    }
    std::shared_ptr<IAssetFolderMutable> root = store->GetRootFolderMutable();
    for (int i = 0; i < folders; ++i) {
      std::shared_ptr<IAssetFolderMutable> f = root->CreateAssetFolder(L"Box" + std::to_wstring(i), kFolderTypeMail, "");
      f->BeginAddAssets(nullptr, nullptr, nullptr);
      if (f->AddAsset(std::make_shared<MBOXEmailAsset>(message), nullptr, nullptr, nullptr, "").code != AssetWritten) {
        state.SkipWithError("an entry was not written");
        return;
      }
      f->EndAddAssets(nullptr, nullptr, nullptr);
    }
    store->Close(nullptr, nullptr);
    state.PauseTiming();
    store.reset();
    root.reset();
    fs::remove_all(location);
    state.ResumeTiming();
  }
  CountPerFolder(state, folders);
}
BENCHMARK(BM_MBOXSiblingFolders)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  EngineStartup("cv_bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
