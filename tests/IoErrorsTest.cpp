/*
 * Pins the exact wording of error messages, from numeric codes and from system texts, and the
 * final period that the error box adds. Each test compares whole strings, so a changed space or
 * period fails.
 */
#include "io/IoErrors.h"

#include <gtest/gtest.h>

namespace trovask {
namespace {

TEST(IoErrorMessage, UsesTheTableAndTheNumberOtherwise) {
  // The last three codes have no text of their own and fall back to the number.
  const std::pair<int, const char*> Cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {32, "I/O error 32"},
      {206, "I/O error 206"},
      {1117, "I/O error 1117"},
  };
  for (const auto& [Code, Message] : Cases) {
    EXPECT_EQ(IoErrorMessage(Code), Message);
    EXPECT_STREQ(TIoError(Code).what(), Message);
  }
}

TEST(CreateFileError, CleansTheSystemText) {
  EXPECT_STREQ(TCreateFileError("/a/b.txt", "Permission denied").what(),
               "Cannot create file \"/a/b.txt\". Permission denied");
  EXPECT_STREQ(TCreateFileError("C:\\a.txt", "Access is denied.\r\n").what(),
               "Cannot create file \"C:\\a.txt\". Access is denied");
  // Trimming leaves nothing of this text, but the period and space before it remain.
  EXPECT_STREQ(TCreateFileError("x", " .. \t").what(), "Cannot create file \"x\". ");
  // A text of 256 characters is dropped whole, not shortened.
  EXPECT_STREQ(TCreateFileError("x", std::string(256, 'a')).what(), "Cannot create file \"x\". ");
  // The limit counts characters: 200 Cyrillic letters are 400 bytes of UTF-8.
  std::string Russian;
  for (int I = 0; I < 200; ++I) Russian += "д";
  EXPECT_EQ(std::string(TCreateFileError("x", Russian).what()),
            "Cannot create file \"x\". " + Russian);
  EXPECT_STREQ(TStreamWriteError().what(), "Stream write error");
}

TEST(ErrorBoxText, AppendsAPeriodAfterCharactersAboveIt) {
  // The last byte is compared with "." (0x2E) as unsigned: "6" is 0x36 and gets a period, while a
  // comma (0x2C) and a space (0x20) do not.
  const std::pair<const char*, const char*> Cases[] = {
      {"File not found", "File not found."},
      {"I/O error 206", "I/O error 206."},
      {"Ends with a period.", "Ends with a period."},
      {"Ends with a comma,", "Ends with a comma,"},
      {"", ""},
      {"Ошибка", "Ошибка."},  // the last byte of a Cyrillic letter is above "."
      {"Cannot create file \"x\". ", "Cannot create file \"x\". "},
  };
  for (const auto& [Message, Text] : Cases) EXPECT_EQ(ErrorBoxText(Message), Text);
}

}  // namespace
}  // namespace trovask
