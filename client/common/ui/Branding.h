#pragma once
// The programs' branding applied to widgets: the shared branding of the process (built-in values,
// then the account's branding.plist), the branded images, and the windows that are branded when
// they are built and again whenever the agent posts the settings-changed hint kHintBranding.
//
// GUI thread only, including the notification observer (attach the notifications to the loop
// the GUI thread hosts). Widgets are never owned here: a registered window that is destroyed
// simply drops out of the list.
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/common/ui/BrandingTable.h"
#include "common/notify/Notifications.h"

namespace velko::ui {

// Where the branding is told which image a view shows, in place of a name or tag of its image:
// the dynamic property "brandingImage" (an image name such as "logo") or "brandingTag" (10 the
// partner logo, 12 the header banner; on a label 11 takes the header text colour).
inline constexpr char kBrandingImageProperty[] = "brandingImage";
inline constexpr char kBrandingTagProperty[] = "brandingTag";
inline constexpr int kLogoTag = 10;
inline constexpr int kHeaderTextTag = 11;
inline constexpr int kBannerTag = 12;
inline constexpr int kBannerWidth = 560, kBannerHeight = 65;

// Branding images come from addresses the service names; nothing larger is read or decoded.
inline constexpr qsizetype kMaxBrandingImageBytes = 1 << 20;
// Decodes image bytes when the picture they announce is one a logo may need (a small file may
// announce a huge picture: at most 4 Mi pixels); a null image for anything larger than
// kMaxBrandingImageBytes, undecodable, without an announced size, or over the limit.
QImage DecodeBrandingImage(const QByteArray& bytes);

// Fetches an https resource for the branding. `done` runs once, later, on the GUI thread, with
// at most maxBytes bytes, or nothing on any failure (the source stops reading beyond maxBytes).
// The branding never calls it with an address other than https.
class IBrandingImageSource {
public:
    virtual ~IBrandingImageSource() = default;
    virtual void Fetch(const std::string& url, qsizetype maxBytes,
                       std::function<void(std::optional<QByteArray>)> done) = 0;
};

// Stores the partner's web front-end address for the programs (the server settings' "web_server").
using WebServerWriter = std::function<void(const std::string& url)>;

class CBranding {
public:
    // The shared branding, built and loaded on first use.
    static CBranding& Instance();
    // Merges the entries into branding.plist and drops the shared branding, so the next
    // Instance() builds a fresh one from the file.
    static CResult<void> StoreParams(const TBrandingEntries& entries);
    // Drops the shared branding without writing (an account switch; tests).
    static void Reset();

    // Where branding.plist is (default: the account's configuration folder), where images come
    // from (none: no partner images), and who stores the web front-end address (default: merged
    // into server_info.plist). They hold across StoreParams. nullptr/empty restore the default.
    static void SetBrandingFile(const std::string& path);
    static void SetImageSource(IBrandingImageSource* source);
    static void SetWebServerWriter(WebServerWriter writer);

    CBranding();
    CBranding(const CBranding&) = delete;
    CBranding& operator=(const CBranding&) = delete;
    ~CBranding();

    // Rereads branding.plist; without one the current values stay. Sets the application names,
    // rebuilds the images (partner images arrive later, then the registered windows are
    // processed again) and stores an acceptable "general_url" as the web server.
    void Load();

    const CBrandingTable& Table() const { return m_Table; }
    // The name of the folder the web service's files appear in: the long service name.
    static QString CreateLorvaneFolderString() { return Instance().ProcessString(QStringLiteral("$(BRAND_LONG_SERVICE)")); }
    QString ProcessString(const QString& text) const;
    // Replaces the placeholders throughout a widget tree (or one action or menu): window titles,
    // labels, buttons, line and text edits (keeping their formatting), tab titles, group boxes,
    // menus and actions, tool tips; gives image labels their branded image.
    void Process(QObject* root) const;

    QPixmap ImageNamed(const QString& name) const { return m_ImagesByName.value(name); }
    QPixmap ImageForTag(int tag) const { return m_ImagesByTag.value(tag); }

private:
    void ProcessOne(QObject* object, QSet<QObject*>& done) const;
    void FetchImage(const std::string& url, const QString& name, int tag);

    CBrandingTable m_Table;
    QHash<QString, QPixmap> m_ImagesByName;
    QHash<int, QPixmap> m_ImagesByTag;
    // Tells a late image from an earlier load (or a dropped instance) that it is stale.
    std::shared_ptr<int> m_Generation;
};

// Brands the window now and again after each branding reload. A window registered twice is kept
// once.
void RegisterBrandedWindow(QWidget* window);
// The live registered windows.
QList<QWidget*> BrandedWindows();
// Reprocesses every live registered window (after a reload or a late image) and repaints it.
void ReprocessBrandedWindows();
// The reaction to a settings-changed notification: with kHintBranding the shared branding is
// reloaded and every registered window processed again; any other hint changes nothing.
void OnBrandingSettingsChanged(unsigned hint);

// Observes the settings-changed notification for the branding while it lives: from every agent,
// or only from `agentId` when one is given.
class CBrandingHintObserver {
public:
    explicit CBrandingHintObserver(std::optional<std::string> agentId = std::nullopt);
    ~CBrandingHintObserver();
    CBrandingHintObserver(const CBrandingHintObserver&) = delete;
    CBrandingHintObserver& operator=(const CBrandingHintObserver&) = delete;

private:
    static void OnSettings(void* context, const std::optional<std::string>& agentId, unsigned hint);

    std::optional<std::string> m_AgentId;
    SAgentObserver m_Record;
};

}  // namespace velko::ui
