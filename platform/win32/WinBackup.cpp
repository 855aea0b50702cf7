// Backups: made once, never over an existing entry, never seen half-written.
#include <windows.h>

#include <string>

#include "io/IoErrors.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

namespace {

[[noreturn]] void ThrowCreate(const std::string& Shown, DWORD Code) {
  throw TCreateFileError(Shown, SystemErrorText(Code), static_cast<int>(Code));
}

// The file at Path itself, which must be the file Input reads; Info gets
// its information. Throws naming the backup.
BY_HANDLE_FILE_INFORMATION InputFileAt(const std::wstring& Path, const TInputFile& Input,
                                       const std::string& Shown) {
  THandle Own = OpenOwn(Path);
  BY_HANDLE_FILE_INFORMATION Info;
  DWORD Tag = 0;
  if (!Own || !ReadOwn(Own.Get(), Info, Tag)) ThrowCreate(Shown, ::GetLastError());
  if (KindOfAttributes(Info.dwFileAttributes, Tag) != TEntryKind::File ||
      !(IdOf(Info) == Input.Id())) {
    ThrowCreate(Shown, ERROR_SHARING_VIOLATION);
  }
  return Info;
}

// A copy under a temporary name, flushed, then moved to the backup name
// without replacing anything. False when a backup took the name meanwhile.
bool CopyBackup(const std::wstring& Folder, const std::wstring& Source, const std::wstring& Backup,
                const TInputFile& Input, const std::string& Shown) {
  std::wstring Temp;
  {
    // Reserves a name; the copy then fills it.
    THandle Reserved = CreateTemporary(Folder, Temp);
    if (!Reserved) ThrowCreate(Shown, ::GetLastError());
  }
  DWORD Error = ERROR_SUCCESS;
  // CopyFileW brings the attributes and the modification time along.
  if (!::CopyFileW(Source.c_str(), Temp.c_str(), FALSE)) {
    Error = ::GetLastError();
  } else {
    THandle Copy(::CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!Copy || !::FlushFileBuffers(Copy.Get()) || !Copy.Close()) Error = ::GetLastError();
  }
  // The copy is of the file that is read only if that file still has the name.
  if (Error == ERROR_SUCCESS) {
    THandle Own = OpenOwn(Source);
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Tag = 0;
    if (!Own || !ReadOwn(Own.Get(), Info, Tag) || !(IdOf(Info) == Input.Id()))
      Error = ERROR_SHARING_VIOLATION;
  }
  bool Made = false;
  if (Error == ERROR_SUCCESS) {
    if (::MoveFileExW(Temp.c_str(), Backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
      Made = true;
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) {
      Error = ::GetLastError();
    }
  }
  if (!Made) {
    ::SetFileAttributesW(Temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(Temp.c_str());
  }
  if (Error != ERROR_SUCCESS) ThrowCreate(Shown, Error);
  return Made;
}

}  // namespace

TBackupOutcome TWinFolder::MakeBackup(const std::string& Name, const std::string& BackupName,
                                      const TInputFile& Input) {
  const std::wstring Backup = SystemOf(BackupName);
  // The oldest backup stays, whatever it is.
  if (::GetFileAttributesW(Backup.c_str()) != INVALID_FILE_ATTRIBUTES) return TBackupOutcome::Kept;
  const std::string Shown = this->Shown(BackupName);
  const std::wstring Source = SystemOf(Name);
  const BY_HANDLE_FILE_INFORMATION Info = InputFileAt(Source, Input, Shown);
  // A file with one name can keep its data under the backup name; the new
  // text then replaces the original name only.
  if (Info.nNumberOfLinks == 1) {
    if (::CreateHardLinkW(Backup.c_str(), Source.c_str(), nullptr)) {
      THandle Own = OpenOwn(Backup);
      BY_HANDLE_FILE_INFORMATION Linked;
      DWORD Tag = 0;
      if (Own && ReadOwn(Own.Get(), Linked, Tag) && IdOf(Linked) == Input.Id())
        return TBackupOutcome::Made;
      // Another file took the original's name between the look and the link:
      // the name just made is ours to take back.
      Own.Close();
      ::DeleteFileW(Backup.c_str());
      ThrowCreate(Shown, ERROR_SHARING_VIOLATION);
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS)
      return TBackupOutcome::Kept;
  }
  return CopyBackup(System_, Source, Backup, Input, Shown) ? TBackupOutcome::Made
                                                           : TBackupOutcome::Kept;
}

}  // namespace trovask::win32
