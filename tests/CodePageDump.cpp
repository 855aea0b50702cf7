// trovask_code_page_dump FOLDER PAGE...: writes the table this build makes of
// each code page to FOLDER/PAGE.table, for the Windows build to compare with
// its system's converter. Three bytes per UTF-16 code unit from 0 to FFFF:
// the length of the unit's conversion, then its one or two bytes (0 pads).
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Platform.h"
#include "recoding/CodePage.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER PAGE...\n", argv[0]);
    return 2;
  }
  try {
    for (int Arg = 2; Arg < argc; ++Arg) {
      const int Number = std::stoi(argv[Arg]);
      const std::unique_ptr<trovask::TCodePage> Page = trovask::LoadCodePage(Number);
      std::string Table;
      Table.reserve(3 * 0x10000);
      for (std::uint32_t Unit = 0; Unit < 0x10000; ++Unit) {
        const char16_t Wide = static_cast<char16_t>(Unit);
        std::string Bytes = trovask::WideToAnsi(std::u16string_view(&Wide, 1), *Page);
        Table.push_back(static_cast<char>(Bytes.size()));
        Bytes.resize(2, '\0');
        Table += Bytes;
      }
      std::ofstream Out(std::string(argv[1]) + "/" + argv[Arg] + ".table", std::ios::binary);
      Out << Table;
      if (!Out.flush())
        throw std::runtime_error(std::string("cannot write the table of ") + argv[Arg]);
    }
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], Error.what());
    return 1;
  }
  return 0;
}
