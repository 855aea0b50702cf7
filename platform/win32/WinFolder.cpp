// Folders held open and the files read in them.
#include "platform/win32/WinFolder.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <string>
#include <utility>

#include "io/IoErrors.h"
#include "platform/win32/WinCommitGroup.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

namespace {

class TWinInputFile final : public TInputFile {
 public:
  TWinInputFile(THandle File, const TFileId& Id, const TFileVersion& Version)
      : File_(std::move(File)), Id_(Id), Version_(Version) {}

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

  void Seek(std::uint64_t Offset) override {
    LARGE_INTEGER At{};
    At.QuadPart = static_cast<LONGLONG>(Offset);
    if (!::SetFilePointerEx(File_.Get(), At, nullptr, FILE_BEGIN)) ThrowIo(::GetLastError());
  }

  // A read at an offset of its own, for the threads of a large file's team
  // (on a handle opened for plain reads the system takes them in turn).
  std::size_t ReadAt(char* Buffer, std::size_t Size, std::uint64_t Offset) override {
    OVERLAPPED At{};
    At.Offset = static_cast<DWORD>(Offset & 0xFFFFFFFFu);
    At.OffsetHigh = static_cast<DWORD>(Offset >> 32);
    DWORD Got = 0;
    const DWORD Want = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
    if (!::ReadFile(File_.Get(), Buffer, Want, &Got, &At)) {
      const DWORD Error = ::GetLastError();
      if (Error == ERROR_HANDLE_EOF) return 0;  // at or past the end
      ThrowIo(Error);
    }
    return Got;
  }

  void Close() override {
    if (!File_.Close()) ThrowIo(::GetLastError());
  }

  TFileId Id() const override { return Id_; }
  std::optional<TFileVersion> Version() const noexcept override { return Version_; }

  HANDLE Handle() const noexcept { return File_.Get(); }

  std::uint64_t Size() const noexcept override {
    LARGE_INTEGER Bytes{};
    return ::GetFileSizeEx(File_.Get(), &Bytes) ? static_cast<std::uint64_t>(Bytes.QuadPart) : 0;
  }

  // The owner's SID as bytes, asked of the open handle when first needed.
  std::string Owner() const override {
    if (!OwnerKnown_) {
      PSID Sid = nullptr;
      PSECURITY_DESCRIPTOR Descriptor = nullptr;
      const DWORD Error = ::GetSecurityInfo(File_.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &Sid, nullptr, nullptr, nullptr, &Descriptor);
      // A volume that keeps no security (FAT) knows no owners.
      if (Error != ERROR_SUCCESS && Error != ERROR_NOT_SUPPORTED && Error != ERROR_INVALID_FUNCTION)
        ThrowIo(Error);
      if (Error == ERROR_SUCCESS && Sid != nullptr && ::IsValidSid(Sid))
        Owner_.assign(static_cast<const char*>(Sid), ::GetLengthSid(Sid));
      if (Descriptor != nullptr) ::LocalFree(Descriptor);
      OwnerKnown_ = true;
    }
    return Owner_;
  }

  bool SameOwner(const TInputFile& Other) const override {
    std::string Mine = Owner();
    std::string Theirs = Other.Owner();
    if (Mine.empty() || Theirs.empty()) return Mine.empty() && Theirs.empty();
    if (!::IsValidSid(Mine.data()) || !::IsValidSid(Theirs.data())) return Mine == Theirs;
    return ::EqualSid(Mine.data(), Theirs.data()) != FALSE;
  }

 private:
  THandle File_;
  TFileId Id_;
  TFileVersion Version_;  // as the open found it
  mutable bool OwnerKnown_ = false;
  mutable std::string Owner_;
};

// "C:\x" in the form that takes every name literally and any length.
std::wstring ExtendedPath(const std::wstring& Full) {
  if (Full.rfind(L"\\\\?\\", 0) == 0 || Full.rfind(L"\\\\.\\", 0) == 0) return Full;
  if (Full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + Full.substr(2);
  return L"\\\\?\\" + Full;
}

// Where a held folder really is, whatever links its path went through.
std::wstring FinalPath(HANDLE Folder, const std::wstring& Fallback) {
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length =
        ::GetFinalPathNameByHandleW(Folder, Buffer.data(), static_cast<DWORD>(Buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0) return ExtendedPath(ToWide(FullPathName(ToUtf8(Fallback))));
    if (Length < Buffer.size()) return ExtendedPath(std::wstring(Buffer.data(), Length));
    Buffer.resize(Length);
  }
}

}  // namespace

HANDLE InputHandle(const TInputFile& Input) noexcept {
  const auto* Win = dynamic_cast<const TWinInputFile*>(&Input);
  return Win != nullptr ? Win->Handle() : INVALID_HANDLE_VALUE;
}

std::unique_ptr<TFolder> OpenWinFolder(std::string Shown, const std::wstring& System, bool Root,
                                       const THeldFolder* Parent, const std::string& Name,
                                       std::uint64_t ListedId) {
  // No FILE_SHARE_DELETE: while the handle is held, nobody renames or
  // removes the folder, so no link can take its place.
  THandle Handle(::CreateFileW(
      System.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (Root ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!Handle) {
    const DWORD Error = ::GetLastError();
    if (IsMissingError(Error) || Error == ERROR_ACCESS_DENIED) return nullptr;
    ThrowIo(Error);
  }
  BY_HANDLE_FILE_INFORMATION Info;
  DWORD Tag = 0;
  if (!ReadOwn(Handle.Get(), Info, Tag)) ThrowIo(::GetLastError());
  if (!(Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  const TFileId Id = IdOf(Info);
  if (!Root && (KindOfAttributes(Info.dwFileAttributes, Tag) != TEntryKind::Folder ||
                (ListedId != 0 && ListedId != Id.Index) ||
                (Parent != nullptr && !Parent->Holds(Handle.Get(), Name)))) {
    return nullptr;
  }
  THandle InUse = MarkFolderInUse(Id, Shown);
  std::wstring Where = Root ? FinalPath(Handle.Get(), System) : System;
  return std::make_unique<TWinFolder>(std::move(Handle), Id, std::move(Shown), std::move(Where),
                                      std::move(InUse));
}

TWinFolder::TWinFolder(THandle Handle, const TFileId& Id, std::string Shown, std::wstring System,
                       THandle InUse)
    : Held_(std::make_shared<THeldFolder>(std::move(Handle), static_cast<DWORD>(Id.Volume),
                                          std::move(InUse))),
      Handle_(Held_->Handle.Get()),
      Id_(Id),
      Path_(std::move(Shown)),
      FullPath_(FullPathName(Path_)),
      System_(std::move(System)),
      Listed_(std::make_shared<const TListing>()) {}

std::unique_ptr<TFolder> TWinFolder::Clone() {
  return std::unique_ptr<TFolder>(new TWinFolder(*this));
}

std::uint64_t TWinFolder::ListedId(const std::string& Name) const {
  const auto Listed = Listed_->find(Name);
  return Listed != Listed_->end() ? Listed->second : 0;
}

std::wstring TWinFolder::SystemOf(const std::string& Name) const { return JoinWide(System_, Name); }

TEntryKind TWinFolder::KindOfOwn(HANDLE Own, const BY_HANDLE_FILE_INFORMATION& Info, DWORD Tag,
                                 const std::string& Name) const {
  const TEntryKind Kind = KindOfAttributes(Info.dwFileAttributes, Tag);
  // A link that shows as its target is passed over like any other link.
  if ((Kind == TEntryKind::File || Kind == TEntryKind::Folder) && !Held_->Holds(Own, Name)) {
    return Kind == TEntryKind::File ? TEntryKind::Other : TEntryKind::FolderLink;
  }
  return Kind;
}

std::vector<TFolderEntry> TWinFolder::List() {
  std::vector<TFolderEntry> Entries;
  auto Listing = std::make_shared<TListing>();
  // The held folder itself is listed, with each entry's file id.
  std::vector<std::uint64_t> Buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD Size = static_cast<DWORD>(Buffer.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS Class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(Handle_, Class, Buffer.data(), Size)) {
      const DWORD Error = ::GetLastError();
      // Only a drive's root has no "." to list.
      if (Error == ERROR_NO_MORE_FILES || Error == ERROR_FILE_NOT_FOUND) break;
      ThrowIo(Error);
    }
    Class = FileIdBothDirectoryInfo;
    const auto* Bytes = reinterpret_cast<const char*>(Buffer.data());
    for (;;) {
      const auto* Data = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(Bytes);
      const std::wstring_view Name(Data->FileName, Data->FileNameLength / sizeof(wchar_t));
      if (Name != L"." && Name != L"..") {
        std::string Utf8Name = ToUtf8(Name);
        // The reparse tag, where there is one.
        DWORD Tag = (Data->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Data->EaSize : 0;
        TEntryKind Kind = KindOfAttributes(Data->FileAttributes, Tag);
        BY_HANDLE_FILE_INFORMATION Info;
        if ((Data->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && Tag == 0) {
          // The tag is asked of the entry itself. A reparse point that shows
          // none (Wine's Unix link to a folder) is taken for a link.
          THandle Own = OpenOwn(SystemOf(Utf8Name));
          if (!Own || !ReadOwnEntry(Own.Get(), Held_->Volume, Info, Tag) || Tag == 0)
            Tag = IO_REPARSE_TAG_SYMLINK;
          Kind = KindOfAttributes(Data->FileAttributes, Tag);
        } else if (Kind == TEntryKind::File && LinksListAsFiles()) {
          THandle Own = OpenOwn(SystemOf(Utf8Name));
          if (Own && ReadOwnEntry(Own.Get(), Held_->Volume, Info, Tag))
            Kind = KindOfOwn(Own.Get(), Info, Tag, Utf8Name);
          else if (!Own && KindOfUnopened(::GetLastError()) == TEntryKind::Other)
            Kind = TEntryKind::Other;
        }
        (*Listing)[Utf8Name] = static_cast<std::uint64_t>(Data->FileId.QuadPart);
        Entries.push_back(TFolderEntry{std::move(Utf8Name), Kind});
      }
      if (Data->NextEntryOffset == 0) break;
      Bytes += Data->NextEntryOffset;
    }
  }
  Listed_ = std::move(Listing);
  return Entries;
}

std::unique_ptr<TFolder> TWinFolder::OpenFolder(const std::string& Name) {
  std::unique_ptr<TFolder> Folder =
      OpenWinFolder(PathOf(Name), SystemOf(Name), false, Held_.get(), Name, ListedId(Name));
  if (Folder && Group_ != nullptr) static_cast<TWinFolder&>(*Folder).Group_ = Group_;
  return Folder;
}

void TWinFolder::JoinGroup(TCommitGroup& Group) {
  // Only a group of this platform can take this platform's files.
  Group_ = dynamic_cast<TWinGroup*>(&Group);
}

TEntryKind TWinFolder::KindOf(const std::string& Name) {
  THandle Own = OpenOwn(SystemOf(Name));
  BY_HANDLE_FILE_INFORMATION Info;
  DWORD Tag = 0;
  if (!Own || !ReadOwnEntry(Own.Get(), Held_->Volume, Info, Tag)) {
    // Other failures are left for the open to report in its own words.
    return KindOfUnopened(::GetLastError());
  }
  return KindOfOwn(Own.Get(), Info, Tag, Name);
}

std::unique_ptr<TInputFile> TWinFolder::OpenRead(const std::string& Name) {
  const std::wstring System = SystemOf(Name);
  // The entry itself, to be read: a link is not followed (see
  // KindOfAttributes), and other programs may only read it meanwhile. A
  // folder is not opened at all.
  THandle File(::CreateFileW(System.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!File) ThrowIo(::GetLastError());
  BY_HANDLE_FILE_INFORMATION Seen;
  DWORD Tag = 0;
  TFileVersion Version;
  if (!ReadOwnEntry(File.Get(), Held_->Volume, Seen, Tag, &Version)) ThrowIo(::GetLastError());
  const TEntryKind Kind = KindOfOwn(File.Get(), Seen, Tag, Name);
  if (Kind == TEntryKind::Folder || Kind == TEntryKind::FolderLink) ThrowIo(ERROR_ACCESS_DENIED);
  // A FIFO or a device that took a file's name since the listing (Wine)
  // is refused as the Linux build refuses what is not a regular file.
  if (Seen.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ThrowIo(ERROR_ACCESS_DENIED);
  if (Kind != TEntryKind::File) ThrowIo(ERROR_CANT_RESOLVE_FILENAME);
  if (Seen.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A placeholder or a deduplicated file gives its real bytes only when
    // opened through its reparse point; it must be the entry just seen.
    File = THandle(::CreateFileW(System.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!File) ThrowIo(::GetLastError());
    BY_HANDLE_FILE_INFORMATION Opened;
    if (!ReadEntryInfo(File.Get(), Held_->Volume, Opened, &Version)) ThrowIo(::GetLastError());
    if (!(IdOf(Opened) == IdOf(Seen)) || !Held_->Holds(File.Get(), Name))
      ThrowIo(ERROR_CANT_RESOLVE_FILENAME);
  }
  // A device behind a file's name could block the run.
  if (::GetFileType(File.Get()) != FILE_TYPE_DISK) ThrowIo(ERROR_ACCESS_DENIED);
  // Nor may another file have taken the name since the listing (a file
  // system without ids lists 0).
  const std::uint64_t Listed = ListedId(Name);
  if (Listed != 0 && Listed != IdOf(Seen).Index) ThrowIo(ERROR_CANT_RESOLVE_FILENAME);
  return std::make_unique<TWinInputFile>(std::move(File), IdOf(Seen), Version);
}

}  // namespace trovask::win32
