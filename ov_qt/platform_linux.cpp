// Linux: nothing to do before a module starts; desktop tools are started with xdg-open;
// notifications go to the freedesktop notification service on the session bus.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <stdexcept>

#include "ov_qt/platform.hpp"

namespace ov_qt::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

// The session bus the environment names now. A connection of our own, not Qt's shared one: the
// tray may have made that one before, against another bus.
QDBusConnection session_bus() {
    const QString address = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    if (address.isEmpty()) return QDBusConnection::sessionBus();
    return QDBusConnection::connectToBus(address, QStringLiteral("orvalis-notify ") + address);
}

}  // namespace

void before_module_start() {}

void open_with_desktop(const std::string&) {
    throw std::logic_error("open_with_desktop: Linux opens through xdg-open");
}

void notify(const std::string& summary, const std::string& body, std::function<void()> fallback) {
    QDBusConnection bus = session_bus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(kService).value()) {
        fallback();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                       kService, QStringLiteral("Notify"));
    call << QStringLiteral("Orvalis") << 0u << QStringLiteral("orvalis")
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
         << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [fallback = std::move(fallback)](QDBusPendingCallWatcher* w) {
                         if (w->isError()) fallback();
                         w->deleteLater();
                     });
}

}  // namespace ov_qt::platform
