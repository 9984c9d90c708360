/*
 * Asks logind to power off over the system bus and reports through done: success with an empty
 * reason, or failure with a reason text. PowerOffRefusalText maps bus error names a person is
 * likely to meet to fixed texts in the window's language. Any other error passes through as its
 * message, or as its name when the message is empty. The reply is watched asynchronously by a
 * watcher that is a child of the context object, so destroying the context also destroys the
 * watcher, and no answer follows.
 */
#include "client/ui/LogindPowerOff.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace sorrel {

std::string PowerOffRefusalText(const QString& errorName, const QString& message) {
    // The bus's own messages are English; the kinds a person meets get the window's language, anything
    // else is shown as it came.
    static const struct {
        const char* name;
        const char* text;
    } known[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", "系统的电源管理服务不可用"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "系统的电源管理服务不可用"},
        {"org.freedesktop.DBus.Error.AccessDenied", "没有关机的权限"},
        {"org.freedesktop.DBus.Error.AuthFailed", "没有关机的权限"},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "没有关机的权限"},
        {"org.freedesktop.login1.OperationInProgress", "另一个关机或重启操作正在进行"},
        {"org.freedesktop.DBus.Error.NoReply", "系统的电源管理服务没有应答"},
        {"org.freedesktop.DBus.Error.Timeout", "系统的电源管理服务没有应答"},
        {"org.freedesktop.DBus.Error.Disconnected", "无法连接到系统总线"},
    };
    // Whole, case-sensitive comparison of the name. Several names share one text; AccessDenied and
    // AuthFailed, for example, give the same text as InteractiveAuthorizationRequired.
    for (const auto& k : known)
        if (errorName == QLatin1String(k.name)) return k.text;
    // An unlisted name with an empty message, such as "x.y.Failed" with "", yields "x.y.Failed".
    return message.isEmpty() ? errorName.toStdString() : message.toStdString();
}

void TLogindPowerOff::PowerOff(TDone done) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus, done hears at once, inside PowerOff, with the same text the table
    // gives Disconnected.
    if (!bus.isConnected()) {
        done(false, "无法连接到系统总线");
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
                         // finished while this runs.
                         w->deleteLater();
                         if (!reply.isError()) {
                             done(true, std::string());
                             return;
                         }
                         done(false, PowerOffRefusalText(reply.error().name(), reply.error().message()));
                     });
}

}  // namespace sorrel
