// The program's one window: two buttons that start and stop a run, and the
// line buffer the recoder fills for each file.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string_view>

#include "io/FileSystem.h"
#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "run/RunControl.h"
#include "run/RunState.h"

class QAction;
class QCloseEvent;
class QContextMenuEvent;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QPushButton;
class QResizeEvent;

namespace trovask {

/// The counters and stop flag of the window's runs; 0 / false at start.
extern TRunState RunState;

class TfrmMAin;

/// The one main window while the program runs, otherwise null.
extern TfrmMAin* frmMAin;

/// The application's title from the executable's path: the file name without
/// its folder, cut at its first ".", every letter after the first in lower case.
QString ApplicationTitle(const QString& ExecutablePath);

/// Shows Text in a modal box over Owner with no icon and one OK button that
/// Enter and Esc both press.
void ShowMessage(QWidget* Owner, const QString& Title, const QString& Text);

/// Shows an error's message in the modal error box over Owner: a stop icon,
/// one OK button, the text as ErrorBoxText makes it.
void ShowErrorBox(QWidget* Owner, const QString& Title, std::string_view Message);

/// Shows Text in a modal question box over Owner with Yes and No; Enter
/// presses the default one, Esc No. True when the user answered Yes.
bool AskYesNo(QWidget* Owner, const QString& Title, const QString& Text, bool YesByDefault);

/// True when a run over Folder would take a whole home, drive or system:
/// Folder is, by identity, the user's home folder, "/" or the root of the
/// file system that holds it (a mounted drive).
bool IsWholeTree(TFileSystem& FileSystem, const QString& Folder);

/// The one local folder that Data carries, as a clean absolute path; empty
/// when it carries anything else (files, several entries, no local path).
QString DroppedFolder(const QMimeData* Data);

class TfrmMAin : public QWidget {
  Q_OBJECT

 public:
  /// Asks the user for a folder; returns its full path, or "" on cancel.
  using TFolderChooser = std::function<QString(const QString& Title, const QString& InitialFolder)>;

  /// The window recodes into CodePage through FileSystem; both must outlive it.
  TfrmMAin(TFileSystem& FileSystem, const TCodePage& CodePage, QWidget* Parent = nullptr);

  /// Chooses a folder, recodes everything below it and shows the summary;
  /// an error ends the run and is shown in the error box instead. Ignored
  /// while a run is in progress.
  void Button1Click();

  /// Asks the run in progress to stop after the file it is on.
  void Button2Click();

  /// Recodes Folder as if it had been chosen in the dialog: a whole home,
  /// drive or "/" is asked about first. Ignored while a run is in progress.
  void RunFolder(const QString& Folder);

  /// Asks whether to recode a dropped Folder, and on Yes runs over it as
  /// RunFolder does.
  void FolderDropped(const QString& Folder);

  /// Chooses a folder and shows what a run over it would do, writing nothing.
  void Action1Click();

  /// Chooses a folder and, once the user confirms, puts back the files
  /// below it from their backups, then shows what was restored and left.
  void Action2Click();

  /// True between the start and the end of a run.
  bool Running() const noexcept { return Control_.Running(); }

  /// Caption of the summary and of the error box.
  QString Title;

  /// Asks for the folder of a run; the folder dialog unless replaced.
  TFolderChooser FolderChooser;

  /// The folder the dialog opens on, from the command line; the process's
  /// current folder when empty.
  QString StartFolder;

  QPushButton* Button1;
  QPushButton* Button2;
  /// The context menu's items: a check (dry run) and a restore.
  QAction* Action1;
  QAction* Action2;

  /// The text of the file being recoded; never shown.
  TLineBuffer Memo1;

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

 private:
  void PlaceButtons();
  // The folder the dialog opens on, with a final separator.
  QString InitialFolder() const;
  // Runs Start under the busy cursor, then shows its summary or its error.
  void RunAndShow(const std::function<TRunOutcome(const std::vector<std::string>&)>& Start,
                  const QString& Folder);

  TFileSystem& FileSystem_;
  const TCodePage& CodePage_;
  TRunControl Control_;
};

}  // namespace trovask
