#pragma once
// Whether the desktop is dark, so that the tray draws the white forms of its images and the
// badge buttons write in white. Qt 6.4 has no colour-scheme API: the answer comes from the
// desktop portal's setting "org.freedesktop.appearance" "color-scheme" (1 prefer dark, 2 prefer
// light), read asynchronously and followed through its SettingChanged signal; without a portal
// or without a preference, from the lightness of the application palette's window colour.
//
// Thread: the GUI thread. One shared instance, installed by the program (SetShared) and used by
// the controls that follow the appearance; it must outlive them or be uninstalled first.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <optional>

class QDBusPendingCallWatcher;

namespace velko::statusapp::ui {

// Dark for scheme 1, light for scheme 2, else the palette: a window colour lighter than
// mid-grey is a light desktop.
bool DarkFromColorScheme(std::optional<unsigned> colorScheme, int paletteWindowLightness);
// The number inside a portal answer, however deeply it is wrapped in variants.
std::optional<unsigned> ColorSchemeFromVariant(const QVariant& value);

class CDarkAppearance : public QObject {
    Q_OBJECT
public:
    explicit CDarkAppearance(const QDBusConnection& bus, QObject* parent = nullptr);
    ~CDarkAppearance() override;

    // The windows are dark. On Linux the panel follows the same scheme, so both answers agree.
    bool DarkMode() const { return m_Dark; }
    bool DarkModeForStatusItem() const { return m_Dark; }
    // The portal answered with a preference (tests).
    std::optional<unsigned> ColorScheme() const { return m_Scheme; }

    static CDarkAppearance* Shared();
    static void SetShared(CDarkAppearance* appearance);

signals:
    // Only when the answer changes.
    void DarkModeChanged(bool dark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void OnSettingChanged(const QDBusMessage& message);
    void OnReadFinished(QDBusPendingCallWatcher* watcher);

private:
    void Recompute();

    QDBusConnection m_Bus;
    std::optional<unsigned> m_Scheme;
    bool m_Dark = false;
};

}  // namespace velko::statusapp::ui
