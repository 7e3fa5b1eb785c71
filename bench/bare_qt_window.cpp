// The floor of the configuration window's start: a bare Qt Widgets window of the same
// size, shown as soon as the application object exists. start_bench times both.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("bare");
  window.resize(1280, 800);
  window.show();
  return application.exec();
}
