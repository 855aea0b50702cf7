// The commit group of the Windows build: new texts, each already flushed,
// put in place off the run's thread, a batch at a time.
#pragma once

#include <functional>
#include <memory>

#include "io/FileSystem.h"

namespace trovask::win32 {

/// A new text flushed to disk that waits to take its file's place.
/// Destroying one that was not put in place removes its temporary file.
/// Once handed to a group it is used by one thread at a time.
class TWinWaiting {
 public:
  virtual ~TWinWaiting() = default;
  /// Fails, naming the file, when the file is no longer the one the new
  /// text was made from, or another program holds it. Throws
  /// TCreateFileError.
  virtual void Check() = 0;
  /// Puts the new text in the file's place in one step, written through.
  /// Throws TCreateFileError.
  virtual void Place() = 0;
  /// The held folder it is in: files of one folder are put in place in
  /// the order they came, by one thread.
  virtual const void* Folder() const noexcept = 0;
  /// The file, as its folder's PathOf names it.
  virtual const std::string& Path() const noexcept = 0;
};

/// A commit group of this platform. Used only by the thread that made it
/// (the run's own thread); its placing threads are its own business.
class TWinGroup : public TCommitGroup {
 public:
  /// Takes a new text to put in place; Placed runs on this thread once it
  /// is. Throws what putting an earlier batch in place threw.
  virtual void Add(std::unique_ptr<TWinWaiting> One, std::function<void()> Placed) = 0;
};

/// Starts a commit group.
std::unique_ptr<TWinGroup> BeginWinGroup();

}  // namespace trovask::win32
