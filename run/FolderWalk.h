// The walk over a folder tree that hands every "*.txt" file to the recoder.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "io/FileSystem.h"
#include "run/NameMasks.h"

namespace trovask {

class TFileRecoder;
class TRecodingPool;

/// True when Name matches "*.txt", letters compared without case.
bool MatchesTextPattern(std::string_view Name) noexcept;

/// What the walk's caller says of an entry: go on (and, for a folder, enter
/// it), pass the entry over, or take no more entries at all.
enum class TWalkStep { Continue, Skip, Quit };

struct TWalkEntry {
  TFolder& Folder;  // the open folder that lists the entry
  const TFolderEntry& Entry;
  bool First;  // the first entry of its folder's listing
};

using TWalkVisitor = std::function<TWalkStep(const TWalkEntry& Entry)>;

/// Walks Folder and every folder below it depth-first, in listing order,
/// asking Visit about each entry that is a folder or a file (or a link to a
/// file that may be followed). Each listing is read whole before its entries
/// are handled; each subfolder is opened within its parent, never through a
/// link; a folder already on the current path is not entered again; a
/// subfolder that is gone or may not be listed is passed over. False when
/// Visit said Quit. Errors of Visit and of the listings pass through.
bool WalkFolder(TFolder& Folder, const TWalkVisitor& Visit);

/// The files that failed in a run that goes on after an error: "PATH: message".
using TFailures = std::vector<std::string>;

/// Called inside the handler of one file's error: with Failures, notes it
/// as "PATH: message" and returns, so the run goes on; without them, or when
/// the error came from putting a group of files in place, raises it again.
void KeepGoingOrRaise(TFileRecoder& Recoder, TFailures* Failures, const std::string& Path);

/// Recodes the file Name of Folder; with Failures, an error of that file
/// alone is added to them instead of ending the run.
void RecodeOne(TFileRecoder& Recoder, TFolder& Folder, const std::string& Name,
               TFailures* Failures);

/// The visitor of a recoding run: no entry but a folder's first once a stop
/// is requested, every file that Masks take to the recoder, each after its
/// folder's run lock (taken here, in walk order; Group and Pool are what the
/// run puts in place first when a restore holds the folder), and no folder
/// the masks exclude entered. Masks must outlive the visitor.
/// With Pool, files are handed to it instead of recoded one at a time.
TWalkVisitor RecodingVisitor(TFileRecoder& Recoder, const std::atomic<bool>& StopRequested,
                             TCommitGroup& Group, TFailures* Failures = nullptr,
                             TRecodingPool* Pool = nullptr,
                             const TNameMasks& Masks = TextFileMasks());

/// Walks Folder with the recoding visitor.
void FileFind(TFileRecoder& Recoder, const std::atomic<bool>& StopRequested, TFolder& Folder,
              TCommitGroup& Group, TFailures* Failures = nullptr, TRecodingPool* Pool = nullptr,
              const TNameMasks& Masks = TextFileMasks());

}  // namespace trovask
