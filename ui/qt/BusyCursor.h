// The busy cursor (an arrow with an hourglass: the window still takes
// clicks) over a window while a run goes on.
#pragma once

#include <QCursor>
#include <QPointer>
#include <QWidget>

namespace trovask {

/// Shows Qt::BusyCursor over Window while it lives, then gives the window
/// back the cursor it had. Safe when the window goes first.
class TBusyCursor {
 public:
  explicit TBusyCursor(QWidget& Window)
      : Window_(&Window),
        HadCursor_(Window.testAttribute(Qt::WA_SetCursor)),
        Previous_(Window.cursor()) {
    Window.setCursor(Qt::BusyCursor);
  }
  ~TBusyCursor() {
    if (Window_ == nullptr) return;
    if (HadCursor_) {
      Window_->setCursor(Previous_);
    } else {
      Window_->unsetCursor();
    }
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;

 private:
  QPointer<QWidget> Window_;
  bool HadCursor_;
  QCursor Previous_;
};

}  // namespace trovask
