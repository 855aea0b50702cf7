#include "ui/qt/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStorageInfo>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "ui/qt/BusyCursor.h"
#include "ui/qt/FolderChooser.h"

namespace trovask {

TRunState RunState;
TfrmMAin* frmMAin = nullptr;

namespace {

// The layout in pixels at 96 dpi; Qt scales it for other settings.
constexpr int ClientWidth = 194;
constexpr int ClientHeight = 60;
constexpr int ButtonLeft = 8;
constexpr int ButtonRightGap = 10;  // kept when the window is resized
constexpr int ButtonHeight = 22;
constexpr int Button1Top = 6;
constexpr int Button2Top = 32;
constexpr int FontPixelHeight = 11;  // 8 points at 96 dpi

void ShowBox(QWidget* Owner, QMessageBox::Icon Icon, const QString& Title, const QString& Text) {
  QMessageBox Box(Icon, Title, Text, QMessageBox::Ok, Owner);
  // File names in messages are shown as they are, never as markup.
  Box.setTextFormat(Qt::PlainText);
  Box.setDefaultButton(QMessageBox::Ok);
  Box.setEscapeButton(QMessageBox::Ok);
  Box.exec();
}

std::string Encoded(const QString& Path) { return QFile::encodeName(Path).toStdString(); }

}  // namespace

bool AskYesNo(QWidget* Owner, const QString& Title, const QString& Text, bool YesByDefault) {
  QMessageBox Box(QMessageBox::Question, Title, Text, QMessageBox::Yes | QMessageBox::No, Owner);
  Box.setTextFormat(Qt::PlainText);
  Box.setDefaultButton(YesByDefault ? QMessageBox::Yes : QMessageBox::No);
  Box.setEscapeButton(QMessageBox::No);
  return Box.exec() == QMessageBox::Yes;
}

bool IsWholeTree(TFileSystem& FileSystem, const QString& Folder) {
  // Names can lie (links, "..", a second mount of the same folder): the
  // folders are compared by identity.
  return IsSameFolderAsAny(
      FileSystem, Encoded(Folder),
      {Encoded(QDir::homePath()), "/", Encoded(QStorageInfo(Folder).rootPath())});
}

QString DroppedFolder(const QMimeData* Data) {
  if (Data == nullptr || !Data->hasUrls() || Data->urls().size() != 1) return {};
  const QUrl Url = Data->urls().front();
  if (!Url.isLocalFile()) return {};
  const QFileInfo Info(Url.toLocalFile());
  if (!Info.isDir()) return {};
  return QDir::cleanPath(Info.absoluteFilePath());
}

QString ApplicationTitle(const QString& ExecutablePath) {
  QString Name = QFileInfo(ExecutablePath).fileName();
  const qsizetype Dot = Name.indexOf(u'.');
  if (Dot >= 0) Name.truncate(Dot);
  if (Name.isEmpty()) return Name;
  const qsizetype FirstLength = Name.front().isHighSurrogate() && Name.size() > 1 ? 2 : 1;
  return Name.left(FirstLength) + Name.mid(FirstLength).toLower();
}

void ShowMessage(QWidget* Owner, const QString& Title, const QString& Text) {
  ShowBox(Owner, QMessageBox::NoIcon, Title, Text);
}

void ShowErrorBox(QWidget* Owner, const QString& Title, std::string_view Message) {
  const std::string Text = ErrorBoxText(Message);
  ShowBox(Owner, QMessageBox::Critical, Title,
          QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())));
}

TfrmMAin::TfrmMAin(TFileSystem& FileSystem, const TCodePage& CodePage, QWidget* Parent)
    : QWidget(Parent),
      Title(ApplicationTitle(QCoreApplication::applicationFilePath())),
      Button1(new QPushButton(tr("Выбрать директорию"), this)),
      Button2(new QPushButton(tr("Остановить"), this)),
      Action1(new QAction(tr("Проверить папку (без изменений)…"), this)),
      Action2(new QAction(tr("Восстановить из копий .bak…"), this)),
      FileSystem_(FileSystem),
      CodePage_(CodePage),
      Control_(
          FileSystem, [this]() -> const TCodePage& { return CodePage_; }, RunState, Memo1,
          [] { QCoreApplication::processEvents(); }) {
  Control_.Settings.Workers = DefaultWorkers();
  Control_.Settings.LineThreads = DefaultLineThreads();
  Control_.Settings.NoteLines = false;  // the window tells no lines
  Control_.LoadOtherCodePage = LoadCodePage;
  FolderChooser = [this](const QString& DialogTitle, const QString& InitialFolder) {
    return ChooseFolder(this, DialogTitle, InitialFolder);
  };

  setWindowTitle(tr("Trovask"));
  QFont Font = font();
  Font.setFamilies(
      {QStringLiteral("Tahoma"), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
  Font.setPixelSize(FontPixelHeight);
  setFont(Font);
  QPalette Palette = palette();
  Palette.setColor(QPalette::Window, Palette.color(QPalette::Button));
  setPalette(Palette);

  setTabOrder(Button1, Button2);
  connect(Button1, &QPushButton::clicked, this, &TfrmMAin::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TfrmMAin::Button2Click);
  // Queued: the dialog and the run come once the menu is gone.
  connect(Action1, &QAction::triggered, this, &TfrmMAin::Action1Click, Qt::QueuedConnection);
  connect(Action2, &QAction::triggered, this, &TfrmMAin::Action2Click, Qt::QueuedConnection);
  setAcceptDrops(true);

  resize(ClientWidth, ClientHeight);
  PlaceButtons();
  if (const QScreen* Screen = screen()) {
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), Screen->availableGeometry()));
  }
}

void TfrmMAin::Button1Click() {
  // The run lets events through, so a second click can arrive inside it.
  if (Control_.Running()) return;
  const QString Folder =
      FolderChooser(tr("Выберите Директорию с файлами, для перекодирования"), InitialFolder());
  if (Folder.isEmpty()) return;
  RunFolder(Folder);
}

void TfrmMAin::RunFolder(const QString& Folder) {
  if (Control_.Running()) return;
  // One Enter in a dialog opened on the home folder must not recode it all.
  if (IsWholeTree(FileSystem_, Folder) &&
      !AskYesNo(this, Title,
                tr("Перекодировать все файлы *.txt в «%1» и во всех вложенных папках?").arg(Folder),
                false)) {
    return;
  }
  RunAndShow([this](const auto& Paths) { return Control_.Run(Paths, false); }, Folder);
}

void TfrmMAin::FolderDropped(const QString& Folder) {
  if (Control_.Running()) return;
  if (!AskYesNo(this, Title, tr("Перекодировать файлы в папке «%1»?").arg(Folder), true)) return;
  RunFolder(Folder);
}

void TfrmMAin::Action1Click() {
  if (Control_.Running()) return;
  const QString Folder =
      FolderChooser(tr("Выберите папку для проверки (без изменений)"), InitialFolder());
  if (Folder.isEmpty()) return;
  RunAndShow([this](const auto& Paths) { return Control_.Check(Paths); }, Folder);
}

void TfrmMAin::Action2Click() {
  if (Control_.Running()) return;
  const QString Folder =
      FolderChooser(tr("Выберите папку для восстановления из копий .bak"), InitialFolder());
  if (Folder.isEmpty()) return;
  if (!AskYesNo(this, Title,
                tr("Восстановить файлы *.txt из копий .bak в «%1» и во всех вложенных папках? "
                   "Файлы, изменённые после перекодирования, останутся как есть.")
                    .arg(Folder),
                true)) {
    return;
  }
  RunAndShow([this](const auto& Paths) { return Control_.Restore(Paths); }, Folder);
}

QString TfrmMAin::InitialFolder() const {
  QString Folder = StartFolder.isEmpty() ? QDir::currentPath() : StartFolder;
  if (!Folder.endsWith(u'/')) Folder += u'/';
  return Folder;
}

void TfrmMAin::RunAndShow(const std::function<TRunOutcome(const std::vector<std::string>&)>& Start,
                          const QString& Folder) {
  std::optional<TBusyCursor> Busy(std::in_place, *this);
  const TRunOutcome Outcome = Start({Encoded(Folder)});
  // The boxes come after the run: no busy cursor over them.
  Busy.reset();
  if (!Outcome.Started) return;
  if (Outcome.Failed) {
    ShowErrorBox(this, Title, Outcome.Text);
  } else if (!Outcome.CloseWindow) {
    std::string Text = Outcome.Text;
    for (const std::string& Note : Outcome.Notes) Text += "\n" + Note;
    ShowMessage(this, Title, QString::fromStdString(Text));
  }
  if (Outcome.CloseWindow) close();
}

void TfrmMAin::Button2Click() { Control_.Stop(); }

void TfrmMAin::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  PlaceButtons();
}

void TfrmMAin::closeEvent(QCloseEvent* Event) {
  // Closing mid-run stops the run; the window closes once the file in
  // progress is done and the run has returned.
  if (Control_.RequestClose()) {
    QWidget::closeEvent(Event);
  } else {
    Event->ignore();
  }
}

void TfrmMAin::contextMenuEvent(QContextMenuEvent* Event) {
  // A window manager's title-bar menu is not the program's to extend; the
  // same two items are here, over the window and its buttons.
  QMenu Menu(this);
  Menu.addAction(Action1);
  Menu.addAction(Action2);
  Action1->setEnabled(!Control_.Running());
  Action2->setEnabled(!Control_.Running());
  Menu.exec(Event->globalPos());
  Action1->setEnabled(true);
  Action2->setEnabled(true);
}

void TfrmMAin::dragEnterEvent(QDragEnterEvent* Event) {
  if (!Control_.Running() && !DroppedFolder(Event->mimeData()).isEmpty()) {
    Event->acceptProposedAction();
  }
}

void TfrmMAin::dropEvent(QDropEvent* Event) {
  const QString Folder = DroppedFolder(Event->mimeData());
  if (Control_.Running() || Folder.isEmpty()) return;
  Event->acceptProposedAction();
  // The question comes once the drop is over, so that the program it came
  // from is not held while it waits for an answer and for the run.
  QTimer::singleShot(0, this, [this, Folder] { FolderDropped(Folder); });
}

void TfrmMAin::PlaceButtons() {
  const int Width = std::max(0, width() - ButtonLeft - ButtonRightGap);
  Button1->setGeometry(ButtonLeft, Button1Top, Width, ButtonHeight);
  Button2->setGeometry(ButtonLeft, Button2Top, Width, ButtonHeight);
}

}  // namespace trovask
