/*
 * Builds the message texts of the I/O exceptions as they are constructed, so what() is complete
 * when one is caught and the number travels beside it. TIoError looks its text up by code,
 * TCreateFileError tidies the system's words first, and ErrorBoxText finishes a message for
 * display.
 */
#include "io/IoErrors.h"

#include "io/TextPath.h"

namespace trovask {

std::string IoErrorMessage(int Code) {
  switch (Code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(Code);
  }
}

TIoError::TIoError(int Code) : std::runtime_error(IoErrorMessage(Code)), Code_(Code) {}

// Passes its own message, as the table has no entry for 32 and would give "I/O error 32".
TFolderBusyError::TFolderBusyError(const std::string& Folder)
    : TIoError(32, "Другой запуск или восстановление работает в папке «" + Folder + "»") {}

std::string CleanSystemText(std::string_view Text) {
  // The system has no usable text when it would not fit its buffer of 256
  // characters; characters, not bytes, as the text is UTF-8 here.
  if (PathLength(Text) > 255) return {};
  // Where char is signed, the bytes of non-ASCII letters are negative; without the cast they would
  // be cut as if they were spaces.
  while (!Text.empty() && (static_cast<unsigned char>(Text.back()) <= 32 || Text.back() == '.')) {
    Text.remove_suffix(1);
  }
  return std::string(Text);
}

TCreateFileError::TCreateFileError(const std::string& FullPath, std::string_view SystemText,
                                   int SystemCode)
    : std::runtime_error("Cannot create file \"" + FullPath + "\". " + CleanSystemText(SystemText)),
      SystemCode_(SystemCode) {}

TStreamWriteError::TStreamWriteError(int SystemCode)
    : std::runtime_error("Stream write error"), SystemCode_(SystemCode) {}

std::string ErrorBoxText(std::string_view Message) {
  std::string Text(Message);
  // "Disk full" becomes "Disk full."; a message ending in "." or ")" stays as it is.
  if (!Text.empty() && static_cast<unsigned char>(Text.back()) > '.') Text += '.';
  return Text;
}

}  // namespace trovask
