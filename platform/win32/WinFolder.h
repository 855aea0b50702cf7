// The Windows side of the seam, shared by its files: a folder held open by
// a directory handle, and what they all need to know about an entry.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/FileSystem.h"
#include "io/ThreadAnnotations.h"
#include "platform/win32/WinHandle.h"

namespace trovask::win32 {

[[noreturn]] void ThrowIo(DWORD Code);

/// Folder joined with Name by one separator (none after a drive's "C:").
std::string Join(const std::string& Folder, const std::string& Name);

/// A system path (see TWinFolder) joined with Name.
std::wstring JoinWide(const std::wstring& Folder, const std::string& Name);

/// The identity of an open file or folder.
TFileId IdOf(const BY_HANDLE_FILE_INFORMATION& Info) noexcept;

/// True for the errors of a name that is not there (or not a folder where a
/// folder is asked for).
bool IsMissingError(DWORD Code) noexcept;

/// True for reparse tags that name another item: symbolic links, junctions,
/// mount points. Other tags (cloud placeholders, deduplication) are the
/// file's own business.
bool IsLinkTag(DWORD Tag) noexcept;

/// The entry at Path itself, a link never followed, opened to read its
/// attributes only; every other program's access is shared. Empty with
/// GetLastError set when it cannot be opened.
THandle OpenOwn(const std::wstring& Path);

/// What an entry is that OpenOwn failed to open with the error Code: missing,
/// a device (Wine's socket), or a file whose open will tell what is wrong.
TEntryKind KindOfUnopened(DWORD Code) noexcept;

/// What an open entry (opened by OpenOwn) is, with its reparse tag looked
/// up; Info gets its information. A device or a pipe behind the name gets
/// the attribute of a device and nothing else. False with GetLastError set
/// on failure.
bool ReadOwn(HANDLE Own, BY_HANDLE_FILE_INFORMATION& Info, DWORD& Tag);

/// What GetFileInformationByHandle tells of Entry, an entry opened in a
/// folder on the volume with the serial number Volume, which is not asked
/// again: only a folder can be another volume's mount point, and under
/// Wine each such question is a round trip through its mount manager, the
/// dearest call of a file's work. Where Version is given, it gets the
/// entry's version from the same answers. False with GetLastError set on
/// failure.
bool ReadEntryInfo(HANDLE Entry, DWORD Volume, BY_HANDLE_FILE_INFORMATION& Info,
                   TFileVersion* Version = nullptr);

/// ReadOwn for an entry of a folder on the volume Volume (see ReadEntryInfo).
bool ReadOwnEntry(HANDLE Own, DWORD Volume, BY_HANDLE_FILE_INFORMATION& Info, DWORD& Tag,
                  TFileVersion* Version = nullptr);

/// The kind of an entry from its attributes and reparse tag.
TEntryKind KindOfAttributes(DWORD Attributes, DWORD Tag) noexcept;

/// True where a link to a file lists as the file it leads to, without the
/// attribute and tag of a link: Wine shows a Unix link so, and a handle
/// opened by the link's name is the target's, wherever the target is.
bool LinksListAsFiles() noexcept;

/// The names an open folder has: its final path, and its path on its
/// volume (Wine gives no final path past MAX_PATH); each empty where the
/// system gives none.
struct TFolderNames {
  std::wstring Final;
  std::wstring OnVolume;
};

/// The names the open folder Folder has now.
TFolderNames NamesOf(HANDLE Folder);

/// True where the system fixes an open folder's names when it is opened,
/// so that asking them again tells nothing new: Wine keeps the path a
/// handle was opened by, whatever is renamed later.
bool NamesFixedAtOpen() noexcept;

/// True when Entry (a handle opened by Name in the folder held as Folder)
/// is that folder's own entry Name, not a file reached through a link. The
/// folder's names are Fixed where given, asked of Folder otherwise. Where
/// the system cannot tell an open file's name, true unless links list as
/// files.
bool IsEntryOf(HANDLE Folder, const TFolderNames* Fixed, HANDLE Entry, const std::string& Name);

/// Gives the file held as Entry the name Name in the folder held as Folder
/// (renamed, or linked when Link), replacing an entry of that name only when
/// Replace. Only the held file is touched, never what a name leads to.
/// False with GetLastError set on failure.
bool NameHeld(HANDLE Entry, HANDLE Folder, const std::string& Name, bool Link, bool Replace);

/// True unless the security of the file open as File (with READ_CONTROL)
/// plainly refuses this process Rights.
bool MayAccess(HANDLE File, DWORD Rights);

/// The handle an input file of this build reads through while it is open;
/// INVALID_HANDLE_VALUE once it is closed.
HANDLE InputHandle(const TInputFile& Input) noexcept;

/// Creates a new empty file named ".trovask-XXXXXX.tmp" in Folder (a name
/// no "*.txt" pattern matches), opened for writing and shared with no one;
/// Name gets its path. Empty with GetLastError set on failure.
THandle CreateTemporary(const std::wstring& Folder, std::wstring& Name);

/// Marks a held folder as worked on by a run, and tells whether a restore
/// holds it (see WinRestore.cpp). Throws TIoError.
THandle MarkFolderInUse(const TFileId& Id, const std::string& Shown);

class TWinGroup;

/// What a folder object and its clones share: the held folder, its volume,
/// its names where the system fixes them at the open, and the marks that
/// tell runs and restores apart. The handle, volume and names are set once
/// and only read; the marks change under MarksLock.
struct THeldFolder {
  THeldFolder(THandle Held, DWORD VolumeSerial, THandle InUseMark)
      : Handle(std::move(Held)),
        Volume(VolumeSerial),
        Fixed(NamesFixedAtOpen() ? std::optional(NamesOf(Handle.Get())) : std::nullopt),
        InUse(std::move(InUseMark)) {}

  /// True when Entry, opened by Name in this folder, is its own entry Name.
  bool Holds(HANDLE Entry, const std::string& Name) const {
    return IsEntryOf(Handle.Get(), Fixed ? &*Fixed : nullptr, Entry, Name);
  }

  const THandle Handle;
  const DWORD Volume;                       // its serial number, which its files share
  const std::optional<TFolderNames> Fixed;  // where the system fixes them at the open
  TMutex MarksLock;
  THandle InUse GUARDED_BY(MarksLock);      // while a run may work here
  THandle Restoring GUARDED_BY(MarksLock);  // while a restore works here
};

/// A held folder. Each object is used by one thread at a time; a clone
/// shares the held handle and the marks, copies the rest (the last listing
/// is shared, never changed once made), and may be used on another thread
/// at the same time: every call reads only what is shared, or takes
/// MarksLock.
class TWinFolder final : public TFolder {
 public:
  /// Shown is the path the folder was reached by; System the absolute path
  /// the system calls take (the "\\?\" form, so names are taken literally);
  /// InUse its mark from MarkFolderInUse.
  TWinFolder(THandle Handle, const TFileId& Id, std::string Shown, std::wstring System,
             THandle InUse);

  const std::string& Path() const override { return Path_; }
  std::string PathOf(const std::string& Name) const override { return Join(Path_, Name); }
  TFileId Id() const override { return Id_; }
  std::vector<TFolderEntry> List() override;
  std::unique_ptr<TFolder> OpenFolder(const std::string& Name) override;
  TEntryKind KindOf(const std::string& Name) override;
  std::unique_ptr<TInputFile> OpenRead(const std::string& Name) override;
  std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                             const TInputFile& Input) override;
  TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                            const TInputFile& Input) override;
  void ReplaceWith(const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override;
  std::unique_ptr<TFolder> Clone() override;
  void JoinGroup(TCommitGroup& Group) override;
  void LockForRestore(const std::function<void()>& GiveWay) override;

 private:
  using TListing = std::unordered_map<std::string, std::uint64_t>;

  TWinFolder(const TWinFolder&) = default;
  // The file id the last listing gave Name; 0 when it gave none.
  std::uint64_t ListedId(const std::string& Name) const;
  std::wstring SystemOf(const std::string& Name) const;
  // What the entry Name is, judged by its own handle.
  TEntryKind KindOfOwn(HANDLE Own, const BY_HANDLE_FILE_INFORMATION& Info, DWORD Tag,
                       const std::string& Name) const;
  // The entry's full path as messages name it.
  std::string Shown(const std::string& Name) const { return Join(FullPath_, Name); }

  std::shared_ptr<THeldFolder> Held_;
  HANDLE Handle_;  // Held_'s, which lives as long as any clone
  TFileId Id_;
  std::string Path_;
  std::string FullPath_;
  std::wstring System_;
  // The file ids the last listing gave, by name: an open must find the
  // same file. List replaces it whole, so clones keep the listing they saw.
  std::shared_ptr<const TListing> Listed_;
  // The group its new texts and its subfolders' go to; null where each is
  // put in place on its own.
  TWinGroup* Group_ = nullptr;
};

/// Opens and holds the folder at System: listing allowed, other programs may
/// read and write in it but neither rename nor remove it. A Root (a folder
/// named on purpose) is reached through links and then known by its final
/// path; any other folder is never a link: it is the entry Name of the
/// folder Parent and, where ListedId is not 0, the folder of that id.
/// Null for what a walk passes over (gone, not a folder, a link, not the
/// folder listed, may not be listed); throws TIoError for any other failure.
std::unique_ptr<TFolder> OpenWinFolder(std::string Shown, const std::wstring& System, bool Root,
                                       const THeldFolder* Parent = nullptr,
                                       const std::string& Name = {}, std::uint64_t ListedId = 0);

}  // namespace trovask::win32
