// The Linux build's code-page tables (written by trovask_code_page_dump)
// against WideCharToMultiByte: how many of the 65,536 UTF-16 code units
// give the same bytes on both builds, and which do not.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trovask {
namespace {

// Converts one code unit with flags 0, so the system may answer with a best-fit or default
// character. A failed call gives an empty string.
std::string SystemBytes(int CodePage, char16_t Unit) {
  const wchar_t Wide = static_cast<wchar_t>(Unit);
  char Bytes[8] = {};
  const int Length = ::WideCharToMultiByte(static_cast<UINT>(CodePage), 0, &Wide, 1, Bytes,
                                           sizeof Bytes, nullptr, nullptr);
  // The input length of 1 leaves out a terminator, so Length counts only converted bytes. Building
  // by length keeps U+0000 as a one-byte string instead of an empty one.
  return std::string(Bytes, static_cast<std::size_t>(Length > 0 ? Length : 0));
}

// True when the system's conversion of Unit comes back as Unit.
bool SystemHas(int CodePage, char16_t Unit, const std::string& Bytes) {
  wchar_t Back[4] = {};
  const int Length = ::MultiByteToWideChar(static_cast<UINT>(CodePage), 0, Bytes.data(),
                                           static_cast<int>(Bytes.size()), Back, 4);
  // A substitute fails here: on 1252, U+0100 becomes "A", which comes back as U+0041. Empty Bytes
  // fail too, since the call returns 0 for a zero length.
  return Length == 1 && Back[0] == static_cast<wchar_t>(Unit);
}

// Number both selects the system code page and names the table file. Name ends up in the test's
// name, so it may hold only letters, digits and underscores.
struct TPage {
  const char* Name;
  int Number;
};

class LinuxTable : public testing::TestWithParam<TPage> {};

TEST_P(LinuxTable, AgreesWithWideCharToMultiByte) {
  const TPage& Page = GetParam();
  const char* Folder = std::getenv("TROVASK_LINUX_TABLES");
  if (Folder == nullptr) GTEST_SKIP() << "TROVASK_LINUX_TABLES names no folder";
  std::ifstream In(std::string(Folder) + "\\" + std::to_string(Page.Number) + ".table",
                   std::ios::binary);
  const std::string Table((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // Each unit has a record of three bytes. A file that did not open reads as empty and stops here,
  // before the loop indexes into Table.
  ASSERT_EQ(Table.size(), 3u * 0x10000);

  int Same = 0;
  std::vector<char16_t> LinuxQuestion, SystemQuestion, Other, Conflicts;
  for (std::uint32_t Code = 0; Code < 0x10000; ++Code) {
    const char16_t Unit = static_cast<char16_t>(Code);
    // A record is a length byte, then the bytes themselves: U+0410 has its length at 3120 and its
    // bytes from 3121. The cast keeps a length above 127 from turning negative.
    const std::string Linux =
        Table.substr(3 * Code + 1, static_cast<unsigned char>(Table[3 * Code]));
    const std::string System = SystemBytes(Page.Number, Unit);
    if (Linux == System) {
      // The order of these branches matters: a real character of the page, "?" itself included,
      // must count as a conflict before either side's "?" is taken for a substitute.
      ++Same;
    } else if (SystemHas(Page.Number, Unit, System)) {
      Conflicts.push_back(Unit);
    } else if (Linux == "?") {
      LinuxQuestion.push_back(Unit);
    } else if (System == "?") {
      SystemQuestion.push_back(Unit);
    } else {
      Other.push_back(Unit);
    }
  }
  // The figures, for the record.
  const auto Show = [](const char* What, const std::vector<char16_t>& Units) {
    std::printf("  %s: %zu", What, Units.size());
    // Lists at most 12 units; the size printed before them is the full count.
    for (std::size_t I = 0; I < Units.size() && I < 12; ++I)
      std::printf(" U+%04X", static_cast<unsigned>(Units[I]));
    std::printf("%s\n", Units.size() > 12 ? " ..." : "");
  };
  std::printf("%d: %d of 65536 code units give the same bytes\n", Page.Number, Same);
  Show("\"?\" on Linux, a substitute on Windows", LinuxQuestion);
  Show("a substitute on Linux, \"?\" on Windows", SystemQuestion);
  Show("two different substitutes", Other);
  Show("a character of the page, converted otherwise on Linux", Conflicts);

  // The Linux build's single-byte tables are the system's own, best fit
  // included: every unit of the BMP gives the same bytes.
  EXPECT_EQ(Same, 0x10000);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LinuxTable,
    testing::Values(TPage{"Cp1250", 1250}, TPage{"Cp1251", 1251}, TPage{"Cp1252", 1252},
                    TPage{"Cp1253", 1253}, TPage{"Cp1254", 1254}, TPage{"Cp1255", 1255},
                    TPage{"Cp1256", 1256}, TPage{"Cp1257", 1257}, TPage{"Cp1258", 1258},
                    TPage{"Cp874", 874}, TPage{"Cp866", 866}, TPage{"Koi8R", 20866},
                    TPage{"Koi8U", 21866}, TPage{"Iso8859_5", 28595}, TPage{"MacCyrillic", 10007}),
    [](const testing::TestParamInfo<TPage>& Info) { return Info.param.Name; });

}  // namespace
}  // namespace trovask
