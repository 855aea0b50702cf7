// What a backup is to its file's current text, for texts held in memory
// and for texts compared as they are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "recoding/BackupCheck.h"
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

TEST(CheckBackup, TellsSameBytesRecodingOtherTextAndOtherOwner) {
  struct TCase {
    const char* Name;
    std::string_view Backup;
    std::string_view File;
    const char* BackupOwner;
    std::vector<int> CodePages;
    TBackupKind Held;      // what a text held in memory gives
    TBackupKind Streamed;  // what a text too large to hold gives
  };
  using K = TBackupKind;
  const TCase Cases[] = {
      {"SameBytes", Cyrillic, Cyrillic, "", {1251}, K::SameBytes, K::SameBytes},
      {"RecodedOnce", Cyrillic, In1251, "", {1251}, K::RecodingOf, K::RecodingOf},
      // "Ні" in 1251 passes the UTF-8 test again and becomes "?".
      {"RecodedTwice", "Ні\n", "?\r\n", "", {1251}, K::RecodingOf, K::OtherText},
      {"OtherText", "last week\n", In1251, "", {1251}, K::OtherText, K::OtherText},
      {"FileLongerThanTheRecoding",
       Cyrillic,
       std::string_view("\xCF\xF0\xE8\xE2\xE5\xF2\r\nx"),
       "",
       {1251},
       K::OtherText,
       K::OtherText},
      {"FileShorterThanTheRecoding",
       Cyrillic,
       In1251.substr(0, 3),
       "",
       {1251},
       K::OtherText,
       K::OtherText},
      {"SameBytesOfAnotherOwner",
       Cyrillic,
       Cyrillic,
       "attacker",
       {1251},
       K::OtherOwner,
       K::OtherOwner},
      {"AnotherCodePageNotTried", Cyrillic, In866, "", {1251}, K::OtherText, K::OtherText},
      {"AnotherCodePageTried", Cyrillic, In866, "", {1251, 866}, K::RecodingOf, K::RecodingOf},
      // UTF-16 text is recoded whole, as a run does it.
      {"Utf16RecodedOnce", Utf16, In1251, "", {1251}, K::RecodingOf, K::RecodingOf},
      {"Utf16InvalidIsItsOwnText", Utf16Invalid, In1251, "", {1251}, K::OtherText, K::OtherText},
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
      EXPECT_EQ(CheckBackup(Backup, File, Pages, Limit), Limit == 0 ? Case.Streamed : Case.Held);
    }
  }
}

}  // namespace
}  // namespace trovask
