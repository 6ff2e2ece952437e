/*
 * Decides between dark and light from two sources and announces changes. The constructor takes a
 * first answer from the palette, then subscribes to the portal and asks it once; a usable reply,
 * later portal signals and palette changes end in Recompute, which compares the new answer with
 * m_Dark. ColorSchemeFromVariant turns both portal forms into m_Scheme, and an empty m_Scheme
 * hands the decision to the palette.
 */
#include "client/statusapp/ui/DarkAppearance.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace velko::statusapp::ui {

namespace {
const char kPortalService[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kSettingsInterface[] = "org.freedesktop.portal.Settings";
const char kAppearance[] = "org.freedesktop.appearance";
const char kColorScheme[] = "color-scheme";

// Returns a reference, so the same function serves to read, set and clear the shared pointer.
CDarkAppearance*& SharedSlot() {
    static CDarkAppearance* shared = nullptr;
    return shared;
}

// 255 counts as light: without a GUI application there is no palette to ask.
int PaletteLightness() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 255;
    return QGuiApplication::palette().color(QPalette::Window).lightness();
}
}  // namespace

// Any other scheme, 0 included, falls through to the palette: lightness 127 is dark, 128 light.
bool DarkFromColorScheme(std::optional<unsigned> colorScheme, int paletteWindowLightness) {
    if (colorScheme == 1u) return true;
    if (colorScheme == 2u) return false;
    return paletteWindowLightness < 128;
}

// Peels at most four layers. A variant in a variant holding 1 loses one layer in each of two
// rounds, leaves the loop in the third and gives 1; a value that is still wrapped after four
// rounds, or is no number, gives nothing.
std::optional<unsigned> ColorSchemeFromVariant(const QVariant& value) {
    QVariant v = value;
    // Read wraps the value in one variant more than ReadOne; a bounded unwrap takes either.
    for (int depth = 0; depth < 4; ++depth) {
        if (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
            v = v.value<QDBusVariant>().variant();
            continue;
        }
        if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const QDBusArgument arg = v.value<QDBusArgument>();
            if (arg.currentType() != QDBusArgument::VariantType) return std::nullopt;
            QDBusVariant inner;
            arg >> inner;
            v = inner.variant();
            continue;
        }
        break;
    }
    bool ok = false;
    const unsigned scheme = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

CDarkAppearance::CDarkAppearance(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_Bus(bus) {
    m_Dark = DarkFromColorScheme(std::nullopt, PaletteLightness());
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    if (!m_Bus.isConnected()) return;
    // The whole message: a slot taking QDBusVariant does not match a "v" argument here.
    m_Bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                  SLOT(OnSettingChanged(QDBusMessage)));
    // Sent after the subscription, so that a change made between the two is not missed.
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    read << QString(kAppearance) << QString(kColorScheme);
    auto* watcher = new QDBusPendingCallWatcher(m_Bus.asyncCall(read, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &CDarkAppearance::OnReadFinished);
}

CDarkAppearance::~CDarkAppearance() {
    // Another instance may have been installed since; its pointer must stay.
    if (SharedSlot() == this) SharedSlot() = nullptr;
}

CDarkAppearance* CDarkAppearance::Shared() { return SharedSlot(); }
void CDarkAppearance::SetShared(CDarkAppearance* appearance) { SharedSlot() = appearance; }

void CDarkAppearance::OnReadFinished(QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // No portal, or one without the setting: the palette decides.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    m_Scheme = ColorSchemeFromVariant(reply.arguments().first());
    Recompute();
}

void CDarkAppearance::OnSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() < 3 || args[0].toString() != kAppearance || args[1].toString() != kColorScheme) return;
    // A value that is no number empties m_Scheme, so the palette decides again.
    m_Scheme = ColorSchemeFromVariant(args[2]);
    Recompute();
}

bool CDarkAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) Recompute();
    return QObject::eventFilter(watched, event);
}

void CDarkAppearance::Recompute() {
    const bool dark = DarkFromColorScheme(m_Scheme, PaletteLightness());
    if (dark == m_Dark) return;
    // Stored before the signal, so slots that call DarkMode already read the new answer.
    m_Dark = dark;
    emit DarkModeChanged(dark);
}

}  // namespace velko::statusapp::ui
