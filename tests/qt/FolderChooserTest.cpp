/*
 * Drives the modal folder dialog from inside: a watch set up before ChooseFolder gets the dialog
 * while that call is still waiting, notes what it shows in local variables and closes it as a user
 * would. The expectations run once the call has returned. One test covers the folder going in and
 * out, the other the language of Qt's own labels.
 */
#include "ui/qt/FolderChooser.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <functional>

#include "tests/qt/ModalWatch.h"
#include "tests/qt/ScratchHome.h"
#include "ui/qt/QtTranslations.h"

namespace trovask {
namespace {

// What the dialog's OK button does.
void Accept(QFileDialog& Dialog) { static_cast<QDialog&>(Dialog).accept(); }

// The real dialog, Qt's own so that it runs offscreen: it opens on the
// preselected folder and hands back the folder the user ends on.
TEST(FolderChooserTest, OpensOnTheInitialFolderAndReturnsTheChosenOne) {
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QTemporaryDir Temp;
  ASSERT_TRUE(Temp.isValid());
  // The temporary path may lead through a link; resolving it gives the expected strings one
  // link-free spelling.
  const QString Root = QDir(Temp.path()).canonicalPath();
  ASSERT_TRUE(QDir(Root).mkpath("A/B"));

  struct TRow {
    const char* Name;
    QString InitialFolder;
    // Has to close the dialog, or ChooseFolder would not return.
    std::function<void(QFileDialog&)> User;
    QString Expected;
  };
  const TRow Rows[] = {
      {"Subfolder", Root + "/A/",
       [&](QFileDialog& Dialog) {
         // Moves from A to its subfolder B, so the result differs from the folder the dialog
         // opened on.
         Dialog.selectFile(Root + "/A/B");
         Accept(Dialog);
       },
       Root + "/A/B"},
      {"TheRootKeepsItsSeparator", "/", [](QFileDialog& Dialog) { Accept(Dialog); }, "/"},
      {"Cancel", Root + "/A/", [](QFileDialog& Dialog) { Dialog.reject(); }, ""},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    QString OpenedOn, Title;
    bool FoldersOnly = false;
    test::TModalWatch Watch([&](QWidget* Modal) {
      auto* Dialog = qobject_cast<QFileDialog*>(Modal);
      if (Dialog == nullptr) {
        ADD_FAILURE() << "unexpected modal window " << Modal->metaObject()->className();
        Modal->close();
        return;
      }
      // Read before User acts, since selecting a folder can change the dialog's directory.
      OpenedOn = Dialog->directory().absolutePath();
      Title = Dialog->windowTitle();
      FoldersOnly = Dialog->fileMode() == QFileDialog::Directory &&
                    Dialog->testOption(QFileDialog::ShowDirsOnly);
      Row.User(*Dialog);
    });

    const QString Chosen = ChooseFolder(nullptr, "Выберите папку", Row.InitialFolder);

    EXPECT_EQ(Chosen, Row.Expected);
    // cleanPath drops the trailing separator, so "/A/" is compared as "/A", while "/" alone stays
    // "/".
    EXPECT_EQ(OpenedOn, QDir::cleanPath(Row.InitialFolder));
    EXPECT_EQ(Title, "Выберите папку");
    EXPECT_TRUE(FoldersOnly);
  }
}

// Qt's own texts in the dialog follow the locale once its translations are
// installed, as the program does at its start.
TEST(FolderChooserTest, QtsOwnTextsAreRussianUnderARussianLocale) {
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  test::TScratchHome Home;
  ASSERT_TRUE(Home.IsValid());
  // Held until the test ends: a QTranslator removes itself from the application when destroyed, so
  // the texts go back for later tests.
  const std::unique_ptr<QTranslator> Translator =
      InstallQtTranslations(QLocale(QLocale::Russian, QLocale::Russia));
  ASSERT_NE(Translator, nullptr) << "no qtbase_ru.qm: is qt6-translations-l10n installed?";

  QString Accept, Cancel, LookIn;
  // An empty result alone would not tell a cancelled dialog from one that was never shown.
  bool Seen = false;
  test::TModalWatch Watch([&](QWidget* Modal) {
    auto* Dialog = qobject_cast<QFileDialog*>(Modal);
    if (Dialog == nullptr) {
      ADD_FAILURE() << "unexpected modal window " << Modal->metaObject()->className();
      Modal->close();
      return;
    }
    Seen = true;
    if (auto* Buttons = Dialog->findChild<QDialogButtonBox*>()) {
      for (QAbstractButton* Button : Buttons->buttons()) {
        // Buttons are told apart by role, because their text is what is being tested.
        const QDialogButtonBox::ButtonRole Role = Buttons->buttonRole(Button);
        if (Role == QDialogButtonBox::AcceptRole) Accept = Button->text();
        if (Role == QDialogButtonBox::RejectRole) Cancel = Button->text();
      }
    }
    // Found by the object name Qt gives it; if there is none, LookIn stays empty and the last
    // expectation fails.
    if (auto* Label = Dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"))) {
      LookIn = Label->text();
    }
    Dialog->reject();  // only looked at: nothing is chosen
  });

  const QString Chosen = ChooseFolder(nullptr, "Выберите папку", Home.Path());

  EXPECT_TRUE(Seen);
  EXPECT_EQ(Chosen, "");
  // The ampersand marks the shortcut letter and is part of the button's text.
  EXPECT_EQ(Accept, "&Выбрать");
  EXPECT_EQ(Cancel, "Отмена");
  EXPECT_EQ(LookIn, "Перейти к:");
}

}  // namespace
}  // namespace trovask
