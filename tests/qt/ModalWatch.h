// Handles modal windows that a test's code opens and waits on: every few
// milliseconds the open menu or the active modal widget, if there is one,
// goes to a handler that is expected to close it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

// Failures show texts as text.
inline void PrintTo(const QString& Text, std::ostream* Out) {
  *Out << '"' << Text.toStdString() << '"';
}

namespace trovask::test {

class TModalWatch {
 public:
  explicit TModalWatch(std::function<void(QWidget*)> Handler) : Handler_(std::move(Handler)) {
    QObject::connect(&Timer_, &QTimer::timeout, [this] {
      QWidget* Modal = QApplication::activePopupWidget();
      if (Modal == nullptr) Modal = QApplication::activeModalWidget();
      if (Modal != nullptr && Modal->isVisible()) Handler_(Modal);
    });
    Timer_.start(5);
  }

 private:
  std::function<void(QWidget*)> Handler_;
  QTimer Timer_;
};

/// What a message box showed, and whether the key closed it with OK.
struct TShownBox {
  QString Title;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  bool ClosedWithOk = false;
  QMessageBox::StandardButton Default = QMessageBox::NoButton;
};

/// A handler that records each message box and closes it by pressing Key
/// (read when the box shows).
inline std::function<void(QWidget*)> PressOnBoxes(std::vector<TShownBox>& Boxes,
                                                  const Qt::Key& Key) {
  return [&Boxes, &Key](QWidget* Modal) {
    auto* Box = qobject_cast<QMessageBox*>(Modal);
    if (Box == nullptr) {
      ADD_FAILURE() << "unexpected modal window " << Modal->metaObject()->className();
      Modal->close();
      return;
    }
    TShownBox Shown{Box->windowTitle(), Box->text(), Box->icon(), Box->standardButtons()};
    Shown.Default = Box->standardButton(Box->defaultButton());
    QTest::keyClick(Box, Key);
    Shown.ClosedWithOk = Box->clickedButton() == Box->button(QMessageBox::Ok);
    if (Box->isVisible()) Box->reject();  // the key did nothing; do not hang
    Boxes.push_back(Shown);
  };
}

}  // namespace trovask::test
