// The UTF-8 test and the conversion of one line, against the model of the
// lenient test and of Windows-1251; a double-byte code page checks that a
// conversion never needs more room than the line it comes from.
#include <memory>

#include "fuzz/FuzzModel.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/Utf8Decode.h"

namespace {

using namespace trovask;
using namespace trovask::fuzz;

const TCodePage* Page1251 = nullptr;
const TCodePage* Page932 = nullptr;

// RecodeLine into a buffer of exactly the room it may use, so that a byte
// written past it is caught.
std::string Recode(std::string_view Line, const TCodePage& CodePage, std::size_t& Substituted) {
  std::unique_ptr<char[]> Out(new char[Line.size()]);
  std::size_t Length = RecodeLine(Line, CodePage, Out.get(), Substituted);
  Expect(Length <= Line.size(), "a conversion longer than its line");
  return std::string(Out.get(), Length);
}

void Check1251(const std::u16string& Units, const std::string& Ansi, std::size_t Substituted) {
  Expect(Ansi.size() == Units.size(), "Windows-1251 gave other than one byte per character");
  std::size_t Lacking = 0;
  for (std::size_t I = 0; I < Units.size(); ++I) {
    const int Byte = static_cast<unsigned char>(Ansi[I]);
    const int Own = Model1251Byte(Units[I]);
    const bool Marked = (Page1251->Entry(Units[I]) & TCodePage::SubstitutedBit) != 0;
    if (Own >= 0) {
      Expect(Byte == Own && !Marked, "a character of Windows-1251 was not given its own byte");
    } else {
      Expect(Marked || Byte == 0x98, "a character Windows-1251 lacks was not marked substituted");
      Expect(Byte < 0x80 || Windows1251High[Byte - 0x80] != Units[I], "the model is inconsistent");
      Lacking += Marked;
    }
  }
  Expect(Lacking == Substituted, "the count of substituted characters is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Page1251 = LoadCodePage(1251).release();
  Page932 = LoadCodePage(932).release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::string_view Line(reinterpret_cast<const char*>(Data), Size);
  const std::optional<std::u16string> Model = ModelDecode(Line);
  const bool Converts = Model.has_value() && !Model->empty();

  const std::u16string Decoded = DecodeUtf8Line(Line);
  Expect(Decoded == (Converts ? *Model : std::u16string()),
         "DecodeUtf8Line differs from the model");
  Expect(IsConvertibleLine(Line) == Converts, "IsConvertibleLine differs from the model");

  std::size_t Substituted = 0;
  const std::string Ansi = Recode(Line, *Page1251, Substituted);
  Expect(Ansi.empty() == !Converts,
         "RecodeLine converted a line the test rejects, or not one it takes");
  if (Converts) {
    // A decomposed letter is converted composed.
    const std::u16string Composed = Page1251->Compose(Decoded);
    Expect(Ansi == WideToAnsi(Composed, *Page1251), "RecodeLine differs from WideToAnsi");
    Check1251(Composed, Ansi, Substituted);
  }

  std::size_t Ignored = 0;
  const std::string Double = Recode(Line, *Page932, Ignored);
  Expect(Double.empty() == !Converts, "a double-byte conversion came out empty");
  if (Converts) {
    // A composed text longer than its line in bytes is left decomposed.
    const std::string Composed = WideToAnsi(Page932->Compose(Decoded), *Page932);
    const std::string Expected =
        Composed.size() <= Line.size() ? Composed : WideToAnsi(Decoded, *Page932);
    Expect(Double == Expected, "RecodeLine differs from WideToAnsi (932)");
  }
  return 0;
}
