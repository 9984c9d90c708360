// The first instance's end of the single-instance socket: takes connections of the same user only,
// reads message frames and hands each to the handler on the window thread; a sent message gets the
// handler's result back at once. A peer of another user, or a bad frame, loses its connection.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <functional>

#include "platform/SingleInstance.h"

namespace sorrel {

class TInstanceServer : public QObject {
    Q_OBJECT
public:
    using THandler = std::function<int64_t(const TInstanceMessage&)>;

    explicit TInstanceServer(QObject* parent = nullptr);
    // Takes over a listening socket (TSingleInstance::ReleaseListenFd).
    bool Listen(int fd);
    void SetHandler(THandler handler) { handler_ = std::move(handler); }

private:
    void accept();
    QLocalServer server_;
    THandler handler_;
};

}  // namespace sorrel
