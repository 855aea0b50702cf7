// Failures at each step of a rewrite, produced through the file-system seam
// in front of the real file system: whatever fails, the original stays as it
// was, no temporary file is left, and the run ends with the right words.
#include <gtest/gtest.h>

#include "io/IoErrors.h"
#include "recoding/FileRecoder.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// One value is chosen per test and names the single step that fails. TFaultyFileSystem throws for
// OpenRead, BeginReplace and Backup itself, while TFaultyInput and TFaultyReplacement carry out
// the others; the remaining steps go to the real objects.
enum class TFault { OpenRead, ReadHalfway, BeginReplace, WriteHalfway, Flush, Backup, Commit };

class TFaultyInput final : public TInputFile {
 public:
  explicit TFaultyInput(std::unique_ptr<TInputFile> Real) : Real_(std::move(Real)) {}
  std::size_t Read(char* Buffer, std::size_t Size) override {
    // The fault waits until some bytes have been handed out, so the caller already holds data when
    // it strikes. The first call yields at most 4 bytes and the second throws; on an empty file
    // Given_ stays 0 and nothing fails.
    if (Given_ > 0) throw TIoError(1117);
    std::size_t Got = Real_->Read(Buffer, std::min<std::size_t>(Size, 4));
    Given_ += Got;
    return Got;
  }
  // Given_ is kept, so once bytes were given, a read after rewinding throws as well.
  void Rewind() override { Real_->Rewind(); }
  void Close() override { Real_->Close(); }
  TFileId Id() const override { return Real_->Id(); }

 private:
  std::unique_ptr<TInputFile> Real_;
  std::size_t Given_ = 0;
};

class TFaultyReplacement final : public TReplacement {
 public:
  TFaultyReplacement(std::unique_ptr<TReplacement> Real, TFault Fault)
      : Real_(std::move(Real)), Fault_(Fault) {}
  void Write(const char* Data, std::size_t Size) override {
    if (Fault_ == TFault::WriteHalfway) {
      // Half the data, rounded down, really goes out before the throw (13 bytes give 6), so there
      // is partial output that must not survive.
      Real_->Write(Data, Size / 2);
      throw TStreamWriteError();
    }
    Real_->Write(Data, Size);
  }
  void Flush() override {
    if (Fault_ == TFault::Flush) throw TStreamWriteError();
    Real_->Flush();
  }
  void KeepModificationTime() override { Real_->KeepModificationTime(); }
  void Commit(std::function<void()> Placed) override {
    // Throws ahead of the real commit, so Placed is not called and the original is still in place.
    // The path is fixed, which is why this case's expected message has no "%s".
    if (Fault_ == TFault::Commit) throw TCreateFileError("/x/f.txt", "Device or resource busy");
    Real_->Commit(std::move(Placed));
  }

 private:
  std::unique_ptr<TReplacement> Real_;
  TFault Fault_;
};

class TFaultyFileSystem final : public test::TForwardingFileSystem {
 public:
  explicit TFaultyFileSystem(TFault Fault) : Fault_(Fault) {}
  std::unique_ptr<TInputFile> OpenRead(TFolder& Folder, const std::string& Name) override {
    if (Fault_ == TFault::OpenRead) throw TIoError(5);
    auto File = Folder.OpenRead(Name);
    if (Fault_ == TFault::ReadHalfway) return std::make_unique<TFaultyInput>(std::move(File));
    return File;
  }
  std::unique_ptr<TReplacement> BeginReplace(TFolder& Folder, const std::string& Name,
                                             const TInputFile& Input) override {
    if (Fault_ == TFault::BeginReplace)
      throw TCreateFileError(FullPath(Folder.PathOf(Name)), "Permission denied");
    // The wrapper goes on whatever the fault is; for one it doesn't handle, it only forwards.
    return std::make_unique<TFaultyReplacement>(Folder.BeginReplace(Name, Input), Fault_);
  }
  TBackupOutcome MakeBackup(TFolder& Folder, const std::string& Name, const std::string& BackupName,
                            const TInputFile& Input) override {
    if (Fault_ == TFault::Backup)
      throw TCreateFileError(FullPath(Folder.PathOf(BackupName)), "No space left on device");
    return Folder.MakeBackup(Name, BackupName, Input);
  }

 private:
  TFault Fault_;
};

struct TFaultCase {
  const char* Name;
  TFault Fault;
  const char* Message;  // "%s" stands for the file's full path
  // Expected FilesRecoded after the failure: 0 when opening or reading fails, 1 from BeginReplace
  // on, although the file was not replaced.
  int Recoded;
};

const TFaultCase FaultCases[] = {
    {"OpenRefused", TFault::OpenRead, "File access denied", 0},
    {"ReadFailsHalfway", TFault::ReadHalfway, "I/O error 1117", 0},
    {"FileMayNotBeWritten", TFault::BeginReplace, "Cannot create file \"%s\". Permission denied",
     1},
    {"WriteFailsHalfway", TFault::WriteHalfway, "Stream write error", 1},
    {"FlushFails", TFault::Flush, "Stream write error", 1},
    {"BackupImpossible", TFault::Backup, "Cannot create file \"%s.bak\". No space left on device",
     1},
    {"ReplaceFails", TFault::Commit, "Cannot create file \"/x/f.txt\". Device or resource busy", 1},
};

class Faults : public testing::TestWithParam<TFaultCase> {};

TEST_P(Faults, LeaveTheOriginalAndNoTemporaryFile) {
  const TFaultCase& Case = GetParam();
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  // The Cyrillic letters take two bytes each in UTF-8 but one in page 1251, so a rewrite that went
  // through would change the bytes compared below.
  const std::string Original = "Привет\nhello\n";
  WriteBytes(File, Original);

  TFaultyFileSystem FileSystem(Case.Fault);
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder(FileSystem, test::CodePage(1251), State, Memo1, nullptr);
  std::string Expected = Case.Message;
  // Only the two characters of the placeholder are replaced, so "%s.bak" becomes the file's path
  // followed by ".bak".
  if (auto At = Expected.find("%s"); At != std::string::npos) Expected.replace(At, 2, File);
  try {
    Recoder.UTF8ToAnsii(File);
    // This records a failure without throwing, so the checks after the try block still run.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& Error) {
    EXPECT_EQ(Error.what(), Expected);
  }
  EXPECT_EQ(State.FilesSeen, 1);
  EXPECT_EQ(State.FilesRecoded, Case.Recoded);
  EXPECT_EQ(ReadBytes(File), Original);
  // A backup, where one was made before the failure, is the whole original.
  for (const std::string& Name : test::Names(Dir.Path())) {
    if (Name == "f.txt.bak") {
      EXPECT_EQ(ReadBytes(Dir / Name), Original);
    } else {
      // Any name besides the file and its backup fails here, which is how a leftover temporary
      // file is caught.
      EXPECT_EQ(Name, "f.txt");
    }
  }
}

// The case's Name becomes the test's suffix, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(FaultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace trovask
