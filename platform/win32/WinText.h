// Text at the Win32 boundary: the core's UTF-8 strings and the wide strings
// of the "W" functions, and the system's words for an error number.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace trovask::win32 {

/// UTF-8 to UTF-16. A lone surrogate encoded the way ToUtf8 encodes it comes
/// back as itself, so every name a listing gives can be opened again.
std::wstring ToWide(std::string_view Text);

/// UTF-16 to UTF-8; a lone surrogate is kept as its three-byte form.
std::string ToUtf8(std::wstring_view Text);

/// The system's text for a Win32 error number in the system's language, as
/// UTF-8; empty when the system has none of at most 255 characters.
std::string SystemErrorText(DWORD Code);

/// A wide path for the file functions: as given while it is short, otherwise
/// made absolute with the "\\?\" prefix, so that long names still work.
std::wstring WidePath(const std::string& Path);

/// Path made absolute by GetFullPathNameW, as UTF-8.
std::string FullPathName(const std::string& Path);

}  // namespace trovask::win32
