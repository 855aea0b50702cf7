// The shell's folder dialog, rooted at the drives, with a folder preselected.
#pragma once

#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <string>

namespace trovask::win32ui {

/// The identifier of the folder the dialog preselects; replaced (and the
/// previous one released) by every call of ChooseFolder.
extern LPITEMIDLIST InitialFolderItem;

/// Shows the folder dialog owned by the main window with Title as its title
/// line and InitialFolder selected. Returns the chosen folder's path (a drive
/// root as "C:\"), or empty when the user cancelled.
std::string ChooseFolder(const std::string& Title, const std::string& InitialFolder);

/// The dialog's callback: selects InitialFolderItem once the dialog is ready.
int CALLBACK ChooseFolderCallback(HWND Dialog, UINT Message, LPARAM Value, LPARAM Data);

}  // namespace trovask::win32ui
