/*
 * Measures a path in characters, not bytes, and opens it only if it fits.
 */
#include "io/TextPath.h"

#include "io/IoErrors.h"

namespace trovask {

std::size_t PathLength(std::string_view Path) noexcept {
  std::size_t Count = 0;
  // é is C3 A9: C3 counts, A9 (10xxxxxx) does not.
  for (unsigned char Byte : Path) Count += (Byte & 0b1100'0000) != 0b1000'0000;
  return Count;
}

std::unique_ptr<TInputFile> OpenTextFile(TFileSystem& FileSystem, const std::string& Path) {
  if (PathLength(Path) > MaxTextPathLength) throw TIoError(ErrorFilenameTooLong);
  return FileSystem.OpenRead(Path);
}

}  // namespace trovask
