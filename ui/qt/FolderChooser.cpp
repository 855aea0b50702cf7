#include "ui/qt/FolderChooser.h"

#include <QDir>
#include <QFileDialog>

namespace trovask {

QString ChooseFolder(QWidget* Owner, const QString& Title, const QString& InitialFolder) {
  const QString Chosen =
      QFileDialog::getExistingDirectory(Owner, Title, InitialFolder, QFileDialog::ShowDirsOnly);
  if (Chosen.isEmpty()) return {};
  // cleanPath drops a final separator but keeps the root's.
  return QDir::cleanPath(QDir(Chosen).absolutePath());
}

}  // namespace trovask
