#include "ui/qt/MainWindow.h"

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tests/qt/ModalWatch.h"
#include "tests/qt/ScratchHome.h"

namespace trovask {
namespace {

using test::PressOnBoxes;
using test::TModalWatch;
using test::TShownBox;

namespace fs = std::filesystem;

// The caption of every box: the title of this test binary.
const QString BoxTitle = QStringLiteral("trovask_qt_tests");

void WriteFile(const fs::path& Path, const std::string& Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

const TCodePage& CodePage1251() {
  static const std::unique_ptr<TCodePage> CodePage = LoadCodePage(1251);
  return *CodePage;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Temp.isValid()); }

  fs::path Root() const { return fs::path(Temp.path().toStdString()); }

  // Answers the folder dialog with Folder; on its first call also runs
  // Then, if given, as soon as the run lets events through.
  void ChooseOnce(const fs::path& Folder, std::function<void()> Then = {}) {
    Window.FolderChooser = [this, Folder, Then](const QString&, const QString&) {
      if (++ChooserCalls == 1 && Then) QTimer::singleShot(0, &Window, Then);
      return QString::fromStdString(Folder.string());
    };
  }

  void Click(QPushButton* Button) { QTest::mouseClick(Button, Qt::LeftButton); }

  // Lets posted events run until Count boxes have been answered, and a
  // little longer, so that a box too many shows too.
  void WaitForBoxes(std::size_t Count) {
    if (QTest::qWaitFor([&] { return Boxes.size() >= Count; }, 10000)) QTest::qWait(50);
  }

  QTemporaryDir Temp;
  TfrmMAin Window{SystemFileSystem(), CodePage1251()};
  int ChooserCalls = 0;
  std::vector<TShownBox> Boxes;
  Qt::Key BoxKey = Qt::Key_Return;
  std::function<void()> OnBox;  // called as each box shows, before it is closed
  // The buttons that answer the Yes / No boxes, in turn; No once they run out.
  std::vector<QMessageBox::StandardButton> Answers;
  // The context menu's items as it showed them, and the one to choose.
  QStringList MenuItems;
  QString MenuChoice;
  TModalWatch Watch{[this](QWidget* Modal) {
    if (auto* Menu = qobject_cast<QMenu*>(Modal)) {
      MenuItems.clear();
      QAction* Chosen = nullptr;
      for (QAction* Action : Menu->actions()) {
        MenuItems << Action->text();
        if (Action->text() == MenuChoice && Action->isEnabled()) Chosen = Action;
      }
      if (Chosen != nullptr) {
        Menu->setActiveAction(Chosen);
        QTest::keyClick(Menu, Qt::Key_Return);
      }
      if (Menu->isVisible()) Menu->close();
      return;
    }
    if (OnBox) OnBox();
    auto* Box = qobject_cast<QMessageBox*>(Modal);
    if (Box != nullptr && Box->standardButtons().testFlag(QMessageBox::Yes)) {
      TShownBox Shown{Box->windowTitle(), Box->text(), Box->icon(), Box->standardButtons()};
      Shown.Default = Box->standardButton(Box->defaultButton());
      const QMessageBox::StandardButton Answer = Answers.empty() ? QMessageBox::No : Answers[0];
      if (!Answers.empty()) Answers.erase(Answers.begin());
      Boxes.push_back(Shown);
      Box->button(Answer)->click();
      return;
    }
    PressOnBoxes(Boxes, BoxKey)(Modal);
  }};
};

TEST_F(MainWindowTest, StartsWithTwoButtonsInA194By60ClientArea) {
  EXPECT_EQ(Window.windowTitle(), "Trovask");
  EXPECT_EQ(Window.size(), QSize(194, 60));
  EXPECT_EQ(Window.Button1->text(), "Выбрать директорию");
  EXPECT_EQ(Window.Button2->text(), "Остановить");
  EXPECT_EQ(Window.Button1->geometry(), QRect(8, 6, 176, 22));
  EXPECT_EQ(Window.Button2->geometry(), QRect(8, 32, 176, 22));
  // The line buffer is no widget: the buttons are the only children.
  EXPECT_EQ(Window.findChildren<QWidget*>(), (QList<QWidget*>{Window.Button1, Window.Button2}));
  EXPECT_EQ(Window.Button1->nextInFocusChain(), Window.Button2);
  EXPECT_EQ(Window.Button2->nextInFocusChain(), &Window);

  Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
  const QPoint Offset = Window.geometry().center() - Window.screen()->availableGeometry().center();
  EXPECT_LE(Offset.manhattanLength(), 1);
}

TEST_F(MainWindowTest, ButtonsFollowTheWidthWithGapsOf8And10) {
  Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
  for (const int Width : {300, 194, 120}) {
    Window.resize(Width, 90);
    EXPECT_EQ(Window.Button1->geometry(), QRect(8, 6, Width - 18, 22)) << Width;
    EXPECT_EQ(Window.Button2->geometry(), QRect(8, 32, Width - 18, 22)) << Width;
  }
}

TEST(ApplicationTitleTest, IsTheFileNameCutAtItsFirstDotInLowerCaseAfterTheFirstLetter) {
  struct TRow {
    const char* Name;
    QString Path;
    QString Title;
  };
  const TRow Rows[] = {
      {"PlainName", "/usr/bin/trovask", "trovask"},
      {"ExtensionAndCapitals", "/opt/tools/TROVASK.EXE", "Trovask"},
      {"CutAtTheFirstDot", "/opt/Tro.Va.Sk", "Tro"},
      {"DotsInTheFolderDoNotCount", "/opt/my.tools/ReCoder", "Recoder"},
      {"CyrillicLetters", "/opt/ПЕРЕКОДИРОВЩИК.bin", "Перекодировщик"},
      {"NothingBeforeTheDot", "/opt/.hidden", ""},
  };
  for (const TRow& Row : Rows) {
    EXPECT_EQ(ApplicationTitle(Row.Path), Row.Title) << Row.Name;
  }
}

// A whole run started by a click: the files below the chosen folder are
// recoded and the summary names both counters.
TEST_F(MainWindowTest, RunRecodesTheTreeAndShowsTheSummary) {
  struct TRow {
    const char* Name;
    std::map<std::string, std::string> Before;
    std::map<std::string, std::string> After;  // files that must hold these bytes
    QString Summary;
  };
  const TRow Rows[] = {
      {"TwoOfThreeRecoded",
       {{"a.txt", "Привет\n"}, {"sub/b.TXT", "plain"}, {"sub/c.txt", ""}, {"d.md", "Привет\n"}},
       {{"a.txt", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n"},
        {"a.txt.bak", "Привет\n"},
        {"sub/b.TXT", "plain\r\n"},
        {"sub/c.txt", ""},
        {"d.md", "Привет\n"}},
       "Файлов перекодированых: 2 из 3 (*.txt)"},
      {"NoTextFiles",
       {{"d.md", "Привет\n"}},
       {{"d.md", "Привет\n"}},
       "Файлов перекодированых: 0 из 0 (*.txt)"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const fs::path Folder = Root() / Row.Name;
    fs::create_directories(Folder);
    for (const auto& [Name, Bytes] : Row.Before) WriteFile(Folder / Name, Bytes);
    ChooseOnce(Folder);
    Boxes.clear();

    Click(Window.Button2);  // a stop outside a run does not cut the next one short
    Click(Window.Button1);

    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Row.Summary);
    EXPECT_EQ(Boxes[0].Title, BoxTitle);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::NoIcon);
    EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Ok);
    EXPECT_TRUE(Boxes[0].ClosedWithOk);
    for (const auto& [Name, Bytes] : Row.After) EXPECT_EQ(ReadFile(Folder / Name), Bytes) << Name;
    EXPECT_FALSE(fs::exists(Folder / "sub/c.txt.bak"));
  }
}

// The window shows that it works: the busy cursor over it and its buttons
// while the run goes on, its own cursor again before the summary.
TEST_F(MainWindowTest, ShowsTheBusyCursorDuringARun) {
  WriteFile(Root() / "a.txt", "line\n");
  Qt::CursorShape WindowDuring = Qt::ArrowCursor;
  Qt::CursorShape ButtonDuring = Qt::ArrowCursor;
  bool Running = false;
  ChooseOnce(Root(), [&] {
    Running = Window.Running();
    WindowDuring = Window.cursor().shape();
    ButtonDuring = Window.Button2->cursor().shape();
  });
  Qt::CursorShape AtTheSummary = Qt::BusyCursor;
  OnBox = [&] { AtTheSummary = Window.cursor().shape(); };

  Click(Window.Button1);

  EXPECT_TRUE(Running);
  EXPECT_EQ(WindowDuring, Qt::BusyCursor);
  EXPECT_EQ(ButtonDuring, Qt::BusyCursor);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(AtTheSummary, Qt::ArrowCursor);
  EXPECT_EQ(Window.cursor().shape(), Qt::ArrowCursor);
}

// Characters the code page lacks: one more line under the summary.
TEST_F(MainWindowTest, ALossyRunSaysSoUnderTheSummary) {
  WriteFile(Root() / "a.txt", "\xE4\xB8\xAD\xE6\x96\x87 Привет\n");  // two Chinese characters
  WriteFile(Root() / "b.txt", "Привет\n");
  ChooseOnce(Root());
  Click(Window.Button1);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text,
            "Файлов перекодированых: 2 из 2 (*.txt)\n"
            "Заменено символов, которых нет в кодовой странице 1251 (кириллица): 2 в 1 файле; "
            "исходный текст сохранён в копиях .bak");
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::NoIcon);
}

TEST_F(MainWindowTest, EscapeAlsoClosesTheSummaryWithOk) {
  BoxKey = Qt::Key_Escape;
  ChooseOnce(Root());
  Click(Window.Button1);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_TRUE(Boxes[0].ClosedWithOk);
}

TEST_F(MainWindowTest, CancelShowsNothingAndKeepsTheCounters) {
  const QString StartFolder = QString::fromStdString(Root().string());
  const QString SavedFolder = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(StartFolder));
  QString Title, InitialFolder;
  Window.FolderChooser = [&](const QString& DialogTitle, const QString& Folder) {
    Title = DialogTitle;
    InitialFolder = Folder;
    return QString();
  };
  RunState.FilesSeen = 5;
  RunState.FilesRecoded = 3;

  Click(Window.Button1);
  QDir::setCurrent(SavedFolder);

  EXPECT_EQ(Title, "Выберите Директорию с файлами, для перекодирования");
  EXPECT_EQ(InitialFolder, StartFolder + "/");
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(RunState.FilesSeen, 5);
  EXPECT_EQ(RunState.FilesRecoded, 3);
}

// Three files, and a stop (with a second start, which is ignored) while the
// first one is being recoded: the run ends after it.
TEST_F(MainWindowTest, StopDuringARunEndsItAfterTheFileInProgress) {
  for (const char* Name : {"a.txt", "b.txt", "c.txt"}) WriteFile(Root() / Name, "line\n");
  bool BothEnabled = false;
  ChooseOnce(Root(), [&] {
    BothEnabled = Window.Button1->isEnabled() && Window.Button2->isEnabled();
    Click(Window.Button1);
    Click(Window.Button2);
  });

  Click(Window.Button1);

  EXPECT_TRUE(BothEnabled);
  EXPECT_EQ(ChooserCalls, 1);
  ASSERT_EQ(Boxes.size(), 1u);
  // The summary as it is, and one line saying that the run was stopped.
  EXPECT_EQ(Boxes[0].Text,
            "Файлов перекодированых: 1 из 1 (*.txt)\nЗапуск остановлен: просмотрены не все файлы");
  EXPECT_EQ(QDir(Temp.path()).entryList({"*.bak"}, QDir::Files).size(), 1);
}

TEST_F(MainWindowTest, ClosingDuringARunStopsItAndClosesAfterwards) {
  for (const char* Name : {"a.txt", "b.txt"}) WriteFile(Root() / Name, "line\n");
  Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
  bool OpenAfterClose = false;
  ChooseOnce(Root(), [&] {
    Window.close();
    OpenAfterClose = Window.isVisible();
  });

  Click(Window.Button1);

  EXPECT_TRUE(OpenAfterClose);
  EXPECT_FALSE(Window.isVisible());
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(RunState.FilesSeen, 1);
}

TEST_F(MainWindowTest, AnErrorEndsTheRunInTheErrorBoxAndTheNextRunWorks) {
  // A file path of more than 259 characters cannot be opened.
  const fs::path Deep = Root() / "deep" / std::string(120, 'a') / std::string(120, 'b');
  WriteFile(Deep / (std::string(40, 'c') + ".txt"), "line\n");
  ChooseOnce(Root() / "deep");
  Click(Window.Button1);

  WriteFile(Root() / "good" / "a.txt", "line\n");
  ChooseOnce(Root() / "good");
  Click(Window.Button1);

  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[0].Text, "I/O error 206.");
  EXPECT_EQ(Boxes[0].Title, BoxTitle);
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Ok);
  EXPECT_TRUE(Boxes[0].ClosedWithOk);
  EXPECT_EQ(Boxes[1].Text, "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_FALSE(Window.Running());
}

// The folder given on the command line is where every dialog opens; the
// dialog still has to be confirmed before anything runs.
TEST_F(MainWindowTest, TheStartFolderIsWhereEveryDialogOpens) {
  const QString Start = QString::fromStdString((Root() / "start").string());
  ASSERT_TRUE(QDir().mkpath(Start));
  Window.StartFolder = Start;
  struct TRow {
    const char* Name;
    std::function<void()> Open;
    QString Title;
  };
  const TRow Rows[] = {
      {"FirstButton", [&] { Click(Window.Button1); },
       "Выберите Директорию с файлами, для перекодирования"},
      {"Check", [&] { Window.Action1Click(); }, "Выберите папку для проверки (без изменений)"},
      {"Restore", [&] { Window.Action2Click(); },
       "Выберите папку для восстановления из копий .bak"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    QString Title, InitialFolder;
    Window.FolderChooser = [&](const QString& DialogTitle, const QString& Folder) {
      Title = DialogTitle;
      InitialFolder = Folder;
      return QString();
    };
    Row.Open();
    EXPECT_EQ(Title, Row.Title);
    EXPECT_EQ(InitialFolder, Start + "/");
  }
  EXPECT_TRUE(Boxes.empty());
}

// Only one local folder may be dropped; it is asked about first, and on Yes
// runs as a folder chosen in the dialog.
TEST_F(MainWindowTest, ADroppedFolderIsAskedAboutAndRunsOnYes) {
  const fs::path Folder = Root() / "dropped";
  WriteFile(Folder / "a.txt", "Привет\n");
  WriteFile(Root() / "b.txt", "Привет\n");
  const QUrl FolderUrl = QUrl::fromLocalFile(QString::fromStdString(Folder.string()));
  const QUrl FileUrl = QUrl::fromLocalFile(QString::fromStdString((Root() / "b.txt").string()));
  const struct {
    const char* Name;
    QList<QUrl> Urls;
    bool Accepted;
  } Enters[] = {
      {"AFolder", {FolderUrl}, true},
      {"AFile", {FileUrl}, false},
      {"TwoFolders", {FolderUrl, QUrl::fromLocalFile(Temp.path())}, false},
      {"NotLocal", {QUrl("https://example.invalid/texts/")}, false},
  };
  for (const auto& Enter : Enters) {
    QMimeData Data;
    Data.setUrls(Enter.Urls);
    QDragEnterEvent Event(QPoint(10, 10), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&Window, &Event);
    EXPECT_EQ(Event.isAccepted(), Enter.Accepted) << Enter.Name;
  }

  const QString Question =
      "Перекодировать файлы в папке «" + QString::fromStdString(Folder.string()) + "»?";
  for (const QMessageBox::StandardButton Answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(Answer == QMessageBox::Yes ? "Yes" : "No");
    Boxes.clear();
    Answers = {Answer};
    QMimeData Data;
    Data.setUrls({FolderUrl});
    // As a real drag does: the window is entered, then the folder dropped.
    QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&Window, &Enter);
    QCoreApplication::postEvent(&Window, new QDropEvent(QPointF(10, 10), Qt::CopyAction, &Data,
                                                        Qt::LeftButton, Qt::NoModifier));
    WaitForBoxes(Answer == QMessageBox::Yes ? 2 : 1);
    ASSERT_EQ(Boxes.size(), Answer == QMessageBox::Yes ? 2u : 1u);
    EXPECT_EQ(Boxes[0].Text, Question);
    EXPECT_EQ(Boxes[0].Title, BoxTitle);
    EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(ReadFile(Folder / "a.txt"),
              Answer == QMessageBox::Yes ? "\xCF\xF0\xE8\xE2\xE5\xF2\r\n" : "Привет\n");
    if (Answer == QMessageBox::Yes) {
      EXPECT_EQ(Boxes[1].Text, "Файлов перекодированых: 1 из 1 (*.txt)");
    }
  }
  EXPECT_EQ(ReadFile(Root() / "b.txt"), "Привет\n");
  EXPECT_EQ(ChooserCalls, 0);
}

// The context menu (over the window and over its buttons) checks a folder
// without writing and restores one from its backups after a confirmation.
TEST_F(MainWindowTest, TheContextMenuChecksAndRestoresAFolder) {
  const fs::path Folder = Root() / "texts";
  WriteFile(Folder / "a.txt", "Привет\n");
  WriteFile(Folder / "sub/b.txt", "\xE4\xB8\xAD Да\n");
  WriteFile(Folder / "c.txt", "\xCF\xF0\xE8\n");
  QString Title;
  const TfrmMAin::TFolderChooser Chooser = [&](const QString& DialogTitle, const QString&) {
    Title = DialogTitle;
    return QString::fromStdString(Folder.string());
  };
  Window.FolderChooser = Chooser;
  const QString Check = "Проверить папку (без изменений)…";
  const QString Restore = "Восстановить из копий .bak…";
  const auto Choose = [&](const QString& Item, QWidget* Over, std::size_t Count) {
    MenuChoice = Item;
    Boxes.clear();
    QCoreApplication::postEvent(Over, new QContextMenuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                                                            Over->mapToGlobal(QPoint(5, 5))));
    WaitForBoxes(Count);
  };

  Choose(Check, &Window, 1);
  EXPECT_EQ(MenuItems, (QStringList{Check, Restore}));
  EXPECT_EQ(Title, "Выберите папку для проверки (без изменений)");
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text,
            "Файлов будет перекодировано: 2 из 3 (*.txt)\n"
            "Будет заменено символов, которых нет в кодовой странице 1251 (кириллица): 1 в 1 "
            "файле; пробный прогон, ничего не записано");
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::NoIcon);
  EXPECT_EQ(ReadFile(Folder / "a.txt"), "Привет\n");
  EXPECT_FALSE(fs::exists(Folder / "a.txt.bak"));

  // Recoded, then one file edited since: a restore leaves it and says why.
  ChooseOnce(Folder);
  Click(Window.Button1);
  WriteFile(Folder / "sub/b.txt", "edited\r\n");
  Window.FolderChooser = Chooser;

  Answers = {QMessageBox::No};
  Choose(Restore, Window.Button1, 1);
  EXPECT_EQ(Boxes[0].Text,
            "Восстановить файлы *.txt из копий .bak в «" + QString::fromStdString(Folder.string()) +
                "» и во всех вложенных папках? Файлы, изменённые после перекодирования, "
                "останутся как есть.");
  EXPECT_EQ(ReadFile(Folder / "a.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");

  Answers = {QMessageBox::Yes};
  Choose(Restore, Window.Button1, 2);
  EXPECT_EQ(Title, "Выберите папку для восстановления из копий .bak");
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1].Text,
            "Файлов восстановлено: 1 из 2 (*.txt.bak)\n"
            "Оставлено файлов: 1 (файл изменён после перекодирования или копия .bak не от него; "
            "копия .bak не тронута)\n" +
                QString::fromStdString((Folder / "sub/b.txt").string()));
  EXPECT_EQ(ReadFile(Folder / "a.txt"), "Привет\n");
  EXPECT_FALSE(fs::exists(Folder / "a.txt.bak"));
  EXPECT_EQ(ReadFile(Folder / "sub/b.txt"), "edited\r\n");
  EXPECT_TRUE(fs::exists(Folder / "sub/b.txt.bak"));
}

// A check and a restore run as a run does: the busy cursor, the stop button
// heard, a second start ignored.
TEST_F(MainWindowTest, ACheckAndARestoreRunLikeARun) {
  struct TRow {
    const char* Name;
    std::function<void()> Start;
    std::function<bool(const fs::path&)> Started;  // the first file is done
    QString Summary;
  };
  const auto BackupGone = [](const fs::path& Folder) {
    return !fs::exists(Folder / "1/a.txt.bak") || !fs::exists(Folder / "2/a.txt.bak") ||
           !fs::exists(Folder / "3/a.txt.bak");
  };
  const TRow Rows[] = {
      {"Check", [&] { Window.Action1Click(); }, [](const fs::path&) { return true; },
       "Файлов будет перекодировано: 0 из 1 (*.txt)\nЗапуск остановлен: просмотрены не все "
       "файлы\nБудет заменено символов, которых нет в кодовой странице 1251 (кириллица): 0 в 0 "
       "файлах; пробный прогон, ничего не записано"},
      {"Restore", [&] { Window.Action2Click(); }, BackupGone,
       "Файлов восстановлено: 1 из 1 (*.txt.bak)\n"
       "Восстановление остановлено: просмотрены не все файлы"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const fs::path Folder = Root() / Row.Name;
    for (const char* Name : {"1/a.txt", "2/a.txt", "3/a.txt"}) {
      WriteFile(Folder / Name, "\xCF\xF0\xE8\r\n");
      WriteFile(Folder / (std::string(Name) + ".bak"), "При\n");
    }
    Boxes.clear();
    ChooserCalls = 0;
    Answers = {QMessageBox::Yes};
    bool Running = false;
    Qt::CursorShape During = Qt::ArrowCursor;
    // A restore asks first: what is tried during the run waits for it.
    std::function<void()> WhenRunning = [&] {
      if (!Window.Running() && !Boxes.empty()) return;  // over before it was seen
      if (!Window.Running() || !Row.Started(Folder)) {
        QTimer::singleShot(0, &Window, WhenRunning);
        return;
      }
      Running = true;
      During = Window.cursor().shape();
      Row.Start();
      Click(Window.Button1);
      Click(Window.Button2);
    };
    ChooseOnce(Folder, WhenRunning);
    Row.Start();
    EXPECT_TRUE(Running);
    EXPECT_EQ(During, Qt::BusyCursor);
    EXPECT_EQ(ChooserCalls, 1);
    ASSERT_FALSE(Boxes.empty());
    EXPECT_EQ(Boxes.back().Text, Row.Summary);
    EXPECT_EQ(Window.cursor().shape(), Qt::ArrowCursor);
  }
}

// The home folder, "/" and a drive's root are known by identity, however
// their names are written.
TEST(WholeTree, HomeRootAndDrivesAreKnownByIdentity) {
  test::TScratchHome Home;
  ASSERT_TRUE(Home.IsValid());
  ASSERT_TRUE(QDir(Home.Path()).mkpath("sub"));
  QTemporaryDir Other;
  ASSERT_TRUE(QFile::link(Home.Path(), Other.path() + "/home-link"));
  ASSERT_TRUE(QFile::link("/", Other.path() + "/root-link"));
  struct TRow {
    const char* Name;
    QString Folder;
    bool Whole;
  };
  const TRow Rows[] = {
      {"Home", Home.Path(), true},
      {"HomeThroughALink", Other.path() + "/home-link", true},
      {"HomeWithDots", Home.Path() + "/sub/..", true},
      {"BelowHome", Home.Path() + "/sub", false},
      {"Root", "/", true},
      {"RootThroughALink", Other.path() + "/root-link", true},
      {"AnotherFolder", Other.path(), false},
  };
  for (const TRow& Row : Rows) {
    EXPECT_EQ(IsWholeTree(SystemFileSystem(), Row.Folder), Row.Whole) << Row.Name;
  }
}

// A dialog opened on the home folder must not recode it all on one Enter:
// No is the default, and only Yes runs.
TEST_F(MainWindowTest, TheHomeFolderIsAskedAboutFirst) {
  test::TScratchHome Home;
  ASSERT_TRUE(Home.IsValid());
  const fs::path Folder = Home.Path().toStdString();
  WriteFile(Folder / "a.txt", "Привет\n");
  const QString Question =
      "Перекодировать все файлы *.txt в «" + Home.Path() + "» и во всех вложенных папках?";
  for (const QMessageBox::StandardButton Answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(Answer == QMessageBox::Yes ? "Yes" : "No");
    Boxes.clear();
    Answers = {Answer};
    ChooseOnce(Folder);
    Click(Window.Button1);
    ASSERT_EQ(Boxes.size(), Answer == QMessageBox::Yes ? 2u : 1u);
    EXPECT_EQ(Boxes[0].Text, Question);
    EXPECT_EQ(Boxes[0].Default, QMessageBox::No);
    EXPECT_EQ(ReadFile(Folder / "a.txt"),
              Answer == QMessageBox::Yes ? "\xCF\xF0\xE8\xE2\xE5\xF2\r\n" : "Привет\n");
  }
  EXPECT_EQ(Boxes[1].Text, "Файлов перекодированых: 1 из 1 (*.txt)");
}

}  // namespace
}  // namespace trovask
