// The restore's side: a backup put back in one step, and a folder kept
// free of runs while a restore works in it.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <cstdio>
#include <string>

#include "io/IoErrors.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

namespace {

[[noreturn]] void ThrowCreate(const std::string& Shown, DWORD Code) {
  throw TCreateFileError(Shown, SystemErrorText(Code), static_cast<int>(Code));
}

// A run and a restore tell each other where they work by named events, one
// name per folder identity, seen by every session: each first shows its own
// mark and then looks for the other's, so of two that start together at
// least one sees the other. A run's mark is shared by all runs in the
// folder (an event lives while any handle holds it); a restore's is its own.
std::wstring MarkName(const char* Kind, const TFileId& Id) {
  char Name[96];
  std::snprintf(Name, sizeof Name, "Global\\trovask-%s-%016llx-%016llx", Kind,
                static_cast<unsigned long long>(Id.Volume),
                static_cast<unsigned long long>(Id.Index));
  return ToWide(Name);
}

// Creates or joins the mark; empty with GetLastError set on failure.
THandle ShowMark(const std::wstring& Name) {
  // Anyone may hold a mark (to wait on it, nothing more), whoever made it.
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1,
                                                         &Descriptor, nullptr);
  SECURITY_ATTRIBUTES Security{sizeof Security, Descriptor, FALSE};
  HANDLE Mark = ::CreateEventExW(Descriptor != nullptr ? &Security : nullptr, Name.c_str(),
                                 CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
  const DWORD Error = ::GetLastError();
  if (Descriptor != nullptr) ::LocalFree(Descriptor);
  ::SetLastError(Error);
  return THandle(Mark != nullptr ? Mark : INVALID_HANDLE_VALUE);
}

// True when someone shows the mark (a name taken by an object we may not
// open counts as shown: it keeps us out, never lets us in).
bool MarkShown(const std::wstring& Name) {
  HANDLE Mark = ::OpenEventW(SYNCHRONIZE, FALSE, Name.c_str());
  if (Mark != nullptr) {
    ::CloseHandle(Mark);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

THandle MarkFolderInUse(const TFileId& Id, const std::string& Shown) {
  THandle Mark = ShowMark(MarkName("run", Id));
  if (!Mark) ThrowIo(::GetLastError());
  if (MarkShown(MarkName("restore", Id))) throw TFolderBusyError(Shown);
  return Mark;
}

void TWinFolder::LockForRestore(const std::function<void()>& GiveWay) {
  // Nothing is waited for here: a folder a run works in is refused at once.
  (void)GiveWay;
  const TLockGuard Guard(Held_->MarksLock);
  if (Held_->Restoring) return;
  const std::wstring Restore = MarkName("restore", Id_);
  THandle Mark = ShowMark(Restore);
  if (!Mark) ThrowIo(::GetLastError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS) throw TFolderBusyError(FullPath_);
  // This folder's own mark says nothing about runs; any other does. (So a
  // process that restores holds no second folder object for this folder.)
  Held_->InUse.Close();
  if (MarkShown(MarkName("run", Id_))) throw TFolderBusyError(FullPath_);
  Held_->Restoring = std::move(Mark);
}

void TWinFolder::ReplaceWith(const std::string& From, const std::string& To,
                             const TCheckedFiles& Checked) {
  const std::string File = Shown(To);
  // The backup itself is held and renamed by its handle: only a regular
  // file of this folder is put back, never a link or what one leads to.
  THandle Backup(::CreateFileW(SystemOf(From).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  {
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Tag = 0;
    if (!Backup || !ReadOwnEntry(Backup.Get(), Held_->Volume, Info, Tag))
      ThrowCreate(File, ::GetLastError());
    if (KindOfOwn(Backup.Get(), Info, Tag, From) != TEntryKind::File)
      ThrowCreate(File, ERROR_ACCESS_DENIED);
    // Only the backup that was checked is put back.
    if (Checked.Backup && !(IdOf(Info) == *Checked.Backup))
      ThrowCreate(File, ERROR_SHARING_VIOLATION);
  }
  // A file at To that may not be written is left as it is, and so is a
  // link: this build follows no link to a file.
  {
    // Where its version is compared, the file is held so that no writer
    // may open it meanwhile, and one that holds it open keeps it as it is:
    // what it writes would be lost. The rename cannot wait for this handle
    // (the system replaces no file that is open), so a writer that opens
    // the file between its close and the rename is not seen.
    THandle Own = Checked.FileVersion
                      ? THandle(::CreateFileW(
                            SystemOf(To).c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr))
                      : OpenOwn(SystemOf(To));
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Tag = 0;
    TFileVersion Version;
    if (Own) {
      if (!ReadOwnEntry(Own.Get(), Held_->Volume, Info, Tag, &Version))
        ThrowCreate(File, ::GetLastError());
      if (KindOfOwn(Own.Get(), Info, Tag, To) != TEntryKind::File ||
          (Info.dwFileAttributes &
           (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
        ThrowCreate(File, ERROR_ACCESS_DENIED);
      }
      // Only the file that was checked is replaced.
      if (Checked.File && !(IdOf(Info) == *Checked.File))
        ThrowCreate(File, ERROR_SHARING_VIOLATION);
      // Nor is a file written since its text was checked.
      if (Checked.FileVersion && !(Version == *Checked.FileVersion))
        ThrowCreate(File, ERROR_SHARING_VIOLATION);
    } else if (!IsMissingError(::GetLastError())) {
      ThrowCreate(File, ::GetLastError());
    }
  }
  // A name that took To's place since is replaced as a name: nothing it
  // may lead to is touched.
  if (!NameHeld(Backup.Get(), Handle_, To, false, true)) ThrowCreate(File, ::GetLastError());
}

}  // namespace trovask::win32
