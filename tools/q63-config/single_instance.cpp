/*
 * Passes a one-line request and a one-line answer over a local socket. AskRunningToRaise is the
 * asking side and blocks without an event loop; the constructor prepares the answering side, which
 * works from the event loop once Serve listens. Call Serve only after AskRunningToRaise gave
 * false, since Serve replaces a socket it finds in the way.
 */
#include "single_instance.h"

#include <QLocalSocket>

namespace q63::gui {

namespace {
constexpr char kRequest[] = "raise\n";
constexpr char kAnswer[] = "raised\n";
}  // namespace

SingleInstance::SingleInstance(QString path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // The line may arrive in pieces: without a newline nothing is read yet, and the next
        // readyRead tries again.
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > 64) peer->abort();  // not one of ours
          return;
        }
        if (peer->readLine(64) == kRequest) {
          emit raiseRequested();
          peer->write(kAnswer);
          peer->flush();
        }
        peer->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::AskRunningToRaise(const QString& path, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(path);
  // The timeout starts afresh at each wait, so connecting, writing and reading may each take up to
  // `timeoutMs`.
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kRequest);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(timeoutMs)) return false;
  }
  return socket.readLine(64) == kAnswer;
}

bool SingleInstance::Serve() {
  // Only the user's own processes reach the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(path_)) return true;
  // A socket left behind by a window that ended: nobody answers on it.
  if (server_.serverError() == QAbstractSocket::AddressInUseError) {
    QLocalServer::removeServer(path_);
    return server_.listen(path_);
  }
  return false;
}

}  // namespace q63::gui
