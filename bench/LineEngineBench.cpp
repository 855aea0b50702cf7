// Throughput of the line engine over an in-memory mixed corpus, beside a
// memcpy of the same bytes: line cutting, the UTF-8 test with conversion, and
// the whole per-file recoder with a file system that keeps nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "io/FileSystem.h"
#include "io/MemoryFileSystem.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/FileRecoder.h"
#include "recoding/LineBuffer.h"
#include "recoding/LineEngine.h"
#include "recoding/TextReader.h"
#include "recoding/Utf8Decode.h"
#include "run/RunState.h"

namespace trovask {

namespace {

constexpr std::size_t CorpusBytes = 64 * 1024 * 1024;  // well past the caches, like a file

// The same mix as the file corpora: mostly Cyrillic UTF-8, some ASCII, some
// Windows-1251, a few UTF-8 lines with letters 1251 lacks; 20-200 bytes, one
// line in 5,000 of 10,000-40,000 bytes; LF line ends.
class TCorpusMaker {
 public:
  std::string Make(std::size_t Size) {
    std::string Text;
    Text.reserve(Size + 64 * 1024);
    while (Text.size() < Size) {
      const bool Long = Pick(5000) == 0;
      const std::size_t Length = Long ? 10000 + Pick(30001) : 20 + Pick(181);
      const std::uint64_t Kind = Pick(100);
      const std::size_t Start = Text.size();
      while (Text.size() - Start < Length) {
        if (Kind < 78) {
          AppendCyrillicUtf8(Text);
        } else if (Kind < 90) {
          Text += static_cast<char>('a' + Pick(26));
        } else if (Kind < 98) {
          Text += static_cast<char>(0xE0 + Pick(32));  // Windows-1251 а-я
        } else {
          AppendAccentedUtf8(Text);
        }
        if (Pick(7) == 0) Text += ' ';
      }
      Text += '\n';
    }
    return Text;
  }

 private:
  std::uint64_t Pick(std::uint64_t Count) { return Random_() % Count; }

  void AppendCyrillicUtf8(std::string& Text) {
    const std::uint64_t Letter = Pick(32);  // U+0430-U+044F
    Text += static_cast<char>(Letter < 16 ? 0xD0 : 0xD1);
    Text += static_cast<char>(Letter < 16 ? 0xB0 + Letter : 0x80 + Letter - 16);
  }

  void AppendAccentedUtf8(std::string& Text) {
    if (Pick(4) == 0) {
      Text += "\xC3\xA9";  // é, substituted in 1251
    } else {
      Text += static_cast<char>('a' + Pick(26));
    }
  }

  std::mt19937_64 Random_{1251};
};

// The first 64 MiB of the file named by TROVASK_BENCH_CORPUS, cut after its
// last whole line, so the numbers can be set beside the file workloads; the
// generated mix otherwise.
std::string LoadCorpus() {
  const char* Path = std::getenv("TROVASK_BENCH_CORPUS");
  if (Path == nullptr || *Path == '\0') {
    benchmark::AddCustomContext("corpus", "generated mix");
    return TCorpusMaker().Make(CorpusBytes);
  }
  std::ifstream File(Path, std::ios::binary);
  std::string Text(CorpusBytes, '\0');
  File.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  Text.resize(static_cast<std::size_t>(File.gcount()));
  Text.resize(Text.rfind('\n') + 1);  // npos + 1 is 0: no whole line, no text
  if (Text.empty()) throw std::runtime_error(std::string("no lines in ") + Path);
  benchmark::AddCustomContext("corpus", Path);
  return Text;
}

const std::string& Corpus() {
  static const std::string Text = LoadCorpus();
  return Text;
}

const TCodePage& Windows1251() {
  static const std::unique_ptr<TCodePage> CodePage = LoadCodePage(1251);
  return *CodePage;
}

std::vector<std::string_view> CorpusLines() {
  std::vector<std::string_view> Lines;
  std::string_view Rest = Corpus();
  while (!Rest.empty()) {
    const std::size_t End = Rest.find('\n');
    Lines.push_back(Rest.substr(0, End));
    Rest.remove_prefix(End + 1);
  }
  return Lines;
}

void SetCorpusBytes(benchmark::State& State) {
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) *
                          static_cast<std::int64_t>(Corpus().size()));
}

void BM_Memcpy(benchmark::State& State) {
  const std::string& Source = Corpus();
  std::vector<char> Target(Source.size());
  for (auto _ : State) {
    std::memcpy(Target.data(), Source.data(), Source.size());
    benchmark::ClobberMemory();
  }
  SetCorpusBytes(State);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Cutting into lines, blocks read from memory as from the page cache.
void BM_CutLines(benchmark::State& State) {
  for (auto _ : State) {
    TMemoryInput File(Corpus());
    TTextReader Reader(File);
    std::size_t Bytes = 0;
    while (!Reader.AtEndOfText()) Bytes += Reader.ReadTextLine().size();
    benchmark::DoNotOptimize(Bytes);
  }
  SetCorpusBytes(State);
}
BENCHMARK(BM_CutLines)->Unit(benchmark::kMillisecond);

// The UTF-8 test with the conversion into 1251, over lines already cut,
// through Engine.
void RecodeLines(benchmark::State& State, const TLineEngine& Engine) {
  const std::vector<std::string_view> Lines = CorpusLines();
  const TCodePage& CodePage = Windows1251();
  std::size_t Longest = 0;
  for (std::string_view Line : Lines) Longest = std::max(Longest, Line.size());
  std::vector<char> Out(Longest);
  std::size_t Converted = 0;
  for (auto _ : State) {
    std::size_t Substituted = 0;
    for (std::string_view Line : Lines) {
      Converted += RecodeLine(Engine, Line, CodePage, Out.data(), Substituted) > 0;
    }
    benchmark::DoNotOptimize(Substituted);
    benchmark::ClobberMemory();
  }
  State.counters["converted_share"] =
      static_cast<double>(Converted) / static_cast<double>(Lines.size() * State.iterations());
  SetCorpusBytes(State);
}

// The UTF-8 test alone, over lines already cut, through Engine.
void TestLines(benchmark::State& State, const TLineEngine& Engine) {
  const std::vector<std::string_view> Lines = CorpusLines();
  std::size_t Convertible = 0;
  for (auto _ : State) {
    for (std::string_view Line : Lines) Convertible += IsConvertibleLine(Engine, Line);
    benchmark::DoNotOptimize(Convertible);
  }
  SetCorpusBytes(State);
}

// The corpus in runs of whole lines of about BlockBytes each, as a reader's
// blocks would give them.
std::vector<std::string_view> CorpusBlocks(std::size_t BlockBytes) {
  std::vector<std::string_view> Blocks;
  std::string_view Rest = Corpus();
  while (!Rest.empty()) {
    std::size_t End =
        Rest.size() <= BlockBytes ? Rest.size() : Rest.rfind('\n', BlockBytes - 1) + 1;
    if (End == 0) End = Rest.find('\n') + 1;  // a line longer than a block
    Blocks.push_back(Rest.substr(0, End));
    Rest.remove_prefix(End);
  }
  return Blocks;
}

// Whole lines converted a run at a time, through Engine: the test, the
// conversion and the line breaks, as the recoder's pass writes them.
void RecodeLineRuns(benchmark::State& State, const TLineEngine& Engine) {
  const std::vector<std::string_view> Blocks = CorpusBlocks(256 * 1024);
  const TCodePage& CodePage = Windows1251();
  std::size_t Longest = 0;
  for (std::string_view Block : Blocks) Longest = std::max(Longest, Block.size());
  std::vector<char> Out(2 * Longest);
  std::uint64_t Converted = 0;
  std::uint64_t Lines = 0;
  std::size_t Written = 0;
  for (auto _ : State) {
    for (std::string_view Block : Blocks) {
      const TLinesScan Scan = RecodeLines(Engine, Block, CodePage, Out.data());
      Converted += Scan.LinesConverted;
      Lines += Scan.LinesConverted + Scan.LinesKept;
      Written += Scan.Written;
    }
    benchmark::ClobberMemory();
  }
  State.counters["converted_share"] = static_cast<double>(Converted) / static_cast<double>(Lines);
  State.counters["written_per_read"] =
      static_cast<double>(Written) /
      static_cast<double>(Corpus().size() * static_cast<std::size_t>(State.iterations()));
  SetCorpusBytes(State);
}

// The default implementation, the one the recoder uses.
void BM_RecodeLine(benchmark::State& State) { RecodeLines(State, BestLineEngine()); }
BENCHMARK(BM_RecodeLine)->Unit(benchmark::kMillisecond);

// Each implementation this processor runs, by name.
const bool EnginesRegistered = [] {
  for (const TLineEngine* Engine : LineEngines()) {
    const std::string Name(Engine->Name);
    benchmark::RegisterBenchmark(("BM_RecodeLine/" + Name).c_str(), RecodeLines, *Engine)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_TestLine/" + Name).c_str(), TestLines, *Engine)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_RecodeLines/" + Name).c_str(), RecodeLineRuns, *Engine)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

#if defined(__x86_64__)

// The floor of a 64-byte block as the AVX-512 kernel converts it, for
// setting the kernel beside: masks, the alphabet's lookup, one compress and
// one store per block, none of the checks, carries or counts of the kernel
// (a sequence a block's end cuts is read wrong, which a floor may). With
// Breaks, a lone LF's CR by one expand and the lines counted, as the
// kernel's cheapest line end.
#define TROVASK_FLOOR \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi2")))

// The CR slots of a block's output: the kept bytes (Keep) packed, a CR
// before each lone LF (Lone), with no branch.
__attribute__((target("bmi2,popcnt"))) inline std::uint64_t ReturnSlots(std::uint64_t Keep,
                                                                        std::uint64_t Lone) {
  constexpr std::uint64_t Even = 0x5555'5555'5555'5555ULL;
  const std::uint64_t Packed = _pext_u64(Lone, Keep);
  // Two bits a byte: the CR's, when there is one, and the byte's.
  const std::uint64_t Low = _pdep_u64(Packed & 0xFFFF'FFFF, Even) | ~Even;
  const std::uint64_t High = _pdep_u64(Packed >> 32, Even) | ~Even;
  const auto LowCount = static_cast<unsigned>(__builtin_popcountll(Low));
  const std::uint64_t Slots = _pext_u64(Low & Even, Low);
  return LowCount >= 64 ? Slots : Slots | (_pext_u64(High & Even, High) << LowCount);
}

// One block of the floor at In + I, written at Out + O; returns the lines it ended.
template <bool Breaks, bool Branchless>
TROVASK_FLOOR __attribute__((always_inline)) inline unsigned FloorBlock(const unsigned char* In,
                                                                        std::size_t I, char* Out,
                                                                        std::size_t& O, __m512i Low,
                                                                        __m512i High) noexcept {
  const __m512i Bytes = _mm512_loadu_si512(In + I);
  const __m512i Before = _mm512_loadu_si512(In + I - 1);
  const __mmask64 Top = _mm512_movepi8_mask(Bytes);
  const __mmask64 Leads = _mm512_cmpge_epu8_mask(Bytes, _mm512_set1_epi8(static_cast<char>(0xC0)));
  const __mmask64 Ends = (Leads << 1) & Top;
  const __mmask64 Keep = ~Top | Ends;
  const __m512i Index =
      _mm512_or_si512(_mm512_and_si512(Bytes, _mm512_set1_epi8(0b11'1111)),
                      _mm512_and_si512(_mm512_slli_epi16(Before, 6), _mm512_set1_epi8(0b100'0000)));
  const __m512i Result =
      _mm512_mask_blend_epi8(Ends, Bytes, _mm512_permutex2var_epi8(Low, Index, High));
  const __m512i Packed = _mm512_maskz_compress_epi8(Keep, Result);
  const unsigned Length = static_cast<unsigned>(__builtin_popcountll(Keep));
  if constexpr (Breaks) {
    const __mmask64 Lf = _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\n'));
    const __mmask64 Lone = Lf & ~(_mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\r')) << 1);
    const unsigned Lines = static_cast<unsigned>(__builtin_popcountll(Lf));
    const unsigned Returns = static_cast<unsigned>(__builtin_popcountll(Lone));
    if constexpr (Branchless) {
      if (Length + Returns <= 64) {
        _mm512_storeu_si512(Out + O, _mm512_mask_expand_epi8(_mm512_set1_epi8('\r'),
                                                             ~ReturnSlots(Keep, Lone), Packed));
        O += Length + Returns;
        return Lines;
      }
    }
    if (Lone != 0) {
      // Every CR's slot, then one expand (a block of more than 64 is cut short: a floor).
      std::uint64_t Slots = 0;
      unsigned Added = 0;
      for (std::uint64_t Rest = Lone; Rest != 0; Rest &= Rest - 1) {
        const unsigned At =
            static_cast<unsigned>(__builtin_popcountll(Keep & ((Rest & (0 - Rest)) - 1))) + Added++;
        if (At < 64) Slots |= std::uint64_t{1} << At;
      }
      _mm512_storeu_si512(Out + O + 1, Packed);
      _mm512_storeu_si512(Out + O, _mm512_mask_expand_epi8(_mm512_set1_epi8('\r'), ~Slots, Packed));
      O += Length + Added;
      return Lines;
    }
    _mm512_storeu_si512(Out + O, Packed);
    O += Length;
    return Lines;
  }
  _mm512_storeu_si512(Out + O, Packed);
  O += Length;
  return 0;
}

template <bool Breaks, bool Branchless = false>
TROVASK_FLOOR std::size_t FloorLoop(const unsigned char* In, std::size_t Size, char* Out,
                                    const unsigned char* Table) noexcept {
  const __m512i Low = _mm512_loadu_si512(Table);
  const __m512i High = _mm512_loadu_si512(Table + 64);
  std::size_t O = 0;
  std::uint64_t Lines = 0;
  for (std::size_t I = 64; I + 64 <= Size; I += 64)
    Lines += FloorBlock<Breaks, Branchless>(In, I, Out, O, Low, High);
  return O + Lines;
}

// The floor's blocks of the text's first 256 KiB, held in the caches as
// the reader's block is, as many times as the text has such stretches: its
// halves one after the other (Two false), or side by side, a block of each
// in turn, each half written to its own half of Out (Two). With two chains
// of blocks in flight, a loop that waits on its loads' and dependencies'
// latency runs faster; one bound by its work does not.
template <bool Two>
TROVASK_FLOOR std::size_t SideBySideFloorLoop(const unsigned char* In, std::size_t Size, char* Out,
                                              const unsigned char* Table) noexcept {
  const __m512i Low = _mm512_loadu_si512(Table);
  const __m512i High = _mm512_loadu_si512(Table + 64);
  constexpr std::size_t Stretch = 256 * 1024;
  const std::size_t Half = std::min(Size, Stretch) / 2 / 64 * 64;
  std::size_t Sum = 0;
  for (std::size_t Done = 0; Done + 2 * Half <= Size; Done += 2 * Half) {
    std::size_t O = 0;
    std::size_t OtherO = 2 * Half + 64;
    std::uint64_t Lines = 0;
    if constexpr (Two) {
      for (std::size_t I = 64; I + 64 <= Half; I += 64) {
        Lines += FloorBlock<true, true>(In, I, Out, O, Low, High);
        Lines += FloorBlock<true, true>(In, Half + I, Out, OtherO, Low, High);
      }
    } else {
      for (std::size_t I = 64; I + 64 <= Half; I += 64)
        Lines += FloorBlock<true, true>(In, I, Out, O, Low, High);
      for (std::size_t I = 64; I + 64 <= Half; I += 64)
        Lines += FloorBlock<true, true>(In, Half + I, Out, OtherO, Low, High);
    }
    Sum += O + OtherO + Lines;
  }
  return Sum;
}

template <std::size_t (*Loop)(const unsigned char*, std::size_t, char*, const unsigned char*)>
void BlockFloor(benchmark::State& State) {
  const std::string& Text = Corpus();
  const auto* In = reinterpret_cast<const unsigned char*>(Text.data());
  // The alphabet's two leads (D0, D1) in 1251, by the lead's last bit and
  // the continuation's six.
  unsigned char Table[128];
  for (unsigned Index = 0; Index < 128; ++Index)
    Table[Index] = static_cast<unsigned char>(
        Windows1251().Entry(static_cast<char16_t>(0x400 + Index)) & 0xFF);
  std::vector<char> Out(2 * Text.size() + 128);
  for (auto _ : State) {
    benchmark::DoNotOptimize(Loop(In, Text.size(), Out.data(), Table));
    benchmark::ClobberMemory();
  }
  SetCorpusBytes(State);
}

const bool FloorRegistered = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw")) {
    benchmark::RegisterBenchmark("BM_BlockFloor/avx512", BlockFloor<FloorLoop<false>>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BlockFloor/avx512_breaks", BlockFloor<FloorLoop<true>>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BlockFloor/avx512_breaks_slots",
                                 BlockFloor<FloorLoop<true, true>>)
        ->Unit(benchmark::kMillisecond);
    // The same blocks by halves: one after the other, and side by side.
    benchmark::RegisterBenchmark("BM_BlockFloor/avx512_halves",
                                 BlockFloor<SideBySideFloorLoop<false>>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BlockFloor/avx512_halves_side_by_side",
                                 BlockFloor<SideBySideFloorLoop<true>>)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

#endif

// One whole file through the recoder: the test pass, cutting, conversion,
// the line buffer and its writes, with no file system cost.
void BM_FileRecoder(benchmark::State& State) {
  TMemoryFileSystem FileSystem;
  FileSystem.DiscardWrites = true;
  FileSystem.AddFile("/corpus.txt", Corpus());
  TRunState RunState;
  TLineBuffer Memo1;
  for (auto _ : State) {
    // A recoder of its own each time: one recoder recodes a file only once.
    TFileRecoder Recoder(FileSystem, Windows1251(), RunState, Memo1, nullptr);
    FileSystem.Remove("/corpus.txt.bak");
    Recoder.UTF8ToAnsii("/corpus.txt");
  }
  if (RunState.FilesRecoded != RunState.FilesSeen)
    State.SkipWithError("the corpus was not recoded");
  State.counters["written_per_read"] =
      static_cast<double>(FileSystem.BytesWritten) /
      static_cast<double>(Corpus().size() * static_cast<std::size_t>(State.iterations()));
  SetCorpusBytes(State);
}
BENCHMARK(BM_FileRecoder)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace trovask

BENCHMARK_MAIN();
