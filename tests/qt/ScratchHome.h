// A scratch home folder for the window tests.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <vector>

namespace trovask::test {

// HOME and the configuration folder point into a fresh folder while it
// lives, so the dialog neither reads nor writes the user's own.
class TScratchHome {
 public:
  TScratchHome() {
    for (const char* Name : {"HOME", "XDG_CONFIG_HOME"}) {
      Saved_.push_back({Name, qEnvironmentVariableIsSet(Name), qgetenv(Name)});
    }
    qputenv("HOME", Home_.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (Home_.path() + "/.config").toLocal8Bit());
  }
  ~TScratchHome() {
    for (const TSaved& Variable : Saved_) {
      if (Variable.WasSet) {
        qputenv(Variable.Name, Variable.Value);
      } else {
        qunsetenv(Variable.Name);
      }
    }
  }
  TScratchHome(const TScratchHome&) = delete;
  TScratchHome& operator=(const TScratchHome&) = delete;

  bool IsValid() const { return Home_.isValid(); }
  QString Path() const { return QDir(Home_.path()).canonicalPath(); }

 private:
  struct TSaved {
    const char* Name;
    bool WasSet;
    QByteArray Value;
  };
  QTemporaryDir Home_;
  std::vector<TSaved> Saved_;
};

}  // namespace trovask::test
