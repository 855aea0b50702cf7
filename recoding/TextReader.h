// Cuts a file into lines by the classic text-file rules: LF ends a line (a CR
// right before it belongs to the break), 0x1A ends the text, every other
// byte, a lone CR and a zero byte included, is part of the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "io/FileSystem.h"

namespace trovask {

/// How a line read ended: at LF, at CR LF, or without a break (the end of
/// the file or of the text).
enum class TLineBreak : std::uint8_t { None, Lf, CrLf };

class TTextReader {
 public:
  static constexpr std::size_t DefaultBlockSize = 256 * 1024;

  explicit TTextReader(TInputFile& File, std::size_t BlockSize = DefaultBlockSize);

  /// The file's first block, read now if nothing was read yet: a whole
  /// block (all of a shorter file) however short a read, and at least
  /// MarkBytes. Call only before the first line is read.
  std::string_view FirstBlock();
  static constexpr std::size_t MarkBytes = 4;  // the longest byte-order mark

  /// True when no byte is left or the next byte is 0x1A. Asked before each line.
  bool AtEndOfText();

  /// The next line without its break; valid until the next call. Call only
  /// when AtEndOfText() is false.
  std::string_view ReadTextLine();

  /// Reads the next line as ReadTextLine does, but at most MaxLength bytes
  /// of it at a time (MaxLength of 2 or more): Ended is false while more of
  /// the line follows, and the next call gives the next piece. A CR is part
  /// of the break only right before the LF, whichever piece it falls in.
  /// Valid until the next call. Call only when AtEndOfText() is false, or
  /// between pieces.
  std::string_view ReadTextPiece(std::size_t MaxLength, bool& Ended);

  /// The break of the line that the last ReadTextLine, or the last piece
  /// ReadTextPiece gave with Ended set, ended at.
  TLineBreak LastBreak() const noexcept { return LastBreak_; }

  /// The whole lines (each with its LF) that the current block holds from
  /// the reading position on, up to an end-of-text mark; empty when the
  /// next line is not whole in the block. Call only where a line starts.
  /// Valid until the block is read again.
  std::string_view TakeWholeLines();

  /// Where in the file the next byte read comes from.
  std::uint64_t Position() const noexcept { return Offset_ - (End_ - Pos_); }

  /// Goes to Offset in the file: reading starts there again.
  void SeekTo(std::uint64_t Offset);

  /// Reading goes on at Offset, where a line starts, the bytes before it
  /// having been read by others (Bytes more of them, counted in
  /// BytesRead). The file is sought only when it is read again.
  void SkipTo(std::uint64_t Offset, std::uint64_t Bytes) noexcept;

  /// Hands every byte from the current position to the end of the file (at
  /// the end of the text: the 0x1A and all after it) to Sink.
  template <typename TSink>
  void CopyRest(TSink&& Sink) {
    for (;;) {
      if (Pos_ < End_) Sink(std::string_view(Block_ + Pos_, End_ - Pos_));
      Pos_ = End_;
      if (!Fill()) return;
    }
  }

  /// Starts again from the first byte of the file.
  void Rewind();

  /// The file read.
  TInputFile& File() noexcept { return File_; }

  /// Bytes taken from the file so far (not reset by Rewind).
  std::uint64_t BytesRead() const noexcept { return BytesRead_; }

 private:
  bool Fill();  // reads the next block; false at the end of the file

  TInputFile& File_;
  // Left uninitialized (zeroing 256 KiB costs more than reading a small
  // file) and aligned to 64 bytes: a read into a buffer 16 bytes past a page
  // boundary, where a large heap block starts, copies several times slower
  // on some processors.
  static constexpr std::size_t BlockAlignment = 64;
  std::unique_ptr<char[]> Storage_;
  char* Block_;
  std::size_t BlockSize_;
  std::size_t Capacity_;  // of Block_: the first block may hold MarkBytes past a small block
  std::size_t Pos_ = 0;
  std::size_t End_ = 0;
  std::size_t Mark_ = 0;  // first 0x1A at or after Pos_ in the block, or End_
  bool Eof_ = false;
  std::string Carry_;       // a line that spans blocks
  std::string Piece_;       // a piece of a long line that spans blocks
  bool PendingCr_ = false;  // a CR held back from the end of the last piece
  TLineBreak LastBreak_ = TLineBreak::None;
  std::uint64_t BytesRead_ = 0;
  std::uint64_t Offset_ = 0;  // where in the file the block ends
  bool SeekFirst_ = false;    // the file is to be sought to Offset_ before it is read
};

/// The lines of one stretch of a file, read at its offset, so that several
/// threads can each read and cut a stretch of their own. A stretch owns the
/// lines that start in it, and reads on past its end to finish its last
/// one; the stretches of a file, one after the other from where a line
/// starts, give the lines a TTextReader gives, up to an end-of-text mark.
class TLineStretch {
 public:
  enum class TEnd : std::uint8_t {
    More,      // the lines go on in the next stretch, from EndAt()
    Text,      // an end-of-text mark at EndAt() ends the text
    File,      // the file ends at EndAt()
    LongLine,  // the line that starts at EndAt() is longer than a stretch may read on
  };

  /// Reads the stretch of Size bytes at Start and cuts it; First says that
  /// a line starts at Start, otherwise the stretch's lines start after the
  /// first LF from Start - 1 on. Its last line is read on past the stretch
  /// by at most Size bytes. Throws TIoError.
  void Read(TInputFile& File, std::uint64_t Start, std::size_t Size, bool First);

  /// Whole lines, each with its LF, from the first that starts in the
  /// stretch; with Text or File, those before the last line.
  std::string_view Lines() const noexcept { return Lines_; }
  /// With Text or File: the text's last line, which the mark or the file's
  /// end ends without a break; empty when the text ends after a break.
  std::string_view LastLine() const noexcept { return LastLine_; }
  TEnd End() const noexcept { return End_; }
  std::uint64_t EndAt() const noexcept { return EndAt_; }

 private:
  // Reads up to Size bytes at Offset into Data, as many as the file has.
  static std::size_t ReadFull(TInputFile& File, char* Data, std::size_t Size, std::uint64_t Offset);
  // Cuts the lines from Begin on where End, the mark or the file's end,
  // comes at Stop; the stretch's bytes were read from the file's From on.
  void EndWithin(std::size_t Begin, std::size_t Stop, TEnd End, std::uint64_t From);

  std::unique_ptr<char[]> Storage_;  // left uninitialized: only what is read is touched
  std::size_t Capacity_ = 0;
  std::string_view Lines_;
  std::string_view LastLine_;
  TEnd End_ = TEnd::More;
  std::uint64_t EndAt_ = 0;
};

}  // namespace trovask
