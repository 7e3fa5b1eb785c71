// Our string-file path beside a peer doing the same work in the same run, one pair of
// benchmarks per row, and at the end a table with the peer's time over ours (above 1:
// we are faster), from CPU time and from wall time. On a machine that other work keeps
// busy the CPU-time column is the steadier one.
//
//   load, UTF-8 file to element index: pugixml's load_file (it reads the file and
//     parses it in place) against LoadDocumentFile + ParseDocument, for the 10 MB
//     document, the 2 KB string table and the 10,000-deep nesting; and the 10 MB
//     document again into fresh memory, as the service's one load at start-up finds
//     it: freed memory goes back to the system after each load (outside the timing),
//     so that every load pays its page faults
//   UTF-8 to UTF-16, 10 MB: glibc iconv (one call into a buffer that is large enough)
//     against ConvertToWide as the loader calls it (counting call, room for m + m/100,
//     converting call), for ASCII markup, for text with accented letters and euro
//     signs, and for Russian and Greek text (mostly two-byte letters); and one
//     converting call alone into a buffer that is large enough
//
// Run: build/bench/bench/peer_bench (bench preset). Google Benchmark flags apply, e.g.
// --benchmark_min_time=1 for steadier figures.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_documents.h"
#include "platform/code_pages.h"
#include "xml/decoding.h"
#include "xml/parser.h"

#ifdef Q63_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

struct Row {
  std::string measure;
  std::string peer;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

// A file in the temporary folder holding `bytes`, removed at exit.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("q63_peer_bench_" + std::to_string(::getpid()) + "_" + name)) {
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string narrow() const { return path_.string(); }
  std::u16string wide() const {
    const std::string n = narrow();
    return std::u16string(n.begin(), n.end());
  }

 private:
  std::filesystem::path path_;
};

struct Documents {
  std::string text[3] = {q63::bench::LargeDocument(), q63::bench::StringTableDocument(),
                         q63::bench::DeepNesting()};
  TempFile file[3] = {{"large.xml", text[0]}, {"strings.xml", text[1]}, {"deep.xml", text[2]}};
};
const Documents& Docs() {
  static const Documents docs;
  return docs;
}

// About 10 MB of string-file text with accented letters and euro signs.
const std::string& MixedText() {
  static const std::string text = [] {
    std::string s;
    const std::string line =
        "  <M>Die Einstellungen wurden gespeichert &amp; \xC3\xBC"
        "bertragen \xE2\x82\xAC 12 \xE2\x80\x94 Pr\xC3\xA4zision, R\xC3\xA9glages</M>\r\n";
    while (s.size() < 10'000'000) s += line;
    return s;
  }();
  return text;
}

// After a load into fresh memory: everything freed goes back to the system.
void ReturnFreedMemory(benchmark::State& state, bool fresh) {
  if (!fresh) return;
  state.PauseTiming();
  malloc_trim(0);
  state.ResumeTiming();
}

void LoadOurs(benchmark::State& state, int which, bool fresh) {
  const std::u16string path = Docs().file[which].wide();
  auto pages = q63::platform::MakeSystemCodePages(1252);
  if (fresh) malloc_trim(0);
  for (auto _ : state) {
    {
      q63::xml::MarkupDocument document;
      const bool loaded = q63::xml::LoadDocumentFile(document, path, *pages);
      const bool parsed = q63::xml::ParseDocument(document);
      if (!loaded || !parsed) {
        state.SkipWithError("the document did not load");
        break;
      }
      benchmark::DoNotOptimize(document.index[1]);
    }
    ReturnFreedMemory(state, fresh);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Docs().text[which].size()));
}

#ifdef Q63_BENCH_PUGIXML
void LoadPugixml(benchmark::State& state, int which, bool fresh) {
  const std::string path = Docs().file[which].narrow();
  if (fresh) malloc_trim(0);
  for (auto _ : state) {
    {
      pugi::xml_document document;
      const pugi::xml_parse_result result = document.load_file(path.c_str());
      if (!result) {
        state.SkipWithError(result.description());
        break;
      }
      benchmark::DoNotOptimize(document.first_child());
    }
    ReturnFreedMemory(state, fresh);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Docs().text[which].size()));
}
#endif

// About 10 MB of string-file text in Russian and Greek: two-byte letters with ASCII
// blanks, marks and markup among them.
const std::string& TwoByteText() {
  static const std::string text = [] {
    std::string s;
    const std::string line =
        "  <M>\u041d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438 "
        "\u0441\u043e\u0445\u0440\u0430\u043d\u0435\u043d\u044b \u0438 "
        "\u043f\u0435\u0440\u0435\u0434\u0430\u043d\u044b \u043c\u044b\u0448\u0438, "
        "\u03a0\u03c1\u03bf\u03c6\u03af\u03bb 2: \u03b5\u03bd\u03b5\u03c1\u03b3\u03cc "
        "\u03c0\u03c1\u03bf\u03c6\u03af\u03bb.</M>\r\n";
    while (s.size() < 10'000'000) s += line;
    return s;
  }();
  return text;
}

const std::string& ConversionInput(int which) {
  return which == 0 ? Docs().text[0] : which == 1 ? MixedText() : TwoByteText();
}

// As ReadTextFile does it: count, make room for m + m/100, convert.
void ConvertOurs(benchmark::State& state, int which) {
  const std::string& in = ConversionInput(which);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  const auto count = static_cast<int32_t>(in.size());
  auto pages = q63::platform::MakeSystemCodePages(1252);
  for (auto _ : state) {
    const int32_t m = q63::xml::ConvertToWide(*pages, u"UTF-8", bytes, count, nullptr, 0);
    std::u16string text;
    text.reserve(static_cast<size_t>(m) + static_cast<size_t>(m) / 100);
    text.resize(static_cast<size_t>(m));
    const int32_t written = q63::xml::ConvertToWide(*pages, u"UTF-8", bytes, count, text.data(), m);
    if (written != m) {
      state.SkipWithError("the conversion disagrees with its count");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * count);
}

// One converting call into a buffer with room for every byte (no counting call).
void DecodeOurs(benchmark::State& state, int which) {
  const std::string& in = ConversionInput(which);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  auto pages = q63::platform::MakeSystemCodePages(1252);
  std::u16string out(in.size(), u'\0');
  for (auto _ : state) {
    if (pages->MultiByteToWideChar(65001, 0, bytes, out) <= 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void ConvertIconv(benchmark::State& state, int which) {
  const std::string& in = ConversionInput(which);
  std::vector<char> out(in.size() * 2);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(dst);
  }
  iconv_close(cd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Registers "measure/peer" and "measure/ours".
template <typename Peer, typename Ours>
void Pair(const std::string& measure, const std::string& peerName, Peer peer, Ours ours) {
  Rows().push_back({measure, peerName});
  benchmark::RegisterBenchmark((measure + "/peer").c_str(), peer)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((measure + "/ours").c_str(), ours)->Unit(benchmark::kMicrosecond);
}

// Keeps the time of every run for the table, and shows each run as usual.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      times_[run.benchmark_name()] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintTable() const {
    std::printf("\n%-44s %-14s %12s %12s %9s %9s\n", "measure", "peer", "peer us", "ours us",
                "cpu x", "wall x");
    for (const Row& row : Rows()) {
      const auto peer = times_.find(row.measure + "/peer");
      const auto ours = times_.find(row.measure + "/ours");
      if (peer == times_.end() || ours == times_.end()) {
        std::printf("%-44s %-14s %12s\n", row.measure.c_str(), row.peer.c_str(), "(not run)");
        continue;
      }
      std::printf("%-44s %-14s %12.1f %12.1f %9.2f %9.2f\n", row.measure.c_str(),
                  row.peer.c_str(), peer->second.cpu, ours->second.cpu,
                  peer->second.cpu / ours->second.cpu, peer->second.real / ours->second.real);
    }
  }

 private:
  struct Times {
    double cpu;
    double real;
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both sides allocate their text or tree afresh for each document; keep freed memory
  // in the process so that neither pays page faults the other does not.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  const char* const loads[] = {"load UTF-8 file to index, 10 MB", "load UTF-8 file to index, 2 KB",
                               "load UTF-8 file to index, 10000 deep",
                               "load UTF-8 file to index, 10 MB, fresh mem"};
  for (int row = 0; row < 4; ++row) {
    const int which = row == 3 ? 0 : row;
    const bool fresh = row == 3;
#ifdef Q63_BENCH_PUGIXML
    Pair(
        loads[row], "pugixml",
        [which, fresh](benchmark::State& s) { LoadPugixml(s, which, fresh); },
        [which, fresh](benchmark::State& s) { LoadOurs(s, which, fresh); });
#else
    Rows().push_back({loads[row], "pugixml"});
    benchmark::RegisterBenchmark((std::string(loads[row]) + "/ours").c_str(),
                                 [which, fresh](benchmark::State& s) { LoadOurs(s, which, fresh); })
        ->Unit(benchmark::kMicrosecond);
#endif
  }
  const char* const conversions[] = {"UTF-8 to UTF-16 as loaded, 10 MB ASCII",
                                     "UTF-8 to UTF-16 as loaded, 10 MB accented",
                                     "UTF-8 to UTF-16 as loaded, 10 MB two-byte"};
  const char* const decoders[] = {"UTF-8 to UTF-16 one call, 10 MB ASCII",
                                  "UTF-8 to UTF-16 one call, 10 MB accented",
                                  "UTF-8 to UTF-16 one call, 10 MB two-byte"};
  for (int which = 0; which < 3; ++which) {
    Pair(conversions[which], "glibc iconv", [which](benchmark::State& s) { ConvertIconv(s, which); },
         [which](benchmark::State& s) { ConvertOurs(s, which); });
  }
  for (int which = 0; which < 3; ++which) {
    Pair(decoders[which], "glibc iconv", [which](benchmark::State& s) { ConvertIconv(s, which); },
         [which](benchmark::State& s) { DecodeOurs(s, which); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
