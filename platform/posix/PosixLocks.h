// Folder locks between processes: a run's shared lock and a restore's
// exclusive one, each on the folder's own descriptor (flock), each held
// until the folder's descriptor closes. The lock order is written at the top
// of PosixLocks.cpp.
#pragma once

#include <functional>

#include "platform/posix/PosixDirCache.h"

namespace trovask::posix {

/// Takes a run's shared lock on Dir in walk order, on the run's own thread.
/// When a restore holds the folder, GiveWay runs first (the run puts in
/// place all it holds outside the folders it is in) and then the lock is
/// waited for. Called outside any folder call (TDirUse), so that GiveWay
/// lets go of every folder it is done with. Throws TIoError, or what
/// GiveWay throws.
void LockForRun(TDir& Dir, const std::function<void()>& GiveWay);

/// Takes a run's shared lock on Dir out of walk order (a link's target, or
/// a file named alone): waits a bounded time, then throws TFolderBusyError.
void LockOutOfOrder(TDir& Dir);

/// Takes a restore's exclusive lock on Dir, in walk order, on the restore's
/// own thread. When a run holds the folder, GiveWay runs first (the restore
/// lets go of all it holds outside the folders it is in) and then the runs
/// that hold it are waited for. Called outside any folder call (TDirUse).
/// Throws TIoError, or what GiveWay throws.
void LockForRestore(TDir& Dir, const std::function<void()>& GiveWay);

/// Takes a restore's exclusive lock on Target, the folder of a link's
/// target, out of walk order (the link is in Dir, which the restore holds):
/// waits a bounded time, then throws TFolderBusyError. Nothing is taken
/// when the restore holds Target already, as Dir or above it.
void LockTargetForRestore(TDir& Target, const TDir& Dir);

}  // namespace trovask::posix
