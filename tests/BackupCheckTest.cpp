// What a backup is to its file's current text, for texts held in memory
// and for texts compared as they are read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "recoding/BackupCheck.h"
#include "recoding/NewText.h"
#include "recoding/ToUtf8.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

constexpr std::string_view Cyrillic = "Привет\n";
constexpr std::string_view In1251 = "\xCF\xF0\xE8\xE2\xE5\xF2\r\n";
constexpr std::string_view In866 = "\x8F\xE0\xA8\xA2\xA5\xE2\r\n";
// "Привет\n" in UTF-16LE with its mark, and with an unpaired surrogate.
constexpr std::string_view Utf16("\xFF\xFE\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x04\x0A\x00",
                                 16);
constexpr std::string_view Utf16Invalid("\xFF\xFE\x1F\x04\x00\xD8\x0A\x00", 8);

// What the check gives for texts held whole, expected of the same texts
// compared as they are read, in small reads.
TBackupKind HeldAndStreamedAgree(const std::string& Backup, const std::string& File,
                                 const TCodePages& Pages) {
  TMemoryInput HeldBackup(Backup, 4093);
  TMemoryInput HeldFile(File, 4093);
  const TBackupKind Held = CheckBackup(HeldBackup, HeldFile, Pages, SIZE_MAX);
  TMemoryInput StreamedBackup(Backup, 4093);
  TMemoryInput StreamedFile(File, 4093);
  EXPECT_EQ(CheckBackup(StreamedBackup, StreamedFile, Pages, 0), Held);
  return Held;
}

TEST(CheckBackup, TellsSameBytesRecodingOtherTextAndOtherOwner) {
  struct TCase {
    const char* Name;
    std::string_view Backup;
    std::string_view File;
    const char* BackupOwner;
    std::vector<int> CodePages;
    TBackupKind Kind;  // held in memory and compared in blocks alike
  };
  using K = TBackupKind;
  const TCase Cases[] = {
      {"SameBytes", Cyrillic, Cyrillic, "", {1251}, K::SameBytes},
      {"RecodedOnce", Cyrillic, In1251, "", {1251}, K::RecodingOf},
      // "Ні" in 1251 passes the UTF-8 test again and becomes "?".
      {"RecodedTwice", "Ні\n", "?\r\n", "", {1251}, K::RecodingOf},
      {"OtherText", "last week\n", In1251, "", {1251}, K::OtherText},
      {"FileLongerThanTheRecoding",
       Cyrillic,
       std::string_view("\xCF\xF0\xE8\xE2\xE5\xF2\r\nx"),
       "",
       {1251},
       K::OtherText},
      {"FileShorterThanTheRecoding", Cyrillic, In1251.substr(0, 3), "", {1251}, K::OtherText},
      {"SameBytesOfAnotherOwner", Cyrillic, Cyrillic, "attacker", {1251}, K::OtherOwner},
      {"AnotherCodePageNotTried", Cyrillic, In866, "", {1251}, K::OtherText},
      {"AnotherCodePageTried", Cyrillic, In866, "", {1251, 866}, K::RecodingOf},
      // UTF-16 text is recoded whole, as a run does it.
      {"Utf16RecodedOnce", Utf16, In1251, "", {1251}, K::RecodingOf},
      {"Utf16InvalidIsItsOwnText", Utf16Invalid, In1251, "", {1251}, K::OtherText},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TCodePages Pages = [&Case](std::size_t I) -> const TCodePage* {
      return I < Case.CodePages.size() ? &test::CodePage(Case.CodePages[I]) : nullptr;
    };
    for (const std::size_t Limit : {BackupHeldLimit, std::size_t{0}}) {
      SCOPED_TRACE(Limit == 0 ? "streamed" : "held");
      TMemoryInput Backup(Case.Backup, 3, {}, UINT64_MAX, Case.BackupOwner);
      TMemoryInput File(Case.File, 3);
      EXPECT_EQ(CheckBackup(Backup, File, Pages, Limit), Case.Kind);
    }
  }
}

// Texts compared in blocks: a character, a CR LF or a difference that falls
// across the edge of a block (the comparison's and the pipe's 64 KiB, the
// reader's 256 KiB) gives what the same texts held in memory give.
TEST(CheckBackup, BlocksGiveWhatHeldTextsGive) {
  const TCodePage& Page = test::CodePage(1251);
  const TCodePages Pages = [&Page](std::size_t I) { return I == 0 ? &Page : nullptr; };
  // Lines of 100 ASCII bytes, then Size bytes in all up to Tail.
  const auto Filler = [](std::size_t Size, std::string_view Tail) {
    std::string Text;
    while (Text.size() + 100 <= Size) Text += std::string(99, 'a') + "\n";
    Text += std::string(Size - Text.size(), 'b');
    return Text += Tail;
  };
  const auto Recoded = [&Page](const std::string& Text, TLineEnds Ends = TLineEnds::CrLf) {
    TMemoryInput Input(Text);
    return NewTextOf(Input, Page, nullptr, Ends);
  };
  const auto Check = [&Pages](const std::string& Backup, const std::string& File) {
    return HeldAndStreamedAgree(Backup, File, Pages);
  };
  using K = TBackupKind;
  for (const std::size_t Edge : {std::size_t{64 * 1024}, std::size_t{256 * 1024}}) {
    for (const std::size_t At : {Edge - 2, Edge - 1, Edge}) {
      SCOPED_TRACE(At);
      // A two-byte character and a CR LF across the edge, in the backup.
      const std::string Backup = Filler(At - 1, "\xD0\x96\r\nПривет\n");
      const std::string Once = Recoded(Backup);
      EXPECT_EQ(Check(Backup, Once), K::RecodingOf);
      EXPECT_EQ(Check(Backup, Recoded(Backup, TLineEnds::Keep)), K::RecodingOf);
      // The same edges in the file: the recoding differs in one byte there,
      // or has one byte more or less at its end.
      std::string Changed = Once;
      Changed[At] ^= 1;
      EXPECT_EQ(Check(Backup, Changed), K::OtherText);
      EXPECT_EQ(Check(Backup, Once + "x"), K::OtherText);
      EXPECT_EQ(Check(Backup, Once.substr(0, Once.size() - 1)), K::OtherText);
      EXPECT_EQ(Check(Backup, Backup), K::SameBytes);
      // A way back that decodes no line is no work, with a mark or without.
      EXPECT_EQ(Check(Backup, "\xEF\xBB\xBF" + Backup), K::OtherText);
      // "Ні" in 1251 passes the UTF-8 test again: the second round, read
      // through a recoding on a thread of its own.
      const std::string Twice = Filler(At, "Ні\n");
      EXPECT_EQ(Check(Twice, Recoded(Recoded(Twice))), K::RecodingOf);
      // A first round whose text starts with a mark ("п»ї" in 1251) or
      // looks like UTF-16 ("яю"): the second round reads it anew.
      for (const std::string_view Start : {"п»їx\n", "яю\n"}) {
        const std::string Marked = std::string(Start) + Filler(At, "");
        EXPECT_EQ(Check(Marked, Recoded(Recoded(Marked))), K::RecodingOf);
      }
      // The way back to UTF-8, with the mark.
      const std::string Back = Filler(At, "\xCF\xF0\xE8\r\n");
      TMemoryInput BackInput(Back);
      const std::string Utf8 = ToUtf8TextOf(BackInput, Page);
      EXPECT_EQ(Check(Back, Utf8), K::RecodingOf);
      EXPECT_EQ(Check(Back, "\xEF\xBB\xBF" + Utf8), K::RecodingOf);
      EXPECT_EQ(Check(Back, "\xEF\xBB\xBF" + Utf8 + "x"), K::OtherText);
    }
  }
}

// A line longer than a piece is read twice at every stage of a chain: past
// a budget the rounds are read whole instead, and end, as held texts' do,
// at a round that the next one gives again.
TEST(CheckBackup, RoundsOfALongLineEndWhereHeldTextsEnd) {
  const TCodePage& Page = test::CodePage(1251);
  const TCodePages Pages = [&Page](std::size_t I) { return I == 0 ? &Page : nullptr; };
  std::string Backup;
  while (Backup.size() < 12 * LinePieceSize) Backup += "Ні";
  Backup += "\n";
  const auto Recoded = [&Page](const std::string& Text) {
    TMemoryInput Input(Text);
    return NewTextOf(Input, Page);
  };
  // "Ні" in 1251 passes the UTF-8 test; the second round gives "?" alone.
  const std::string Twice = Recoded(Recoded(Backup));
  std::string Changed = Twice;
  Changed[Changed.size() - 3] = 'x';
  for (const auto& [File, Kind] :
       {std::pair{Twice, TBackupKind::RecodingOf}, std::pair{Changed, TBackupKind::OtherText}}) {
    for (const std::size_t Limit : {SIZE_MAX, std::size_t{0}}) {
      TMemoryInput BackupInput(Backup);
      TMemoryInput FileInput(File);
      EXPECT_EQ(CheckBackup(BackupInput, FileInput, Pages, Limit), Kind);
    }
  }
}

// A restore tries every code page, and shares what some of them give
// alike: the texts compared in blocks give what the same texts held in
// memory give, each of them tried as a plain restore tries them.
TEST(CheckBackup, EveryCodePageGivesWhatHeldTextsGive) {
  std::vector<const TCodePage*> All;
  for (const int Number : KnownCodePages()) All.push_back(&test::CodePage(Number));
  const TCodePages Pages = [&All](std::size_t I) { return I < All.size() ? All[I] : nullptr; };
  // Short ASCII lines, with Middle after the first Before lines.
  const auto Lines = [](std::size_t Before, std::string_view Middle, std::size_t After) {
    std::string Text;
    for (std::size_t I = 0; I < Before + After; ++I) {
      if (I == Before) Text += Middle;
      Text += "line " + std::to_string(I) + "\n";
    }
    if (After == 0) Text += Middle;
    return Text;
  };
  const std::string Broken = "broken \xFF char\n";
  const std::vector<std::pair<const char*, std::string>> Backups = {
      {"Empty", ""},
      {"Ascii", Lines(60, "", 0)},
      {"AsciiNoFinalBreak", Lines(60, "", 0) + "last"},
      {"AsciiCrLf", "a\r\nb\r\n"},
      {"BrokenEarly", Lines(1, Broken, 60)},
      {"BrokenLate", Lines(60, Broken, 1)},
      {"BrokenLastLine", Lines(60, "broken \xFF", 0)},
      {"BrokenPastABlock", Lines(30000, Broken, 3)},
      {"BrokenAfterAMark", "\xEF\xBB\xBF" + Lines(20, Broken, 2)},
      {"BrokenLineStartingAsAMark", Lines(20, "\xEF\xBB\xBF\xFF\n", 2)},
      {"BrokenAndCyrillic", Lines(20, Broken, 2) + "Привет\n"},
      {"Cyrillic", Lines(20, "Привет\n", 2)},
      {"ZeroByte", Lines(20, std::string("a\0b\n", 4), 2)},
      {"EndOfTextMark", Lines(20, Broken + "\x1A\xFF\xFE", 0)},
      {"In1251", Lines(20, "\xCF\xF0\xE8\r\n", 2)},
      // The first line to convert far enough in that the pages' recodings
      // are compared from there on: past a block, after a line that ends
      // in CR (its LF recoding changes again), and one that 1252 gives as
      // a mark's bytes, which in a text's middle are text.
      {"CyrillicPastABlock", Lines(30000, "Привет\n", 3)},
      {"CyrillicAfterACr", Lines(600, "a\r\r\nПривет\n", 600)},
      {"MarkOf1252InTheMiddle", Lines(600, "\xC3\xAF\xC2\xBB\xC2\xBFx\n", 600)},
  };
  using K = TBackupKind;
  // Expected, where given, is what both must give.
  const auto Check = [&Pages](const std::string& Backup, const std::string& File,
                              std::optional<K> Expected = std::nullopt) {
    const K Held = HeldAndStreamedAgree(Backup, File, Pages);
    if (Expected) {
      EXPECT_EQ(Held, *Expected);
    }
  };
  for (const auto& [Name, Backup] : Backups) {
    SCOPED_TRACE(Name);
    Check(Backup, Backup, K::SameBytes);
    // Someone else's backup: one byte more or less, or one broken
    // character early, late or in the last line of the file.
    Check(Backup, Backup + "x");
    if (!Backup.empty()) Check(Backup, Backup.substr(0, Backup.size() - 1));
    for (const std::size_t At : {std::size_t{3}, Backup.size() / 2, Backup.size() - 2}) {
      if (At >= Backup.size()) continue;
      std::string Changed = Backup;
      Changed[At] = '\xFE';
      Check(Backup, Changed);
    }
    // 1251, 866, 932, 1258; past a block, 1251 alone.
    std::vector<const TCodePage*> Made = {All[7], All[0], All[2], All[14]};
    if (Backup.size() > TTextReader::DefaultBlockSize) Made.resize(1);
    if (std::string_view(Name) == "MarkOf1252InTheMiddle") Made = {&test::CodePage(1252)};
    for (const TCodePage* Page : Made) {
      SCOPED_TRACE(Page->Number());
      for (const TLineEnds Ends : {TLineEnds::CrLf, TLineEnds::Lf, TLineEnds::Keep}) {
        // This program's own work, once and twice, and the way back, with
        // and without the mark; under 1251 also each changed in its last
        // byte or lengthened, and the way back changed at its start.
        TMemoryInput Input(Backup);
        const std::string Once = NewTextOf(Input, *Page, nullptr, Ends);
        TMemoryInput OnceInput(Once);
        const std::string Twice = NewTextOf(OnceInput, *Page, nullptr, Ends);
        Check(Backup, Once, Once == Backup ? K::SameBytes : K::RecodingOf);
        Check(Backup, Twice, Twice == Backup ? K::SameBytes : K::RecodingOf);
        TMemoryInput BackInput(Backup);
        const std::string Back = ToUtf8TextOf(BackInput, *Page, Ends);
        const bool Decodes = Page->CanDecode() && Back != Backup;
        Check(Backup, Back, Decodes ? std::optional(K::RecodingOf) : std::nullopt);
        Check(Backup, "\xEF\xBB\xBF" + Back, Decodes ? std::optional(K::RecodingOf) : std::nullopt);
        if (Page != All[7]) continue;
        Check(Backup, Once + "\n");
        if (!Once.empty()) {
          std::string Changed = Once;
          Changed.back() ^= 1;
          Check(Backup, Changed);
        }
        Check(Backup, Back + "x");
        if (Back.size() > 1) {
          std::string Changed = Back;
          Changed[1] ^= 1;
          Check(Backup, Changed);
          Check(Backup, "\xEF\xBB\xBF" + Changed);
        }
      }
    }
  }
}

}  // namespace
}  // namespace trovask
