// The console program's streams on Windows: a failed write names its
// stream and the system's reason, as on POSIX.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "io/IoErrors.h"
#include "platform/Console.h"
#include "platform/win32/WinText.h"
#include "tests/win32/WinTempDir.h"

namespace trovask::test {
namespace {

struct TStreamCase {
  const char* Name;
  TStream Stream;
  DWORD Which;
  const char* Words;
};

class StreamFailure : public testing::TestWithParam<TStreamCase> {};

TEST_P(StreamFailure, NamesTheStreamAndTheReason) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "out", "");
  // A handle that may only be read: every write to it is refused.
  HANDLE ReadOnly = ::CreateFileW(win32::ToWide(Dir / "out").c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ReadOnly, INVALID_HANDLE_VALUE);
  const HANDLE Saved = ::GetStdHandle(GetParam().Which);
  ::SetStdHandle(GetParam().Which, ReadOnly);
  std::string Message;
  try {
    WriteText(GetParam().Stream, "text");
  } catch (const std::runtime_error& Error) {
    Message = Error.what();
  }
  ::SetStdHandle(GetParam().Which, Saved);
  ::CloseHandle(ReadOnly);
  EXPECT_EQ(Message, std::string(GetParam().Words) + ": " +
                         CleanSystemText(win32::SystemErrorText(ERROR_ACCESS_DENIED)));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFailure,
    testing::Values(TStreamCase{"Out", TStream::Out, STD_OUTPUT_HANDLE, "стандартный вывод"},
                    TStreamCase{"Err", TStream::Err, STD_ERROR_HANDLE, "стандартный поток ошибок"}),
    [](const testing::TestParamInfo<TStreamCase>& Info) { return Info.param.Name; });

}  // namespace
}  // namespace trovask::test
