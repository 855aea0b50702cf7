// The failures that end a run, each with the words the user sees.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace trovask {

/// The platform's error number for a path longer than the text reader takes.
inline constexpr int ErrorFilenameTooLong = 206;

/// The text of an I/O error number: the classic table for the numbers it
/// names, "I/O error N" for every other.
std::string IoErrorMessage(int Code);

/// Opening, reading or closing a file failed; Code uses Windows numbering.
class TIoError : public std::runtime_error {
 public:
  explicit TIoError(int Code);
  int Code() const noexcept { return Code_; }

 protected:
  TIoError(int Code, const std::string& Message) : std::runtime_error(Message), Code_(Code) {}

 private:
  int Code_;
};

/// A file (or its backup) could not be created or replaced.
/// Message: Cannot create file "FullPath". SystemText
class TCreateFileError : public std::runtime_error {
 public:
  /// SystemText is the system's words for the error; trailing control
  /// characters, spaces and periods are removed. SystemCode is the
  /// platform's own number (errno, GetLastError), 0 when there is none.
  TCreateFileError(const std::string& FullPath, std::string_view SystemText, int SystemCode = 0);
  int SystemCode() const noexcept { return SystemCode_; }

 private:
  int SystemCode_;
};

/// Writing or flushing the new text failed; SystemCode as for TCreateFileError.
class TStreamWriteError : public std::runtime_error {
 public:
  explicit TStreamWriteError(int SystemCode = 0);
  int SystemCode() const noexcept { return SystemCode_; }

 private:
  int SystemCode_;
};

/// Another run or a restore works in a folder this one needs, and the wait
/// for it ended: says so with the folder's path. Code is I/O error 32, the
/// number a busy folder has always had.
class TFolderBusyError : public TIoError {
 public:
  explicit TFolderBusyError(const std::string& Folder);
};

/// Removes every trailing character of code 32 or below and every trailing
/// period; returns empty for a text of more than 255 characters.
std::string CleanSystemText(std::string_view Text);

/// The text of the error box for an error message: the message, with a
/// period appended when it is not empty and its last byte comes after "."
/// in code order.
std::string ErrorBoxText(std::string_view Message);

}  // namespace trovask
