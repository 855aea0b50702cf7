#include "ui/qt/MainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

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

}  // namespace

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
      CodePage_(CodePage),
      Control_(
          FileSystem, [this]() -> const TCodePage& { return CodePage_; }, RunState, Memo1,
          [] { QCoreApplication::processEvents(); }) {
  Control_.Settings.Workers = DefaultWorkers();
  Control_.Settings.LineThreads = DefaultLineThreads();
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

  QString InitialFolder = QDir::currentPath();
  if (!InitialFolder.endsWith(u'/')) InitialFolder += u'/';
  const QString Folder =
      FolderChooser(tr("Выберите Директорию с файлами, для перекодирования"), InitialFolder);
  if (Folder.isEmpty()) return;

  std::optional<TBusyCursor> Busy(std::in_place, *this);
  const TRunOutcome Outcome = Control_.Run({QFile::encodeName(Folder).toStdString()}, false);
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

void TfrmMAin::PlaceButtons() {
  const int Width = std::max(0, width() - ButtonLeft - ButtonRightGap);
  Button1->setGeometry(ButtonLeft, Button1Top, Width, ButtonHeight);
  Button2->setGeometry(ButtonLeft, Button2Top, Width, ButtonHeight);
}

}  // namespace trovask
