// The commit group: finished replacements that share one flush to disk. A
// run makes one and hands it to the folders it walks (TFolder::JoinGroup);
// the replacements begun in them keep a pointer to it. Nothing else finds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/FileSystem.h"
#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

/// Fails, naming Shown, when Name in Dir no longer is the file of Stamp.
/// Throws TCreateFileError.
void CheckUnchanged(TDir& Dir, const std::string& Name, const TFileStamp& Stamp,
                    const std::string& Shown);

/// A replacement whose new text is complete, waiting for the flush it shares
/// with others before it takes its file's place.
struct TWaiting {
  TDirPtr Dir;
  std::string TempName;
  std::string TargetName;
  std::string Shown;
  TFileStamp Stamp;
  TFileId Id;  // of the new text's file, found again by TempName for its flush
  std::function<void()> Placed;
  bool InPlace = false;  // renamed over its file (set by the thread that put it in place)
};

/// A commit group of this platform. Used only by the thread that made it
/// (the run's own thread); its flushing thread is its own business.
class TPosixGroup : public TCommitGroup {
 public:
  /// Takes a finished replacement, Bytes long, and its temporary file; a
  /// full group is flushed and put in place. Throws as Finish does.
  virtual void Add(TWaiting One, std::uint64_t Bytes) = 0;
};

/// Starts a commit group.
std::unique_ptr<TPosixGroup> BeginGroup();

}  // namespace trovask::posix
