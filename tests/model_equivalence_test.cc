// SPDX-License-Identifier: MIT
// The buffered engine against the word-at-a-time model, on files dense with markers and every
// awkward arrangement of them, with reads of every small size so that markers and blocks straddle
// each read boundary.
#include <gtest/gtest.h>

#include <random>

#include "header_block.h"
#include "memory_file_system.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::TBytes;

// A file made of random pieces: markers with whole or cut-short blocks, lone halves of markers,
// "MH" "MH" "GO", odd bytes that put later markers at odd offsets, plain noise.
TBytes MarkerSoup(std::mt19937& gen, std::size_t pieces) {
  auto text = [](const char* s) { return TBytes(s, s + std::char_traits<char>::length(s)); };
  TBytes out;
  auto add = [&](const TBytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (gen() % 9) {
      case 0:
      case 1:
        add(text("MHGO"));
        add(test::Noise(HeaderBlockSize, static_cast<std::uint32_t>(gen())));
        break;
      case 2:
        add(text("MHGO"));  // a block that holds another marker
        add(text("MHGO"));
        add(test::Noise(gen() % 100, static_cast<std::uint32_t>(gen())));
        break;
      case 3:
        add(text("MHMHGO"));
        break;
      case 4:
        add(text(gen() % 2 ? "MH" : "GO"));
        break;
      case 5:
        out.push_back(static_cast<std::uint8_t>(gen()));  // shifts the parity of what follows
        break;
      default:
        add(test::Noise(gen() % 40, static_cast<std::uint32_t>(gen())));
    }
  }
  return out;
}

std::vector<TBytes> Sources() {
  std::vector<TBytes> sources = {
      {}, {'M'}, {'M', 'H'}, {'M', 'H', 'G'}, {'M', 'H', 'G', 'O'},
  };
  std::mt19937 gen(42);
  for (int i = 0; i < 24; ++i) sources.push_back(MarkerSoup(gen, 4 + i * 3));
  // Every file ending with a cut-short block, at each length.
  for (std::size_t cut = 0; cut <= HeaderBlockSize; cut += 9) {
    TBytes b = MarkerSoup(gen, 6);
    b.insert(b.end(), {'M', 'H', 'G', 'O'});
    TBytes block = test::Noise(cut, static_cast<std::uint32_t>(cut));
    b.insert(b.end(), block.begin(), block.end());
    sources.push_back(b);
  }
  return sources;
}

struct TMode {
  const char* extension;
  TSourceKind kind;
  bool in_place;
};
constexpr TMode kModes[] = {
    {".img", skImg, true},  {".img", skImg, false}, {".imi", skImg, true},
    {".imi", skImg, false}, {".lay", skLay, true},  {".lay", skLay, false},
};

TEST(ModelEquivalenceTest, EveryChunkSize) {
  std::vector<TBytes> sources = Sources();
  std::vector<std::size_t> chunks;
  for (std::size_t c = 2; c <= 300; ++c) chunks.push_back(c);
  chunks.push_back(4096);
  chunks.push_back(std::size_t{1} << 20);

  for (const TMode& mode : kModes) {
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const TBytes& source = sources[s];
      test::TModelRun model = test::RunWordModel(source, mode.kind, mode.in_place);
      std::string src = std::string("src") + mode.extension;
      std::string dst = mode.in_place ? src : std::string("dst") + mode.extension;
      for (std::size_t chunk : chunks) {
        test::TMemoryFileSystem fs;
        fs.Put(src, source);
        fs.Put(dst == src ? "unused" : dst, test::Noise(50, 9));  // an existing target
        test::TRecordingSink sink;
        ConvertFile(src, dst, sink, fs, TConvertOptions{.chunk_size = chunk});
        SCOPED_TRACE(testing::Message()
                     << mode.extension << (mode.in_place ? " in place" : "") << ", source " << s
                     << " (" << source.size() << " bytes), chunk " << chunk);
        ASSERT_EQ(fs.Get(dst), model.target);
        ASSERT_EQ(fs.Get(src), model.source);
        ASSERT_TRUE(test::IsThinnedProgress(sink.progress, model.progress));
        ASSERT_TRUE(sink.notices.empty());
        ASSERT_EQ(fs.open_count(), 0);
      }
    }
  }
}

}  // namespace
}  // namespace kvt
