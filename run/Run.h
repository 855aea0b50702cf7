// One run, the same for the window and the command line: reset the counters,
// walk, report.
#pragma once

#include <string>
#include <vector>

#include "run/NameMasks.h"

namespace trovask {

class TFileRecoder;
class TFileSystem;
struct TFileCounts;
struct TRunState;

/// "Файлов перекодированых: R из S (*.txt)" from the counters, with the
/// include masks of the run in the brackets.
std::string SummaryText(const TRunState& RunState, const TNameMasks& Masks = TextFileMasks());

/// "Файлов будет перекодировано: R из S (*.txt)": what a dry run found.
std::string DryRunSummaryText(const TFileCounts& Counts, const TNameMasks& Masks = TextFileMasks());

/// Resets RunState, then takes each path in turn until a stop is requested:
/// a folder is walked; a file is recoded alone when AllowSingleFile is set
/// (whatever its name), otherwise ignored. The recoder must add to
/// RunState's counts. Finished files share their flushes to disk; those
/// finished before an error are still put in place. Returns the summary.
/// Errors end the run and pass through.
/// With Failures, an error of one file is added to them and the run goes on.
/// With Workers, that many threads prepare files while this one puts them
/// in place in walk order. Masks say which files and folders a walk takes
/// (a file named alone is taken whatever its name).
std::string RunRecoding(TFileSystem& FileSystem, TRunState& RunState, TFileRecoder& Recoder,
                        const std::vector<std::string>& Paths, bool AllowSingleFile,
                        std::vector<std::string>* Failures = nullptr, unsigned Workers = 0,
                        const TNameMasks& Masks = TextFileMasks());

}  // namespace trovask
