// One configuration window per user (and Q63_HOME): a later q63-config asks the one
// that runs to come to the front, and ends. They meet on a local socket in the
// service's runtime folder, which only the user can reach.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace q63::gui {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString path, QObject* parent = nullptr);

  // True when a running window took the request to come to the front (it answers
  // within `timeoutMs`). Blocks the calling thread meanwhile.
  static bool AskRunningToRaise(const QString& path, int timeoutMs = 2000);
  // Serves later instances from now on; false when the socket cannot be made.
  bool Serve();

 signals:
  void raiseRequested();

 private:
  QString path_;
  QLocalServer server_;
};

}  // namespace q63::gui
