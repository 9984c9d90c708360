/*
 * Accepts connections on the socket handed to Listen and drops any peer that is not the same user.
 * Each remaining connection gets its own frame reader. Every complete message goes to the handler,
 * which counts as 0 when none is set. A message that wants a result gets the encoded result
 * written back at once, and a reader failure aborts the connection.
 */
#include "client/app/InstanceServer.h"

#include <QLocalSocket>
#include <memory>

namespace sorrel {

TInstanceServer::TInstanceServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &TInstanceServer::accept);
}

bool TInstanceServer::Listen(int fd) {
    return fd >= 0 && server_.listen(static_cast<qintptr>(fd));
}

void TInstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsSameUser(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Held by the readyRead lambda, so a frame split across reads is kept until its remaining
        // bytes arrive on the same connection.
        auto reader = std::make_shared<TInstanceMessageReader>();
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, reader] {
            reader->Feed(socket->readAll().toStdString());
            while (auto message = reader->Next()) {
                const int64_t result = handler_ ? handler_(*message) : 0;
                if (message->WantsResult && socket->state() == QLocalSocket::ConnectedState) {
                    const std::string bytes = EncodeInstanceResult(result);
                    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
                    socket->flush();
                }
            }
            if (reader->Failed()) socket->abort();
        });
    }
}

}  // namespace sorrel
