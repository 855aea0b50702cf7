// Backups: made once, never over an existing entry, never seen half-written.
#include <windows.h>

#include <string>
#include <vector>

#include "io/IoErrors.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

namespace {

[[noreturn]] void ThrowCreate(const std::string& Shown, DWORD Code) {
  throw TCreateFileError(Shown, SystemErrorText(Code), static_cast<int>(Code));
}

// The file at Path itself (the entry Name of the folder held as Folder),
// which must be the file Input reads; Info gets its information. The handle
// stays open for the backup to be made from it. Throws naming the backup.
THandle InputFileAt(const THeldFolder& Folder, const std::wstring& Path, const std::string& Name,
                    const TInputFile& Input, const std::string& Shown,
                    BY_HANDLE_FILE_INFORMATION& Info) {
  // A hard link is made through a handle that may write the attributes
  // (the link count changes); one that may not still serves a copy.
  THandle Own(
      ::CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!Own) Own = OpenOwn(Path);
  DWORD Tag = 0;
  if (!Own || !ReadOwnEntry(Own.Get(), Folder.Volume, Info, Tag))
    ThrowCreate(Shown, ::GetLastError());
  if (KindOfAttributes(Info.dwFileAttributes, Tag) != TEntryKind::File ||
      !(IdOf(Info) == Input.Id()) || !Folder.Holds(Own.Get(), Name)) {
    ThrowCreate(Shown, ERROR_SHARING_VIOLATION);
  }
  return Own;
}

// A copy under a temporary name, flushed, then moved to the backup name
// without replacing anything. False when a backup took the name meanwhile.
// The DACL of the file open at From, with its inheritance flags, given to
// To: CopyFileW leaves a copy with what its folder passes on, which may let
// in users that the file's own list keeps out. Returns ERROR_SUCCESS or the
// error.
DWORD CopyAccessList(HANDLE From, HANDLE To) {
  std::vector<BYTE> Descriptor(512);
  DWORD Needed = 0;
  while (!::GetKernelObjectSecurity(From, DACL_SECURITY_INFORMATION, Descriptor.data(),
                                    static_cast<DWORD>(Descriptor.size()), &Needed)) {
    const DWORD Error = ::GetLastError();
    // A file system without security has no list to carry over.
    if (Error == ERROR_INVALID_FUNCTION || Error == ERROR_NOT_SUPPORTED) return ERROR_SUCCESS;
    if (Error != ERROR_INSUFFICIENT_BUFFER || Needed <= Descriptor.size()) return Error;
    Descriptor.resize(Needed);
  }
  if (!::SetKernelObjectSecurity(To, DACL_SECURITY_INFORMATION, Descriptor.data()))
    return ::GetLastError();
  return ERROR_SUCCESS;
}

bool CopyBackup(const THeldFolder& Held, const std::wstring& Folder, const std::wstring& Source,
                const std::string& Name, const std::wstring& Backup, const TInputFile& Input,
                const std::string& Shown) {
  std::wstring Temp;
  {
    // Reserves a name; the copy then fills it.
    THandle Reserved = CreateTemporary(Folder, Temp);
    if (!Reserved) ThrowCreate(Shown, ::GetLastError());
  }
  DWORD Error = ERROR_SUCCESS;
  // CopyFileW brings the attributes, the alternate streams and the
  // modification time along; the access list is given below.
  if (!::CopyFileW(Source.c_str(), Temp.c_str(), FALSE)) Error = ::GetLastError();
  // The copy is of the file that is read only if that file still has the
  // name; its access list is read through the handle that shows that.
  THandle Own;
  if (Error == ERROR_SUCCESS) {
    Own = THandle(::CreateFileW(
        Source.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Tag = 0;
    if (!Own) {
      Error = ::GetLastError();
    } else if (!ReadOwnEntry(Own.Get(), Held.Volume, Info, Tag) || !(IdOf(Info) == Input.Id()) ||
               !Held.Holds(Own.Get(), Name)) {
      Error = ERROR_SHARING_VIOLATION;
    }
  }
  if (Error == ERROR_SUCCESS) {
    THandle Copy(::CreateFileW(Temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!Copy) {
      Error = ::GetLastError();
    } else if (Error = CopyAccessList(Own.Get(), Copy.Get()); Error == ERROR_SUCCESS) {
      if (!::FlushFileBuffers(Copy.Get()) || !Copy.Close()) Error = ::GetLastError();
    }
  }
  Own.Close();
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
  // The oldest backup stays, whatever it is. Most files have none, and the
  // link below is refused where one is there, so it is looked for first
  // only where the link cannot tell: under Wine each look for a name that
  // is not there reads the whole folder.
  const auto BackupThere = [&Backup] {
    return ::GetFileAttributesW(Backup.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  const std::string Shown = this->Shown(BackupName);
  const std::wstring Source = SystemOf(Name);
  BY_HANDLE_FILE_INFORMATION Info;
  THandle Own;
  try {
    Own = InputFileAt(*Held_, Source, Name, Input, Shown, Info);
  } catch (const TCreateFileError&) {
    if (BackupThere()) return TBackupOutcome::Kept;
    throw;
  }
  // A file with one name can keep its data under the backup name; the new
  // text then replaces the original name only. The link is made to the
  // file just checked, by its handle, so it never lands on what a link
  // that took the name since leads to.
  if (Info.nNumberOfLinks == 1) {
    if (NameHeld(Own.Get(), Handle_, BackupName, true, false)) return TBackupOutcome::Made;
    if (::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS)
      return TBackupOutcome::Kept;
  }
  if (BackupThere()) return TBackupOutcome::Kept;
  return CopyBackup(*Held_, System_, Source, Name, Backup, Input, Shown) ? TBackupOutcome::Made
                                                                         : TBackupOutcome::Kept;
}

}  // namespace trovask::win32
