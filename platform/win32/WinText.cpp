/*
 * Converts text between UTF-8 and the UTF-16 that Win32 calls take, and uses that to word system
 * errors and shape paths. WidePath leaves short paths as they are and makes longer ones absolute
 * before prefixing them; FullPathName makes a path absolute and converts it back. No state is kept
 * between calls, and malformed UTF-8 is replaced rather than reported.
 */
#include "platform/win32/WinText.h"

#include <vector>

namespace trovask::win32 {

std::wstring ToWide(std::string_view Text) {
  std::wstring Wide;
  Wide.reserve(Text.size());
  std::size_t I = 0;
  const auto Byte = [&](std::size_t At) { return static_cast<unsigned char>(Text[At]); };
  // Checks the bounds too, so a sequence cut off at the end fails its branch and its lead byte
  // alone becomes U+FFFD.
  const auto IsTail = [&](std::size_t At) { return At < Text.size() && (Byte(At) & 0xC0) == 0x80; };
  while (I < Text.size()) {
    const unsigned char Lead = Byte(I);
    char32_t Code = 0xFFFD;
    std::size_t Length = 1;
    if (Lead < 0x80) {
      Code = Lead;
    } else if (Lead >= 0xC2 && Lead < 0xE0 && IsTail(I + 1)) {
      Code = (char32_t{Lead & 0x1Fu} << 6) | (Byte(I + 1) & 0x3Fu);
      Length = 2;
    } else if (Lead >= 0xE0 && Lead < 0xF0 && IsTail(I + 1) && IsTail(I + 2)) {
      Code = (char32_t{Lead & 0x0Fu} << 12) | (char32_t{Byte(I + 1) & 0x3Fu} << 6) |
             (Byte(I + 2) & 0x3Fu);
      Length = 3;
      // An overlong form such as E0 80 80 would decode to 0; its three bytes together become one
      // U+FFFD.
      if (Code < 0x800) Code = 0xFFFD;
    } else if (Lead >= 0xF0 && Lead < 0xF5 && IsTail(I + 1) && IsTail(I + 2) && IsTail(I + 3)) {
      Code = (char32_t{Lead & 0x07u} << 18) | (char32_t{Byte(I + 1) & 0x3Fu} << 12) |
             (char32_t{Byte(I + 2) & 0x3Fu} << 6) | (Byte(I + 3) & 0x3Fu);
      Length = 4;
      if (Code < 0x10000 || Code > 0x10FFFF) Code = 0xFFFD;
    }
    if (Code >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      Code -= 0x10000;
      Wide.push_back(static_cast<wchar_t>(0xD800 + (Code >> 10)));
      Wide.push_back(static_cast<wchar_t>(0xDC00 + (Code & 0x3FF)));
    } else {
      Wide.push_back(static_cast<wchar_t>(Code));
    }
    I += Length;
  }
  return Wide;
}

std::string ToUtf8(std::wstring_view Text) {
  std::string Utf8;
  Utf8.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    char32_t Code = static_cast<char16_t>(Text[I]);
    // An unpaired surrogate falls through and is written as three bytes, D800 as ED A0 80, which
    // ToWide turns back into the same unit.
    if (Code >= 0xD800 && Code < 0xDC00 && I + 1 < Text.size()) {
      const char32_t Low = static_cast<char16_t>(Text[I + 1]);
      if (Low >= 0xDC00 && Low < 0xE000) {
        Code = 0x10000 + ((Code - 0xD800) << 10) + (Low - 0xDC00);
        ++I;
      }
    }
    if (Code < 0x80) {
      Utf8.push_back(static_cast<char>(Code));
    } else if (Code < 0x800) {
      Utf8.push_back(static_cast<char>(0xC0 | (Code >> 6)));
      Utf8.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
      Utf8.push_back(static_cast<char>(0xE0 | (Code >> 12)));
      Utf8.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
      Utf8.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else {
      Utf8.push_back(static_cast<char>(0xF0 | (Code >> 18)));
      Utf8.push_back(static_cast<char>(0x80 | ((Code >> 12) & 0x3F)));
      Utf8.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
      Utf8.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    }
  }
  return Utf8;
}

std::string SystemErrorText(DWORD Code) {
  wchar_t Buffer[256];
  // Length is 0 when the call fails, as for a code without a system text, and the result is then
  // empty.
  DWORD Length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, Code, 0, Buffer, 256, nullptr);
  return ToUtf8(std::wstring_view(Buffer, Length));
}

namespace {

std::wstring FullWidePath(const std::wstring& Path) {
  std::vector<wchar_t> Buffer(MAX_PATH);
  for (;;) {
    DWORD Length =
        ::GetFullPathNameW(Path.c_str(), static_cast<DWORD>(Buffer.size()), Buffer.data(), nullptr);
    if (Length == 0) return Path;
    // On success the length leaves out the terminator; for too small a buffer it is the size
    // needed with it, and the loop tries again with that.
    if (Length < Buffer.size()) return std::wstring(Buffer.data(), Length);
    Buffer.resize(Length);
  }
}

}  // namespace

std::wstring WidePath(const std::string& Path) {
  std::wstring Wide = ToWide(Path);
  // The plain form takes up to 259 characters; longer ones (a temporary
  // name or a backup beside a long path) need the extended form.
  if (Wide.size() < MAX_PATH || Wide.rfind(L"\\\\?\\", 0) == 0) return Wide;
  // The system takes the extended form literally, so relative parts and forward slashes must be
  // resolved first.
  std::wstring Full = FullWidePath(Wide);
  if (Full.rfind(L"\\\\?\\", 0) == 0 || Full.rfind(L"\\\\.\\", 0) == 0) return Full;
  // \\server\share\a becomes \\?\UNC\server\share\a.
  if (Full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + Full.substr(2);
  return L"\\\\?\\" + Full;
}

std::string FullPathName(const std::string& Path) { return ToUtf8(FullWidePath(ToWide(Path))); }

}  // namespace trovask::win32
