// What every part of the Windows seam needs to know about an entry: its
// identity, its kind, whether it may be written, and temporary names.
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "io/IoErrors.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

void ThrowIo(DWORD Code) { throw TIoError(static_cast<int>(Code)); }

std::string Join(const std::string& Folder, const std::string& Name) {
  if (!Folder.empty() && (Folder.back() == '\\' || Folder.back() == '/' || Folder.back() == ':'))
    return Folder + Name;
  return Folder + "\\" + Name;
}

std::wstring JoinWide(const std::wstring& Folder, const std::string& Name) {
  if (!Folder.empty() && Folder.back() == L'\\') return Folder + ToWide(Name);
  return Folder + L"\\" + ToWide(Name);
}

TFileId IdOf(const BY_HANDLE_FILE_INFORMATION& Info) noexcept {
  return TFileId{Info.dwVolumeSerialNumber,
                 (std::uint64_t{Info.nFileIndexHigh} << 32) | Info.nFileIndexLow};
}

bool IsMissingError(DWORD Code) noexcept {
  switch (Code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:  // not a folder
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:  // a drive without its disk
      return true;
    default:
      return false;
  }
}

bool IsLinkTag(DWORD Tag) noexcept { return IsReparseTagNameSurrogate(Tag); }

THandle OpenOwn(const std::wstring& Path) {
  return THandle(::CreateFileW(
      Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

namespace {

// The reparse tag of an entry opened as itself whose attributes are Attributes.
DWORD TagOf(HANDLE Own, DWORD Attributes) {
  if (!(Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  FILE_ATTRIBUTE_TAG_INFO TagInfo{};
  // A tag that cannot be read is taken for a link: never followed.
  return ::GetFileInformationByHandleEx(Own, FileAttributeTagInfo, &TagInfo, sizeof TagInfo)
             ? TagInfo.ReparseTag
             : IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

namespace {

// Under Wine a FIFO or a device named like a file opens, but its questions
// fail with ERROR_INVALID_PARAMETER: it is told apart by the kind of its
// handle and shown as the device it is, never taken for a file to read.
// False, with the error kept, for anything else.
bool AsDevice(HANDLE Entry, DWORD Volume, BY_HANDLE_FILE_INFORMATION& Info) {
  const DWORD Error = ::GetLastError();
  ::SetLastError(NO_ERROR);
  const DWORD Type = ::GetFileType(Entry);
  if (Type == FILE_TYPE_DISK || (Type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)) {
    ::SetLastError(Error);
    return false;
  }
  Info = BY_HANDLE_FILE_INFORMATION{};
  Info.dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
  Info.dwVolumeSerialNumber = Volume;
  return true;
}

}  // namespace

TEntryKind KindOfUnopened(DWORD Code) noexcept {
  if (IsMissingError(Code)) return TEntryKind::Missing;
  // ERROR_NO_SUCH_DEVICE, which the headers lack: what Wine gives for a
  // socket, no file at all.
  constexpr DWORD NoSuchDevice = 433;
  if (Code == NoSuchDevice) return TEntryKind::Other;
  return TEntryKind::File;
}

bool ReadOwn(HANDLE Own, BY_HANDLE_FILE_INFORMATION& Info, DWORD& Tag) {
  if (!::GetFileInformationByHandle(Own, &Info)) {
    Tag = 0;
    return AsDevice(Own, 0, Info);
  }
  Tag = TagOf(Own, Info.dwFileAttributes);
  return true;
}

bool ReadEntryInfo(HANDLE Entry, DWORD Volume, BY_HANDLE_FILE_INFORMATION& Info,
                   TFileVersion* Version) {
  // The same three questions GetFileInformationByHandle asks, without the
  // volume's: each is answered from the open file itself.
  FILE_BASIC_INFO Basic;
  FILE_STANDARD_INFO Standard;
  if (!::GetFileInformationByHandleEx(Entry, FileBasicInfo, &Basic, sizeof Basic) ||
      !::GetFileInformationByHandleEx(Entry, FileStandardInfo, &Standard, sizeof Standard)) {
    if (!AsDevice(Entry, Volume, Info)) return false;
    if (Version != nullptr) *Version = TFileVersion{};
    return true;
  }
  FILE_INTERNAL_INFORMATION Internal;
  IO_STATUS_BLOCK Status{};
  const NTSTATUS Result =
      ::NtQueryInformationFile(Entry, &Status, &Internal, sizeof Internal, FileInternalInformation);
  if (!NT_SUCCESS(Result)) {
    ::SetLastError(::RtlNtStatusToDosError(Result));
    return false;
  }
  const auto Time = [](const LARGE_INTEGER& Value) {
    return FILETIME{static_cast<DWORD>(Value.QuadPart), static_cast<DWORD>(Value.QuadPart >> 32)};
  };
  Info.dwFileAttributes = Basic.FileAttributes;
  Info.ftCreationTime = Time(Basic.CreationTime);
  Info.ftLastAccessTime = Time(Basic.LastAccessTime);
  Info.ftLastWriteTime = Time(Basic.LastWriteTime);
  Info.dwVolumeSerialNumber = Volume;
  Info.nFileSizeHigh = static_cast<DWORD>(Standard.EndOfFile.QuadPart >> 32);
  Info.nFileSizeLow = static_cast<DWORD>(Standard.EndOfFile.QuadPart);
  Info.nNumberOfLinks = Standard.NumberOfLinks;
  Info.nFileIndexHigh = static_cast<DWORD>(Internal.IndexNumber.QuadPart >> 32);
  Info.nFileIndexLow = static_cast<DWORD>(Internal.IndexNumber.QuadPart);
  if (Version != nullptr) {
    // The change time moves with every write, also one that keeps the size
    // and sets the write time back; FAT keeps none and gives 0.
    *Version = TFileVersion{static_cast<std::uint64_t>(Standard.EndOfFile.QuadPart),
                            Basic.LastWriteTime.QuadPart, Basic.ChangeTime.QuadPart};
  }
  return true;
}

bool ReadOwnEntry(HANDLE Own, DWORD Volume, BY_HANDLE_FILE_INFORMATION& Info, DWORD& Tag,
                  TFileVersion* Version) {
  if (!ReadEntryInfo(Own, Volume, Info, Version)) return false;
  Tag = TagOf(Own, Info.dwFileAttributes);
  return true;
}

namespace {

bool UnderWine() noexcept {
  static const bool Wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return Wine;
}

}  // namespace

TEntryKind KindOfAttributes(DWORD Attributes, DWORD Tag) noexcept {
  const bool Link = (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(Tag);
  if (Attributes & FILE_ATTRIBUTE_DIRECTORY)
    return Link ? TEntryKind::FolderLink : TEntryKind::Folder;
  if (Attributes & FILE_ATTRIBUTE_DEVICE) return TEntryKind::Other;
  // Whose a link to a file is cannot be told here as the rule for following
  // it needs; such a link is passed over like a link to a folder.
  return Link ? TEntryKind::Other : TEntryKind::File;
}

bool LinksListAsFiles() noexcept { return UnderWine(); }

bool NamesFixedAtOpen() noexcept { return UnderWine(); }

namespace {

// The normalized final path of an open file or folder. False on failure.
bool FinalPathOf(HANDLE Handle, std::wstring& Path) {
  Path.assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = ::GetFinalPathNameByHandleW(
        Handle, Path.data(), static_cast<DWORD>(Path.size()), FILE_NAME_NORMALIZED);
    if (Length > 0 && Length < Path.size()) {
      Path.resize(Length);
      return true;
    }
    // Windows gives the length it needs; Wine fails with ERROR_MORE_DATA.
    if (Length == 0 && ::GetLastError() != ERROR_MORE_DATA) return false;
    const std::size_t Next = Length > Path.size() ? Length : Path.size() * 2;
    if (Next > 64 * 1024) return false;
    Path.assign(Next, L'\0');
  }
}

// The path of an open file or folder on its volume. False on failure.
bool VolumePathOf(HANDLE Handle, std::wstring& Path) {
  std::vector<std::uint32_t> Buffer(1024);
  for (;;) {
    const DWORD Size = static_cast<DWORD>(Buffer.size() * sizeof(std::uint32_t));
    if (::GetFileInformationByHandleEx(Handle, FileNameInfo, Buffer.data(), Size)) break;
    if (::GetLastError() != ERROR_MORE_DATA || Buffer.size() > 64 * 1024) return false;
    Buffer.resize(Buffer.size() * 2);
  }
  const auto* Info = reinterpret_cast<const FILE_NAME_INFO*>(Buffer.data());
  Path.assign(Info->FileName, Info->FileNameLength / sizeof(wchar_t));
  return true;
}

}  // namespace

TFolderNames NamesOf(HANDLE Folder) {
  TFolderNames Names;
  if (!FinalPathOf(Folder, Names.Final)) Names.Final.clear();
  if (!VolumePathOf(Folder, Names.OnVolume)) Names.OnVolume.clear();
  return Names;
}

bool IsEntryOf(HANDLE Folder, const TFolderNames* Fixed, HANDLE Entry, const std::string& Name) {
  std::wstring Expected;
  std::wstring Found;
  const bool Final = Fixed != nullptr ? !Fixed->Final.empty() && FinalPathOf(Entry, Found)
                                      : FinalPathOf(Folder, Expected) && FinalPathOf(Entry, Found);
  if (Final) {
    if (Fixed != nullptr) Expected = Fixed->Final;
  } else {
    // Wine gives no final path past MAX_PATH, but still a name on the volume.
    const bool Known = Fixed != nullptr ? !Fixed->OnVolume.empty() : VolumePathOf(Folder, Expected);
    if (!Known || !VolumePathOf(Entry, Found)) return !LinksListAsFiles();
    if (Fixed != nullptr) Expected = Fixed->OnVolume;
  }
  if (Expected.empty() || Expected.back() != L'\\') Expected += L'\\';
  Expected += ToWide(Name);
  return ::CompareStringOrdinal(Expected.data(), static_cast<int>(Expected.size()), Found.data(),
                                static_cast<int>(Found.size()), TRUE) == CSTR_EQUAL;
}

bool NameHeld(HANDLE Entry, HANDLE Folder, const std::string& Name, bool Link, bool Replace) {
  // The rename and the link information have the same shape.
  static_assert(sizeof(FILE_RENAME_INFORMATION) == sizeof(FILE_LINK_INFORMATION));
  const std::wstring Wide = ToWide(Name);
  std::vector<std::byte> Buffer(sizeof(FILE_RENAME_INFORMATION) + Wide.size() * sizeof(wchar_t));
  auto* Info = reinterpret_cast<FILE_RENAME_INFORMATION*>(Buffer.data());
  Info->ReplaceIfExists = Replace ? TRUE : FALSE;
  Info->RootDirectory = Folder;
  Info->FileNameLength = static_cast<ULONG>(Wide.size() * sizeof(wchar_t));
  std::memcpy(Buffer.data() + offsetof(FILE_RENAME_INFORMATION, FileName), Wide.data(),
              Info->FileNameLength);
  IO_STATUS_BLOCK Status{};
  // Straight to the system: the Win32 layer would make a relative name
  // absolute against the current folder instead of the held one.
  const NTSTATUS Result =
      ::NtSetInformationFile(Entry, &Status, Info, static_cast<ULONG>(Buffer.size()),
                             Link ? FileLinkInformation : FileRenameInformation);
  if (NT_SUCCESS(Result)) return true;
  ::SetLastError(::RtlNtStatusToDosError(Result));
  return false;
}

namespace {

// A copy of this process's token to check access with, made once: AccessCheck
// only reads it, from any thread. Null when none could be made.
HANDLE AccessToken() {
  static const HANDLE Token = [] {
    HANDLE Process = nullptr;
    if (!::OpenProcessToken(
            ::GetCurrentProcess(),
            TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE | STANDARD_RIGHTS_READ, &Process)) {
      return HANDLE{nullptr};
    }
    HANDLE Copy = nullptr;
    if (!::DuplicateToken(Process, SecurityImpersonation, &Copy)) Copy = nullptr;
    ::CloseHandle(Process);
    return Copy;
  }();
  return Token;
}

}  // namespace

bool MayAccess(HANDLE File, DWORD Rights) {
  const SECURITY_INFORMATION What =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // Most descriptors fit the first guess: one question instead of two.
  std::vector<BYTE> Descriptor(1024);
  DWORD Needed = 0;
  while (!::GetKernelObjectSecurity(File, What, Descriptor.data(),
                                    static_cast<DWORD>(Descriptor.size()), &Needed)) {
    // Nothing to judge by: the replace itself will tell.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || Needed <= Descriptor.size()) return true;
    Descriptor.resize(Needed);
  }
  const HANDLE Token = AccessToken();
  if (Token == nullptr) return true;
  GENERIC_MAPPING Mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  ::MapGenericMask(&Rights, &Mapping);
  PRIVILEGE_SET Privileges{};
  DWORD PrivilegesSize = sizeof Privileges;
  DWORD Granted = 0;
  BOOL Allowed = TRUE;
  const BOOL Checked = ::AccessCheck(Descriptor.data(), Token, Rights, &Mapping, &Privileges,
                                     &PrivilegesSize, &Granted, &Allowed);
  return !Checked || Allowed;
}

namespace {

std::wstring TemporaryName(const std::wstring& Folder) {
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
  return JoinWide(Folder, ".trovask-" + Suffix + ".tmp");
}

}  // namespace

THandle CreateTemporary(const std::wstring& Folder, std::wstring& Name) {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    Name = TemporaryName(Folder);
    THandle File(::CreateFileW(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (File || ::GetLastError() != ERROR_FILE_EXISTS) return File;
  }
  return THandle();
}

}  // namespace trovask::win32
