// One QApplication for all window tests.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  // Listing the tests happens outside ctest's environment, so the binary
  // needs no display on its own either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication Application(argc, argv);
  return RUN_ALL_TESTS();
}
