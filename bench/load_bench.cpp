// The whole load of a string file as the service does it at start-up: file bytes to
// element index (open, mark or declaration, conversion, parse), for the same document
// stored in UTF-8, UTF-16LE with a mark and windows-1252 (declared). Throughput is
// counted in bytes of the file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/code_pages.h"
#include "xml/decoding.h"
#include "xml/parser.h"

namespace {

// A string file with `messages` entries, with some non-ASCII characters (all in 1252).
std::u16string StringFile(int messages, std::u16string_view declaration) {
  std::u16string s(declaration);
  s += u"<Strings>\r\n <ManageProfile><Profile>Profil</Profile></ManageProfile>\r\n";
  s += u" <FUNCTIONS><Left>Linke Maustaste</Left><Sniper>Pr\u00E4zision</Sniper></FUNCTIONS>\r\n";
  s += u" <MESSAGES>\r\n";
  for (int i = 0; i < messages; ++i) {
    const char16_t letter = static_cast<char16_t>(u'a' + i % 26);
    s.append(u"  <M").push_back(letter);
    s.append(u">Die Einstellungen wurden gespeichert &amp; \u00FCbertragen \u20AC</M");
    s.push_back(letter);
    s.append(u">\r\n");
  }
  s += u" </MESSAGES>\r\n</Strings>\r\n";
  return s;
}

std::vector<uint8_t> Encode(const std::u16string& text, int encoding) {
  std::vector<uint8_t> out;
  if (encoding == 1) {  // UTF-16LE with its mark
    out = {0xFF, 0xFE};
    for (char16_t c : text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
  } else if (encoding == 2) {  // windows-1252
    for (char16_t c : text) out.push_back(c == 0x20AC ? 0x80 : static_cast<uint8_t>(c));
  } else {  // UTF-8
    for (char16_t c : text) {
      if (c < 0x80) {
        out.push_back(static_cast<uint8_t>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
        out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
        out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      }
    }
  }
  return out;
}

// Arguments: encoding (0 UTF-8, 1 UTF-16LE, 2 windows-1252), messages in the file.
void BM_LoadStringFile(benchmark::State& state) {
  const int encoding = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  const char* const names[] = {"utf-8", "utf-16le", "windows-1252"};
  const std::u16string text = StringFile(
      messages, encoding == 2 ? u"<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n" : u"");
  const std::vector<uint8_t> bytes = Encode(text, encoding);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("q63_load_bench_" + std::to_string(encoding) + "_" + std::to_string(messages) + ".xml");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const std::string narrow = path.string();
  const std::u16string widePath(narrow.begin(), narrow.end());
  auto pages = q63::platform::MakeSystemCodePages(1252);

  for (auto _ : state) {
    q63::xml::MarkupDocument document;
    const bool loaded = q63::xml::LoadDocumentFile(document, widePath, *pages);
    const bool wellFormed = q63::xml::ParseDocument(document);
    if (!loaded || !wellFormed || document.text.size() != text.size()) {
      state.SkipWithError("the document did not load as written");
      break;
    }
    benchmark::DoNotOptimize(document.index[1]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetLabel(names[encoding]);
  std::filesystem::remove(path);
}
// About 4 KB (a string file) and about 1 MB, in each encoding.
BENCHMARK(BM_LoadStringFile)->ArgsProduct({{0, 1, 2}, {40, 12000}});

}  // namespace
