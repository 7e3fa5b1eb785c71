// Throughput of ParseDocument on three documents, beside four common XML parsers
// reading the same documents. Throughput is counted in bytes of the UTF-16 text for
// every parser, so the figures compare the time per document; the other parsers get
// the document in UTF-8 (their native form, the fast case for them) unless the row
// says UTF-16.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "bench_documents.h"
#include "xml/parser.h"

#ifdef Q63_BENCH_PUGIXML
#include <pugixml.hpp>
#endif
#ifdef Q63_BENCH_TINYXML2
#include <tinyxml2.h>
#endif
#ifdef Q63_BENCH_EXPAT
#include <expat.h>
#endif
#ifdef Q63_BENCH_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

struct Document {
  std::string utf8;
  std::u16string utf16;
  int64_t Utf16Bytes() const { return static_cast<int64_t>(utf16.size() * sizeof(char16_t)); }
};

Document Make(std::string text) {
  Document d;
  d.utf16.assign(text.begin(), text.end());  // the generators write ASCII only
  d.utf8 = std::move(text);
  return d;
}

Document StringTable() { return Make(q63::bench::StringTableDocument()); }
Document LargeDocument() { return Make(q63::bench::LargeDocument()); }
Document DeepNesting() { return Make(q63::bench::DeepNesting()); }

const Document& Doc(int which) {
  static const Document docs[] = {StringTable(), LargeDocument(), DeepNesting()};
  return docs[which];
}

void SetLabel(benchmark::State& state, int which) {
  static const char* names[] = {"string table 2 KB", "document 10 MB", "nesting 10000 deep"};
  state.SetLabel(names[which]);
  state.SetBytesProcessed(state.iterations() * Doc(which).Utf16Bytes());
}

void BM_Q63ParseDocument(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  std::u16string text = Doc(which).utf16;
  for (auto _ : state) {
    q63::xml::MarkupDocument doc;
    doc.text.swap(text);
    const bool ok = q63::xml::ParseDocument(doc);
    benchmark::DoNotOptimize(doc.nextFree);
    doc.text.swap(text);
    if (!ok) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  SetLabel(state, which);
}

#ifdef Q63_BENCH_PUGIXML
void BM_Pugixml(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which).utf8;
  for (auto _ : state) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
      state.SkipWithError(result.description());
      break;
    }
    benchmark::DoNotOptimize(doc.first_child());
  }
  SetLabel(state, which);
}

void BM_PugixmlUtf16(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::u16string& text = Doc(which).utf16;
  for (auto _ : state) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(
        text.data(), text.size() * sizeof(char16_t), pugi::parse_default, pugi::encoding_utf16_le);
    if (!result) {
      state.SkipWithError(result.description());
      break;
    }
    benchmark::DoNotOptimize(doc.first_child());
  }
  SetLabel(state, which);
}
#endif

#ifdef Q63_BENCH_TINYXML2
void BM_Tinyxml2(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which).utf8;
  for (auto _ : state) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
      state.SkipWithError(doc.ErrorStr());
      break;
    }
    benchmark::DoNotOptimize(doc.RootElement());
  }
  SetLabel(state, which);
}
#endif

#ifdef Q63_BENCH_EXPAT
void XMLCALL CountStart(void* data, const XML_Char*, const XML_Char**) {
  ++*static_cast<int64_t*>(data);
}
void XMLCALL CountEnd(void*, const XML_Char*) {}

void BM_Expat(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which).utf8;
  for (auto _ : state) {
    int64_t elements = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, CountStart, CountEnd);
    const XML_Status status =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK) {
      state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
      XML_ParserFree(parser);
      break;
    }
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
  }
  SetLabel(state, which);
}
#endif

#ifdef Q63_BENCH_LIBXML2
void BM_Libxml2(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which).utf8;
  for (auto _ : state) {
    // XML_PARSE_HUGE lifts the default nesting limit of 256.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                  XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (doc == nullptr) {
      state.SkipWithError("xmlReadMemory failed");
      break;
    }
    xmlFreeDoc(doc);
  }
  SetLabel(state, which);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Every parser here allocates its tree or index afresh for each document and frees it
  // afterwards. Keep freed memory in the process instead of handing it back to the
  // system after each run, so that page faults (costly on virtual machines) do not
  // depend on which parser ran before; this holds for all of them alike.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  for (int which = 0; which < 3; ++which) {
    std::fprintf(stderr, "document %d: %zu characters, %lld bytes of UTF-16\n", which,
                 Doc(which).utf16.size(), static_cast<long long>(Doc(which).Utf16Bytes()));
  }
#ifdef Q63_BENCH_LIBXML2
  xmlInitParser();
#endif
  // Document by document, each parser in turn.
  for (int which = 0; which < 3; ++which) {
    benchmark::RegisterBenchmark("q63 ParseDocument", BM_Q63ParseDocument)->Arg(which);
#ifdef Q63_BENCH_PUGIXML
    benchmark::RegisterBenchmark("pugixml", BM_Pugixml)->Arg(which);
    benchmark::RegisterBenchmark("pugixml (UTF-16 input)", BM_PugixmlUtf16)->Arg(which);
#endif
#ifdef Q63_BENCH_TINYXML2
    benchmark::RegisterBenchmark("tinyxml2", BM_Tinyxml2)->Arg(which);
#endif
#ifdef Q63_BENCH_EXPAT
    benchmark::RegisterBenchmark("expat", BM_Expat)->Arg(which);
#endif
#ifdef Q63_BENCH_LIBXML2
    benchmark::RegisterBenchmark("libxml2", BM_Libxml2)->Arg(which);
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef Q63_BENCH_LIBXML2
  xmlCleanupParser();
#endif
  return 0;
}
