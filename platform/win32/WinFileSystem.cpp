// The file system of Windows, through the wide-character API.
#include <windows.h>

#include <atomic>
#include <string>

#include "io/FileSystem.h"
#include "platform/Platform.h"
#include "platform/win32/WinHandle.h"
#include "platform/win32/WinText.h"
#include "io/IoErrors.h"

namespace trovask::win32 {

namespace {

[[noreturn]] void ThrowIo(DWORD Code) { throw TIoError(static_cast<int>(Code)); }

std::string Parent(const std::string& Path) {
  std::size_t Slash = Path.find_last_of("\\/");
  if (Slash == std::string::npos) return ".";
  if (Slash == 2 && Path[1] == ':') return Path.substr(0, 3);  // a drive root keeps its separator
  return Path.substr(0, Slash);
}

std::string Join(const std::string& Folder, const std::string& Name) {
  if (!Folder.empty() && (Folder.back() == '\\' || Folder.back() == '/')) return Folder + Name;
  return Folder + "\\" + Name;
}

// A name for a temporary file that no "*.txt" pattern matches.
std::string TemporaryName(const std::string& Folder) {
  static std::atomic<unsigned> Counter{0};
  unsigned long long Seed =
      ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20) ^
      (static_cast<unsigned long long>(Counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
  Seed ^= Seed >> 29;
  Seed *= 0xBF58476D1CE4E5B9ull;
  Seed ^= Seed >> 32;
  static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string Suffix;
  for (int I = 0; I < 6; ++I) {
    Suffix.push_back(Letters[Seed % 36]);
    Seed /= 36;
  }
  return Join(Folder, ".trovask-" + Suffix + ".tmp");
}

// Creates a new empty file beside Folder's other entries; the error is in GetLastError.
THandle CreateTemporary(const std::string& Folder, std::string& Name) {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    Name = TemporaryName(Folder);
    THandle File(::CreateFileW(WidePath(Name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (File || ::GetLastError() != ERROR_FILE_EXISTS) return File;
  }
  return THandle();
}

DWORD Attributes(const std::string& Path) { return ::GetFileAttributesW(WidePath(Path).c_str()); }

bool IsMissingError(DWORD Code) {
  return Code == ERROR_FILE_NOT_FOUND || Code == ERROR_PATH_NOT_FOUND ||
         Code == ERROR_INVALID_NAME || Code == ERROR_BAD_NETPATH;
}

// What a link to a file leads to: the file, or Other when it leads nowhere.
TEntryKind KindOfFileLink(const std::string& Path) {
  THandle Target(::CreateFileW(WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION Info;
  if (!Target || !::GetFileInformationByHandle(Target.Get(), &Info)) return TEntryKind::Other;
  if (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return TEntryKind::Other;
  return ::GetFileType(Target.Get()) == FILE_TYPE_DISK ? TEntryKind::File : TEntryKind::Other;
}

// The reparse tag of Path itself (not of what it leads to); 0 when unknown.
DWORD ReparseTag(const std::string& Path) {
  THandle Own(::CreateFileW(WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO Info{};
  if (!Own ||
      !::GetFileInformationByHandleEx(Own.Get(), FileAttributeTagInfo, &Info, sizeof Info)) {
    return 0;
  }
  return Info.ReparseTag;
}

// Tag is the reparse tag, or 0 to look it up. Only tags that name another
// item (symbolic links, junctions, mount points) are links; a folder with
// another tag, such as a cloud placeholder, is an ordinary folder.
TEntryKind KindOfAttributes(DWORD Attributes, const std::string& Path, DWORD Tag) {
  bool Link = false;
  if (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (Tag == 0) Tag = ReparseTag(Path);
    Link = Tag == 0 || IsReparseTagNameSurrogate(Tag);
  }
  if (Attributes & FILE_ATTRIBUTE_DIRECTORY)
    return Link ? TEntryKind::FolderLink : TEntryKind::Folder;
  if (Attributes & FILE_ATTRIBUTE_DEVICE) return TEntryKind::Other;
  return Link ? KindOfFileLink(Path) : TEntryKind::File;
}

// The file a link to a file leads to, or Path itself. Asked of every file:
// Wine shows a Unix symbolic link as a plain file, and replacing the link
// there would drop the name of the file it leads to.
std::string ResolvedFile(const std::string& Path) {
  THandle Target(::CreateFileW(WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  if (!Target) return Path;
  std::wstring Buffer(32768, L'\0');
  DWORD Length =
      ::GetFinalPathNameByHandleW(Target.Get(), Buffer.data(), static_cast<DWORD>(Buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (Length == 0 || Length >= Buffer.size()) return Path;
  std::wstring Final(Buffer.data(), Length);
  // "\\?\C:\..." reads as "C:\..." where the plain form takes it.
  if (Final.rfind(L"\\\\?\\", 0) == 0 && Final.rfind(L"\\\\?\\UNC\\", 0) != 0 &&
      Final.size() - 4 < MAX_PATH) {
    Final.erase(0, 4);
  }
  const std::wstring Full = ToWide(FullPathName(Path));
  if (::CompareStringOrdinal(Final.c_str(), static_cast<int>(Final.size()), Full.c_str(),
                             static_cast<int>(Full.size()), TRUE) == CSTR_EQUAL) {
    return Path;
  }
  return ToUtf8(Final);
}

// True unless the file's security plainly refuses this process Rights.
bool MayAccess(const std::string& Path, DWORD Rights) {
  const std::wstring Wide = WidePath(Path);
  const SECURITY_INFORMATION What =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD Needed = 0;
  ::GetFileSecurityW(Wide.c_str(), What, nullptr, 0, &Needed);
  if (Needed == 0) return true;  // nothing to judge by: the replace itself will tell
  std::string Descriptor(Needed, '\0');
  if (!::GetFileSecurityW(Wide.c_str(), What, Descriptor.data(), Needed, &Needed)) return true;
  HANDLE Process = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE | STANDARD_RIGHTS_READ,
                          &Process)) {
    return true;
  }
  HANDLE Token = nullptr;
  const BOOL Duplicated = ::DuplicateToken(Process, SecurityImpersonation, &Token);
  ::CloseHandle(Process);
  if (!Duplicated) return true;
  GENERIC_MAPPING Mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  ::MapGenericMask(&Rights, &Mapping);
  PRIVILEGE_SET Privileges{};
  DWORD PrivilegesSize = sizeof Privileges;
  DWORD Granted = 0;
  BOOL Allowed = TRUE;
  const BOOL Checked = ::AccessCheck(Descriptor.data(), Token, Rights, &Mapping, &Privileges,
                                     &PrivilegesSize, &Granted, &Allowed);
  ::CloseHandle(Token);
  return !Checked || Allowed;
}

class TWinInputFile final : public TInputFile {
 public:
  explicit TWinInputFile(THandle File) : File_(std::move(File)) {}

  std::size_t Read(char* Buffer, std::size_t Size) override {
    DWORD Got = 0;
    const DWORD Want = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
    if (!::ReadFile(File_.Get(), Buffer, Want, &Got, nullptr)) ThrowIo(::GetLastError());
    return Got;
  }

  void Rewind() override {
    LARGE_INTEGER Start{};
    if (!::SetFilePointerEx(File_.Get(), Start, nullptr, FILE_BEGIN)) ThrowIo(::GetLastError());
  }

  void Close() override {
    if (!File_.Close()) ThrowIo(::GetLastError());
  }

 private:
  THandle File_;
};

class TWinReplacement final : public TReplacement {
 public:
  TWinReplacement(THandle File, std::string TempName, std::string Target, DWORD Attributes,
                  std::string ShownName)
      : File_(std::move(File)),
        TempName_(std::move(TempName)),
        Target_(std::move(Target)),
        Attributes_(Attributes),
        ShownName_(std::move(ShownName)) {}

  ~TWinReplacement() override {
    File_.Close();
    if (!Committed_ && !KeepTemporary_) ::DeleteFileW(WidePath(TempName_).c_str());
  }

  void Write(const char* Data, std::size_t Size) override {
    while (Size > 0) {
      const DWORD Chunk = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
      DWORD Put = 0;
      if (!::WriteFile(File_.Get(), Data, Chunk, &Put, nullptr) || Put == 0) {
        throw TStreamWriteError();
      }
      Data += Put;
      Size -= Put;
    }
  }

  void Flush() override {
    if (!::FlushFileBuffers(File_.Get()) || !File_.Close()) throw TStreamWriteError();
  }

  void Commit() override {
    const std::wstring Target = WidePath(Target_);
    const std::wstring Temp = WidePath(TempName_);
    {
      // A file another program holds without sharing writes or deletion
      // cannot be replaced: say so before the replace half starts.
      THandle Probe(::CreateFileW(Target.c_str(), DELETE | FILE_WRITE_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!Probe) throw TCreateFileError(ShownName_, SystemErrorText(::GetLastError()));
    }
    if (::ReplaceFileW(Target.c_str(), Temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr)) {
      Committed_ = true;
      return;
    }
    const DWORD Error = ::GetLastError();
    switch (Error) {
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        // The original may already be gone; the new text must then take its name.
        if (::GetFileAttributesW(Target.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        if (::MoveFileExW(Temp.c_str(), Target.c_str(), MOVEFILE_WRITE_THROUGH)) {
          Committed_ = true;
          return;
        }
        KeepTemporary_ = true;  // it holds the only copy of the text
        break;
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED:
        // File systems that refuse ReplaceFileW still replace by a move.
        ::SetFileAttributesW(Temp.c_str(), Attributes_);
        if (::MoveFileExW(Temp.c_str(), Target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          Committed_ = true;
          return;
        }
        throw TCreateFileError(ShownName_, SystemErrorText(::GetLastError()));
      default:
        break;
    }
    throw TCreateFileError(ShownName_, SystemErrorText(Error));
  }

 private:
  THandle File_;
  std::string TempName_;
  std::string Target_;
  DWORD Attributes_;
  std::string ShownName_;
  bool Committed_ = false;
  bool KeepTemporary_ = false;
};

class TWinFileSystem final : public TFileSystem {
 public:
  char Separator() const override { return '\\'; }

  std::unique_ptr<TInputFile> OpenRead(const std::string& Path) override {
    THandle File(::CreateFileW(WidePath(Path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr));
    if (!File) ThrowIo(::GetLastError());
    // A device behind a file's name could block the run.
    if (::GetFileType(File.Get()) != FILE_TYPE_DISK) ThrowIo(ERROR_ACCESS_DENIED);
    return std::make_unique<TWinInputFile>(std::move(File));
  }

  bool ListFolder(const std::string& Folder, TFolderListing& Listing) override {
    Listing.Entries.clear();
    WIN32_FIND_DATAW Data;
    HANDLE Find = ::FindFirstFileW(WidePath(Join(Folder, "*")).c_str(), &Data);
    if (Find == INVALID_HANDLE_VALUE) return false;
    do {
      const std::wstring_view Name(Data.cFileName);
      if (Name == L"." || Name == L"..") continue;
      std::string Utf8Name = ToUtf8(Name);
      const TEntryKind Kind =
          KindOfAttributes(Data.dwFileAttributes, Join(Folder, Utf8Name), Data.dwReserved0);
      Listing.Entries.push_back(TFolderEntry{std::move(Utf8Name), Kind});
    } while (::FindNextFileW(Find, &Data));
    const DWORD Error = ::GetLastError();
    ::FindClose(Find);
    if (Error != ERROR_NO_MORE_FILES) return false;
    Listing.Id = FolderId(Folder);
    return true;
  }

  TEntryKind KindOf(const std::string& Path) override {
    const DWORD Found = Attributes(Path);
    if (Found == INVALID_FILE_ATTRIBUTES) {
      // Other failures are left for the open to report in its own words.
      return IsMissingError(::GetLastError()) ? TEntryKind::Missing : TEntryKind::File;
    }
    return KindOfAttributes(Found, Path, 0);
  }

  std::unique_ptr<TReplacement> BeginReplace(const std::string& Path) override {
    const std::string Shown = FullPathName(Path);
    // A link to a file stays a link: its target gets the new text.
    const std::string Target = ResolvedFile(Path);
    const DWORD Found = Attributes(Target);
    if (Found == INVALID_FILE_ATTRIBUTES)
      throw TCreateFileError(Shown, SystemErrorText(::GetLastError()));
    // Re-creating such a file is refused by the system, and a replace must not do it either.
    if (Found & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
      throw TCreateFileError(Shown, SystemErrorText(ERROR_ACCESS_DENIED));
    }
    if (!MayAccess(Target, FILE_GENERIC_WRITE)) {
      throw TCreateFileError(Shown, SystemErrorText(ERROR_ACCESS_DENIED));
    }
    std::string TempName;
    THandle Temp = CreateTemporary(Parent(Target), TempName);
    if (!Temp) throw TCreateFileError(Shown, SystemErrorText(::GetLastError()));
    DWORD Kept = Found & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    return std::make_unique<TWinReplacement>(std::move(Temp), std::move(TempName), Target,
                                             Kept != 0 ? Kept : FILE_ATTRIBUTE_NORMAL, Shown);
  }

  void ReplaceWith(const std::string& From, const std::string& To) override {
    const std::string Shown = FullPathName(To);
    // A link to a file stays a link: its target gets the text back.
    const std::string Target = ResolvedFile(To);
    const DWORD Found = Attributes(Target);
    if (Found != INVALID_FILE_ATTRIBUTES &&
        (Found & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
      throw TCreateFileError(Shown, SystemErrorText(ERROR_ACCESS_DENIED));
    }
    if (!::MoveFileExW(WidePath(From).c_str(), WidePath(Target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw TCreateFileError(Shown, SystemErrorText(::GetLastError()));
    }
  }

  bool MakeBackup(const std::string& Path, const std::string& BackupPath) override {
    if (Attributes(BackupPath) != INVALID_FILE_ATTRIBUTES) return false;  // the oldest backup stays
    const std::string Shown = FullPathName(BackupPath);
    // A file with one name can keep its data under the backup name; the new
    // text then replaces the original name only.
    if (LinkCount(Path) == 1) {
      if (::CreateHardLinkW(WidePath(BackupPath).c_str(), WidePath(Path).c_str(), nullptr)) {
        return true;
      }
      if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    }
    return CopyBackup(Path, BackupPath, Shown);
  }

  std::string FullPath(const std::string& Path) override { return FullPathName(Path); }

 private:
  static TFolderId FolderId(const std::string& Folder) {
    THandle Handle(::CreateFileW(WidePath(Folder).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION Info;
    if (Handle && ::GetFileInformationByHandle(Handle.Get(), &Info)) {
      return TFolderId{Info.dwVolumeSerialNumber,
                       (std::uint64_t{Info.nFileIndexHigh} << 32) | Info.nFileIndexLow};
    }
    // Without an identity the folder must still differ from every other.
    static std::atomic<std::uint64_t> Unknown{0};
    return TFolderId{~std::uint64_t{0}, Unknown.fetch_add(1)};
  }

  // The number of names of a regular file; 0 when it cannot be told.
  static DWORD LinkCount(const std::string& Path) {
    THandle File(::CreateFileW(WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION Info;
    if (!File || !::GetFileInformationByHandle(File.Get(), &Info)) return 0;
    if (Info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return Info.nNumberOfLinks;
  }

  static bool CopyBackup(const std::string& Path, const std::string& BackupPath,
                         const std::string& Shown) {
    std::string TempName;
    {
      // Reserves a name; the copy then fills it.
      THandle Reserved = CreateTemporary(Parent(BackupPath), TempName);
      if (!Reserved) throw TCreateFileError(Shown, SystemErrorText(::GetLastError()));
    }
    const std::wstring Temp = WidePath(TempName);
    DWORD Error = ERROR_SUCCESS;
    // CopyFileW brings the attributes and the modification time along.
    if (!::CopyFileW(WidePath(Path).c_str(), Temp.c_str(), FALSE)) {
      Error = ::GetLastError();
    } else {
      THandle Copy(::CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!Copy || !::FlushFileBuffers(Copy.Get()) || !Copy.Close()) Error = ::GetLastError();
    }
    bool Made = false;
    if (Error == ERROR_SUCCESS) {
      // The whole copy takes the backup name, never replacing a file there.
      if (::MoveFileExW(Temp.c_str(), WidePath(BackupPath).c_str(), MOVEFILE_WRITE_THROUGH)) {
        Made = true;
      } else if (::GetLastError() != ERROR_ALREADY_EXISTS &&
                 ::GetLastError() != ERROR_FILE_EXISTS) {
        Error = ::GetLastError();
      }
    }
    if (!Made) {
      ::SetFileAttributesW(Temp.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(Temp.c_str());
    }
    if (Error != ERROR_SUCCESS) throw TCreateFileError(Shown, SystemErrorText(Error));
    return Made;
  }
};

}  // namespace

}  // namespace trovask::win32

namespace trovask {

TFileSystem& SystemFileSystem() {
  static win32::TWinFileSystem FileSystem;
  return FileSystem;
}

}  // namespace trovask
