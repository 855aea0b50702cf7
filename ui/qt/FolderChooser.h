// The folder dialog that picks the folder of a run.
#pragma once

#include <QString>

class QWidget;

namespace trovask {

/// Shows a modal dialog over Owner, titled Title, that lists only folders of
/// the whole file system and opens on InitialFolder. Returns the chosen
/// folder's full path without a final separator ("/" for the root), or ""
/// when the user cancels.
QString ChooseFolder(QWidget* Owner, const QString& Title, const QString& InitialFolder);

}  // namespace trovask
