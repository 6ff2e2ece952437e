/*
 * Sends a ShowItems call over the session bus and leaves through the fallback callback in two
 * cases: at once when the bus is not connected, or later from the reply handler when the reply is
 * an error.
 */
#include "client/statusapp/transfers/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::statusapp {
namespace {
constexpr char kService[] = "org.freedesktop.FileManager1";
constexpr char kPath[] = "/org/freedesktop/FileManager1";
constexpr int kTimeoutMs = 5000;
}  // namespace

CFileManagerRevealer::CFileManagerRevealer(std::function<void(const std::string& path)> fallback)
    : m_Fallback(std::move(fallback)), m_Context(std::make_unique<QObject>()) {}

CFileManagerRevealer::~CFileManagerRevealer() = default;

void CFileManagerRevealer::RevealFile(const std::string& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (m_Fallback) m_Fallback(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "ShowItems");
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
    // The context object is both the watcher's parent and the receiver of the connection.
    // Destroying the revealer destroys it, which deletes pending watchers and cuts the connection,
    // so the captured this is not used after its end.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kTimeoutMs), m_Context.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_Context.get(),
                     [this, path](QDBusPendingCallWatcher* done) {
                         // The watcher is the sender of the running signal, so deletion waits for
                         // the event loop and its error can still be read below.
                         done->deleteLater();
                         if (!done->isError()) return;
                         VLOG(3, "No file manager selects " << LogText(path) << " ("
                                                            << done->error().name().toStdString() << "): its folder opens");
                         if (m_Fallback) m_Fallback(path);
                     });
}

}  // namespace velko::statusapp
