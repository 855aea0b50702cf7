/*
 * Keeps a cursor guard alive in an inner scope and reads the cursor the widgets report during its
 * life and after its destructor has run.
 */
#include "ui/qt/BusyCursor.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>
#include <memory>

namespace trovask {
namespace {

TEST(BusyCursorTest, ShowsTheBusyCursorOverTheWindowAndGivesItsOwnBack) {
  QWidget Window;
  auto* Button = new QPushButton("Остановить", &Window);
  {
    TBusyCursor Busy(Window);
    EXPECT_EQ(Window.cursor().shape(), Qt::BusyCursor);
    EXPECT_EQ(Button->cursor().shape(), Qt::BusyCursor);  // the children inherit it
  }
  EXPECT_EQ(Window.cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(Button->cursor().shape(), Qt::ArrowCursor);

  // A cursor set on the window itself has to come back too, not just the default arrow.
  Window.setCursor(Qt::CrossCursor);
  {
    TBusyCursor Busy(Window);
    EXPECT_EQ(Window.cursor().shape(), Qt::BusyCursor);
  }
  EXPECT_EQ(Window.cursor().shape(), Qt::CrossCursor);
}

TEST(BusyCursorTest, OutlivesItsWindow) {
  auto Window = std::make_unique<QWidget>();
  TBusyCursor Busy(*Window);
  // The guard's destructor runs at the end of the test, when no widget is left to restore.
  Window.reset();
}

}  // namespace
}  // namespace trovask
