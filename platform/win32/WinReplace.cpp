// A file's new text: gathered in a temporary file beside it, flushed, and
// put in its place in one step, only while the file is still as it was read.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "io/IoErrors.h"
#include "platform/win32/WinCommitGroup.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"

namespace trovask::win32 {

namespace {

[[noreturn]] void ThrowCreate(const std::string& Shown, DWORD Code) {
  throw TCreateFileError(Shown, SystemErrorText(Code), static_cast<int>(Code));
}

// What a file was when its new text was begun. Its new text may only take
// the place of that same file, neither grown, shrunk nor written to since:
// another program's bytes are never replaced unseen.
struct TFileStamp {
  TFileId Id;
  std::uint64_t Size = 0;
  FILETIME Written{};

  bool operator==(const TFileStamp& Other) const noexcept {
    return Id == Other.Id && Size == Other.Size &&
           Written.dwLowDateTime == Other.Written.dwLowDateTime &&
           Written.dwHighDateTime == Other.Written.dwHighDateTime;
  }
};

TFileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& Info) {
  return TFileStamp{IdOf(Info), (std::uint64_t{Info.nFileSizeHigh} << 32) | Info.nFileSizeLow,
                    Info.ftLastWriteTime};
}

// A flushed new text and what putting it in place needs: its temporary
// file, checked by its id and name, and the stamp of the file it replaces.
// It keeps its folder held, so that it can be put in place on any thread
// after the folder object that began it is gone.
class TWaitingFile final : public TWinWaiting {
 public:
  TWaitingFile(std::wstring TempName, std::wstring Target, DWORD Attributes, std::string Shown,
               const TFileStamp& Stamp, std::shared_ptr<const THeldFolder> Folder, std::string Name,
               const TFileId& TempId, std::string Path)
      : TempName_(std::move(TempName)),
        Target_(std::move(Target)),
        Attributes_(Attributes),
        Shown_(std::move(Shown)),
        Stamp_(Stamp),
        Folder_(std::move(Folder)),
        Name_(std::move(Name)),
        TempId_(TempId),
        Path_(std::move(Path)) {}

  ~TWaitingFile() override {
    if (Placed_ || KeepTemporary_) return;
    if (!LinksListAsFiles()) {
      ::DeleteFileW(TempName_.c_str());
      return;
    }
    // Deleted through a handle checked to be ours: where a link can show as
    // its target, a name alone could lead to someone else's file.
    THandle Temp = OpenTemporary(DELETE);
    FILE_DISPOSITION_INFO Delete{TRUE};
    if (Temp) ::SetFileInformationByHandle(Temp.Get(), FileDispositionInfo, &Delete, sizeof Delete);
  }

  // Fails, naming the file, when it no longer is the file of the stamp or
  // another program holds it without sharing writes or deletion: said
  // before the replace half starts.
  void Check() override {
    THandle Probe(::CreateFileW(Target_.c_str(), DELETE | FILE_WRITE_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!Probe) ThrowCreate(Shown_, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION Now;
    if (!ReadEntryInfo(Probe.Get(), Folder_->Volume, Now)) ThrowCreate(Shown_, ::GetLastError());
    if (!(StampOf(Now) == Stamp_) || !Folder_->Holds(Probe.Get(), Name_))
      ThrowCreate(Shown_, ERROR_SHARING_VIOLATION);
  }

  void Place() override {
    Replace();
    Placed_ = true;
  }

  const void* Folder() const noexcept override { return Folder_.get(); }
  const std::string& Path() const noexcept override { return Path_; }

 private:
  // The temporary file by its name, opened with Access, only while it is
  // still the file made for the new text; empty otherwise.
  THandle OpenTemporary(DWORD Access) {
    THandle Temp(::CreateFileW(TempName_.c_str(), Access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Called only where a link shows as its target (Wine): a handle by the
    // name is then the target's, and a rename or deletion by it acts on the
    // target's own path. The id alone tells that it is the new text,
    // wherever a link put it; asking the handle's name as well would be one
    // more round trip to the server a file and tell nothing more.
    BY_HANDLE_FILE_INFORMATION Info;
    if (!Temp || !ReadEntryInfo(Temp.Get(), Folder_->Volume, Info) || !(IdOf(Info) == TempId_))
      return THandle();
    return Temp;
  }

  // Where a link can show as its target (Wine), ReplaceFileW works on what
  // the replaced name's handle is, which for a link put in the file's place
  // is the target. The new text is renamed by its own checked handle over
  // the name instead: only the name is replaced, whatever it leads to.
  void RenameOver() {
    THandle Temp = OpenTemporary(DELETE | FILE_WRITE_ATTRIBUTES);
    if (!Temp) ThrowCreate(Shown_, ERROR_SHARING_VIOLATION);
    FILE_BASIC_INFO Basic{};
    Basic.FileAttributes = Attributes_;
    ::SetFileInformationByHandle(Temp.Get(), FileBasicInfo, &Basic, sizeof Basic);
    if (!NameHeld(Temp.Get(), Folder_->Handle.Get(), Name_, false, true))
      ThrowCreate(Shown_, ::GetLastError());
  }

  void Replace() {
    if (LinksListAsFiles()) {
      RenameOver();
      return;
    }
    if (::ReplaceFileW(Target_.c_str(), TempName_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr)) {
      return;
    }
    const DWORD Error = ::GetLastError();
    switch (Error) {
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        // The original may already be gone; the new text must then take its name.
        if (::GetFileAttributesW(Target_.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        if (::MoveFileExW(TempName_.c_str(), Target_.c_str(), MOVEFILE_WRITE_THROUGH)) return;
        KeepTemporary_ = true;  // it holds the only copy of the text
        break;
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED:
        // File systems that refuse ReplaceFileW still replace by a move.
        ::SetFileAttributesW(TempName_.c_str(), Attributes_);
        if (::MoveFileExW(TempName_.c_str(), Target_.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          return;
        }
        ThrowCreate(Shown_, ::GetLastError());
      default:
        break;
    }
    ThrowCreate(Shown_, Error);
  }

  std::wstring TempName_;
  std::wstring Target_;
  DWORD Attributes_;
  std::string Shown_;
  TFileStamp Stamp_;
  std::shared_ptr<const THeldFolder> Folder_;
  std::string Name_;
  TFileId TempId_;
  std::string Path_;  // as the folder names it in reports
  bool Placed_ = false;
  bool KeepTemporary_ = false;
};

class TWinReplacement final : public TReplacement {
 public:
  TWinReplacement(THandle File, std::unique_ptr<TWaitingFile> Waiting, const TFileStamp& Stamp,
                  std::string Shown, TWinGroup* Group)
      : File_(std::move(File)),
        Waiting_(std::move(Waiting)),
        Written_(Stamp.Written),
        Shown_(std::move(Shown)),
        Group_(Group) {}

  ~TWinReplacement() override {
    File_.Close();  // before the temporary file goes with Waiting_
  }

  void Write(const char* Data, std::size_t Size) override {
    while (Size > 0) {
      const DWORD Chunk = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
      DWORD Put = 0;
      if (!::WriteFile(File_.Get(), Data, Chunk, &Put, nullptr)) {
        throw TStreamWriteError(static_cast<int>(::GetLastError()));
      }
      if (Put == 0) throw TStreamWriteError(ERROR_DISK_FULL);
      Data += Put;
      Size -= Put;
    }
  }

  void KeepModificationTime() override { KeepTime_ = true; }

  void Flush() override {
    // Set after the last write, which would change it again, and flushed with the text.
    if (KeepTime_ && !::SetFileTime(File_.Get(), nullptr, nullptr, &Written_)) {
      ThrowCreate(Shown_, ::GetLastError());
    }
    if (!::FlushFileBuffers(File_.Get()) || !File_.Close()) {
      throw TStreamWriteError(static_cast<int>(::GetLastError()));
    }
  }

  // Each new text is on disk before it is put in place, and each replace is
  // written through, so Placed may run as soon as the file is in place:
  // here, or on this thread once the group has put it in place.
  void Commit(std::function<void()> Placed) override {
    if (Group_ != nullptr) {
      Group_->Add(std::move(Waiting_), std::move(Placed));
      return;
    }
    Waiting_->Check();
    Waiting_->Place();
    if (Placed) Placed();
  }

 private:
  THandle File_;
  std::unique_ptr<TWaitingFile> Waiting_;  // null once handed to the group
  FILETIME Written_;
  std::string Shown_;
  TWinGroup* Group_;  // the folder's, which outlives its replacements
  bool KeepTime_ = false;
};

}  // namespace

std::unique_ptr<TReplacement> TWinFolder::BeginReplace(const std::string& Name,
                                                       const TInputFile& Input) {
  const std::string File = Shown(Name);
  const std::wstring Target = SystemOf(Name);
  BY_HANDLE_FILE_INFORMATION Info;
  // While the input is open it shares only reading: no program renames,
  // removes or writes the file (a Unix one under Wine can, and is caught
  // by the checks of the backup and the commit), so its name still leads
  // to it and its own handle tells the rest.
  HANDLE Read = InputHandle(Input);
  THandle Own;
  if (Read != INVALID_HANDLE_VALUE) {
    if (!ReadEntryInfo(Read, Held_->Volume, Info)) ThrowCreate(File, ::GetLastError());
  } else {
    Own = THandle(::CreateFileW(
        Target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!Own) Own = OpenOwn(Target);  // its security then cannot be judged here
    DWORD Tag = 0;
    if (!Own || !ReadOwnEntry(Own.Get(), Held_->Volume, Info, Tag))
      ThrowCreate(File, ::GetLastError());
    // Only the file that was read gets its new text; a link is not followed.
    if (KindOfOwn(Own.Get(), Info, Tag, Name) != TEntryKind::File)
      ThrowCreate(File, ERROR_ACCESS_DENIED);
    Read = Own.Get();
  }
  if (!(IdOf(Info) == Input.Id())) ThrowCreate(File, ERROR_SHARING_VIOLATION);
  // Re-creating such a file is refused by the system, and a replace must not do it either.
  if (Info.dwFileAttributes &
      (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
    ThrowCreate(File, ERROR_ACCESS_DENIED);
  }
  if (!MayAccess(Read, FILE_GENERIC_WRITE)) ThrowCreate(File, ERROR_ACCESS_DENIED);
  // Taken while the input still keeps other writers out: any later change
  // shows when the new text is put in place.
  const TFileStamp Stamp = StampOf(Info);
  std::wstring TempName;
  THandle Temp = CreateTemporary(System_, TempName);
  if (!Temp) ThrowCreate(File, ::GetLastError());
  const DWORD Kept =
      Info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  TFileId TempId;
  BY_HANDLE_FILE_INFORMATION TempInfo;
  if (ReadEntryInfo(Temp.Get(), Held_->Volume, TempInfo)) TempId = IdOf(TempInfo);
  auto Waiting = std::make_unique<TWaitingFile>(std::move(TempName), Target,
                                                Kept != 0 ? Kept : FILE_ATTRIBUTE_NORMAL, File,
                                                Stamp, Held_, Name, TempId, PathOf(Name));
  return std::make_unique<TWinReplacement>(std::move(Temp), std::move(Waiting), Stamp, File,
                                           Group_);
}

}  // namespace trovask::win32
