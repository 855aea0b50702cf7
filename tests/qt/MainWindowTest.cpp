#include "ui/qt/MainWindow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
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

  QTemporaryDir Temp;
  TfrmMAin Window{SystemFileSystem(), CodePage1251()};
  int ChooserCalls = 0;
  std::vector<TShownBox> Boxes;
  Qt::Key BoxKey = Qt::Key_Return;
  std::function<void()> OnBox;  // called as each box shows, before it is closed
  TModalWatch Watch{[this](QWidget* Modal) {
    if (OnBox) OnBox();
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

}  // namespace
}  // namespace trovask
