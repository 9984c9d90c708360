/*
 * Asks the login manager on the system bus to power off the machine without blocking. The done
 * callback gets false and the bus error when no system bus is connected. Otherwise it gets the
 * reply's success and error text once the reply arrives, through a watcher that is a child of
 * context_.
 */
#include "client/LogindPowerOff.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace sorrel {

void TLogindPowerOff::PowerOff(TDone done) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        done(false, "no system bus: " + bus.lastError().message().toStdString());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    call << true;  // interactive: the desktop may ask for authorisation
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context_.data());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<> reply = *w;
                         // deleteLater rather than delete, because the watcher is still emitting
                         // finished while this lambda runs.
                         w->deleteLater();
                         done(!reply.isError(),
                              reply.isError() ? reply.error().message().toStdString() : std::string());
                     });
}

}  // namespace sorrel
