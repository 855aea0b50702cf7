// A file system that hands every call on to another one, for a test to
// override the one step it changes: each folder operation is a virtual
// function that receives the other file system's folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/FileSystem.h"

namespace trovask {

// Passes calls through to Inner while wrapping the folders it hands out, so that work done on a
// folder comes back to this object first. OpenFolder, OpenParent and Clone put the inner folder
// into a TForwardingFolder; that wrapper turns its operations into calls of the virtual functions
// here and gives them the bare inner folder. An override therefore sees the call whichever wrapped
// folder it was made on, and can do the real step on the folder it receives without coming back to
// itself. Plain references link the objects, so Inner must outlive this object, and this object
// its folders.
class TForwardingFileSystem : public TFileSystem {
 public:
  explicit TForwardingFileSystem(TFileSystem& Inner) : Inner_(Inner) {}

  char Separator() const override { return Inner_.Separator(); }
  std::unique_ptr<TFolder> OpenFolder(const std::string& Path) override {
    return Wrap(Inner_.OpenFolder(Path));
  }
  std::unique_ptr<TFolder> OpenParent(const std::string& Path, std::string& Name) override {
    return Wrap(Inner_.OpenParent(Path, Name));
  }
  TEntryKind KindOf(const std::string& Path) override { return Inner_.KindOf(Path); }
  std::string FullPath(const std::string& Path) override { return Inner_.FullPath(Path); }
  std::unique_ptr<TCommitGroup> BeginCommitGroup() override { return Inner_.BeginCommitGroup(); }
  std::unique_ptr<TRestoreGroup> BeginRestoreGroup() override { return Inner_.BeginRestoreGroup(); }

  // The folder operations, each with the inner file system's folder.
  virtual std::vector<TFolderEntry> List(TFolder& Folder) { return Folder.List(); }
  // The child is wrapped too, so work in deeper folders still reaches the virtual functions. Wrap
  // is private, so an override gets a wrapped child by calling this version; returning
  // Parent.OpenFolder(Name) itself would take that whole subtree out of the overrides' sight.
  virtual std::unique_ptr<TFolder> OpenFolder(TFolder& Parent, const std::string& Name) {
    return Wrap(Parent.OpenFolder(Name));
  }
  virtual TEntryKind KindOf(TFolder& Folder, const std::string& Name) {
    return Folder.KindOf(Name);
  }
  virtual std::unique_ptr<TInputFile> OpenRead(TFolder& Folder, const std::string& Name) {
    return Folder.OpenRead(Name);
  }
  virtual std::unique_ptr<TReplacement> BeginReplace(TFolder& Folder, const std::string& Name,
                                                     const TInputFile& Input) {
    return Folder.BeginReplace(Name, Input);
  }
  virtual TBackupOutcome MakeBackup(TFolder& Folder, const std::string& Name,
                                    const std::string& BackupName, const TInputFile& Input) {
    return Folder.MakeBackup(Name, BackupName, Input);
  }
  virtual void ReplaceWith(TFolder& Folder, const std::string& From, const std::string& To,
                           const TCheckedFiles& Checked) {
    Folder.ReplaceWith(From, To, Checked);
  }
  virtual void LockForRestore(TFolder& Folder, const std::function<void()>& GiveWay) {
    Folder.LockForRestore(GiveWay);
  }
  virtual void LockForRun(TFolder& Folder, const std::function<void()>& GiveWay) {
    Folder.LockForRun(GiveWay);
  }

 protected:
  TFileSystem& Inner() noexcept { return Inner_; }

 private:
  // Owns the inner folder and stands in for it. Path, PathOf, Id and JoinGroup go straight to the
  // inner folder, so a test has no virtual function to override for them.
  class TForwardingFolder final : public TFolder {
   public:
    TForwardingFolder(TForwardingFileSystem& Owner, std::unique_ptr<TFolder> Inner)
        : Owner_(Owner), Inner_(std::move(Inner)) {}
    const std::string& Path() const override { return Inner_->Path(); }
    std::string PathOf(const std::string& Name) const override { return Inner_->PathOf(Name); }
    TFileId Id() const override { return Inner_->Id(); }
    std::vector<TFolderEntry> List() override { return Owner_.List(*Inner_); }
    std::unique_ptr<TFolder> OpenFolder(const std::string& Name) override {
      return Owner_.OpenFolder(*Inner_, Name);
    }
    TEntryKind KindOf(const std::string& Name) override { return Owner_.KindOf(*Inner_, Name); }
    std::unique_ptr<TInputFile> OpenRead(const std::string& Name) override {
      return Owner_.OpenRead(*Inner_, Name);
    }
    std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                               const TInputFile& Input) override {
      return Owner_.BeginReplace(*Inner_, Name, Input);
    }
    TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                              const TInputFile& Input) override {
      return Owner_.MakeBackup(*Inner_, Name, BackupName, Input);
    }
    void ReplaceWith(const std::string& From, const std::string& To,
                     const TCheckedFiles& Checked) override {
      Owner_.ReplaceWith(*Inner_, From, To, Checked);
    }
    void LockForRestore(const std::function<void()>& GiveWay) override {
      Owner_.LockForRestore(*Inner_, GiveWay);
    }
    void LockForRun(const std::function<void()>& GiveWay) override {
      Owner_.LockForRun(*Inner_, GiveWay);
    }
    // BeginCommitGroup hands out the inner system's own group unwrapped, so the inner folder is
    // given the kind of group that belongs with it.
    void JoinGroup(TCommitGroup& Group) override { Inner_->JoinGroup(Group); }
    // Without Wrap, work done on the clone would bypass the overrides. A null clone stays null.
    std::unique_ptr<TFolder> Clone() override { return Owner_.Wrap(Inner_->Clone()); }

   private:
    TForwardingFileSystem& Owner_;
    std::unique_ptr<TFolder> Inner_;
  };

  std::unique_ptr<TFolder> Wrap(std::unique_ptr<TFolder> Folder) {
    // Null tells the caller that there is no folder; a wrapper around null would look like an
    // opened folder and fail at its first use.
    if (!Folder) return nullptr;
    return std::make_unique<TForwardingFolder>(*this, std::move(Folder));
  }

  TFileSystem& Inner_;
};

}  // namespace trovask
