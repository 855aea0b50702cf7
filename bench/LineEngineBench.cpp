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
