/*
 * Replaces placeholders, colours and images in the program's windows with values from a branding
 * file. One shared CBranding is built on first use; its Load fills the table, starts the image
 * fetches and passes on the web server address. Registering a window processes it at once, and all
 * registered windows are processed again when an image arrives or the branding settings change.
 * The file path, image source, writer and window list live outside the instance, so they survive
 * when it is dropped. Set the path, source and writer before first use, since Load is what reads
 * them.
 */
#include "client/common/ui/Branding.h"

#include <QAbstractButton>
#include <QAction>
#include <QBuffer>
#include <QColor>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <vector>

#include "client/common/ui/WeakPointerList.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/text/HostName.h"

namespace velko::ui {

namespace {

// What holds across the shared instance being dropped and rebuilt.
struct SBrandingState {
    // Empty until the first Instance() call and again after StoreParams or Reset.
    std::unique_ptr<CBranding> instance;
    std::string file;
    // Not owned: it must stay valid for as long as it is set here. While null, no images are
    // fetched.
    IBrandingImageSource* source = nullptr;
    WebServerWriter writer;
    CWeakPointerList<QWidget> windows;
};

SBrandingState& State() {
    // Built on the first call, so it does not depend on the order in which static objects of other
    // units are set up.
    static SBrandingState state;
    return state;
}

std::string BrandingFile() {
    const std::string& file = State().file;
    return file.empty() ? GetConfigurationPath("branding.plist") : file;
}

// The default when no writer is set. A failed write is only logged, so loading the branding goes
// on.
void StoreWebServerInSettings(const std::string& url) {
    plist_t dict = CreateEmptyProperties();
    SetStringProperty(dict, "web_server", url.c_str());
    if (!ChangePropertiesInFile(GetConfigurationPath("server_info.plist"), dict))
        VLOG(1, "Branding: cannot store the web server in server_info.plist");
    DestroyProperties(dict);
}

QColor ToQColor(const SRgb& rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

// Replaces the placeholders of a document in place: the matches are found in one scan of the
// text as it was, then replaced from the last to the first, each taking the character format
// of the text it replaces.
void ProcessDocument(const CBrandingTable& table, QTextDocument* document) {
    const QString text = document->toPlainText();
    struct SMatch {
        qsizetype at, length;
        QString value;
    };
    std::vector<SMatch> matches;
    qsizetype pos = 0;
    while ((pos = text.indexOf(QLatin1String("$("), pos)) >= 0) {
        bool hit = false;
        // Only keys that begin with "$(" can match here, and the first match in table order wins.
        for (const auto& [key, value] : table.Placeholders()) {
            QString placeholder = QString::fromStdString(key);
            if (text.mid(pos, placeholder.size()) == placeholder) {
                matches.push_back({pos, placeholder.size(), QString::fromStdString(value)});
                pos += placeholder.size();
                hit = true;
                break;
            }
        }
        // Steps past an unknown "$(" so that the search moves on; its text stays as it is.
        if (!hit) pos += 2;
    }
    if (matches.empty()) return;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // Going backwards keeps the earlier positions valid. In "$(A) and $(B)" the matches are at 0
    // and 9; replacing the first one first with a longer value would shift the second away from 9.
    // Inserted values are not searched again, as the scan is over.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        cursor.setPosition(static_cast<int>(it->at));
        cursor.setPosition(static_cast<int>(it->at + it->length), QTextCursor::KeepAnchor);
        // Taken while the cursor stands at the end of the selection: Qt reports the format of the
        // character before the cursor, here the placeholder's last one.
        QTextCharFormat format = cursor.charFormat();
        cursor.insertText(it->value, format);
    }
    cursor.endEditBlock();
}

}  // namespace

// Every refusal or failure gives a null image, so callers need a single test.
QImage DecodeBrandingImage(const QByteArray& bytes) {
    // A logo or an icon: far below what Qt's own allocation limit (256 MiB) would let a small
    // file announce. The announced size is checked before anything is decoded; a format that
    // does not announce one is not taken.
    constexpr qint64 kMaxPixels = 4 * 1024 * 1024;
    if (bytes.isEmpty() || bytes.size() > kMaxBrandingImageBytes) return {};
    // QBuffer wants a pointer to a non-const array; the copy shares its data with the original.
    QByteArray copy(bytes);
    QBuffer buffer(&copy);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // The product is computed in 64 bits, since 65,536 x 65,536 would overflow an int. 2048 x 2048
    // is exactly the limit and passes; 2048 x 2049 does not.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxPixels) return {};
    return reader.read();
}

// The reference is valid until StoreParams or Reset drops the instance, so do not keep it across
// those calls.
CBranding& CBranding::Instance() {
    auto& instance = State().instance;
    if (!instance) {
        instance = std::make_unique<CBranding>();
        // Called after the pointer is set: an image source that answers at once leads back to
        // Instance() through ReprocessBrandedWindows and must find this object.
        instance->Load();
    }
    return *instance;
}

CResult<void> CBranding::StoreParams(const TBrandingEntries& entries) {
    CResult<void> stored = StoreBrandingInfo(BrandingFile(), entries);
    // Dropped even when storing failed, so the next Instance() shows what the file really holds.
    // Open windows are not processed again here.
    State().instance.reset();
    return stored;
}

void CBranding::Reset() { State().instance.reset(); }

void CBranding::SetBrandingFile(const std::string& path) { State().file = path; }
void CBranding::SetImageSource(IBrandingImageSource* source) { State().source = source; }
void CBranding::SetWebServerWriter(WebServerWriter writer) { State().writer = std::move(writer); }

// The counter does two jobs: its value tells loads apart, and its lifetime tells callbacks whether
// the instance still exists.
CBranding::CBranding() : m_Generation(std::make_shared<int>(0)) {}
CBranding::~CBranding() = default;

void CBranding::Load() {
    CResult<TBrandingEntries> entries = LoadBrandingInfo(BrandingFile());
    // Returns before anything is changed, so a failed reload keeps the former table and images,
    // and fetches under way stay valid.
    if (!entries) {
        VLOG(4, "Branding: built-in values kept: " << entries.Error().Text());
        return;
    }
    m_Table.Load(*entries);
    SetApplicationNames(m_Table.LongName(), m_Table.ShortName());

    // Answers to fetches of an earlier load are now out of date and cannot put old images into the
    // cleared maps.
    ++*m_Generation;
    m_ImagesByName.clear();
    m_ImagesByTag.clear();
    if (const auto& background = m_Table.HeaderBackgroundColor()) {
        QPixmap banner(kBannerWidth, kBannerHeight);
        banner.fill(ToQColor(*background));
        m_ImagesByName.insert(QStringLiteral("banner-background"), banner);
        m_ImagesByTag.insert(kBannerTag, banner);
    }
    FetchImage(m_Table.LogoUrl(), QStringLiteral("logo"), kLogoTag);
    // Tag 0 means no tag: this image can be found by name only.
    FetchImage(m_Table.LorvaneLogoUrl(), QStringLiteral("lorvane_logo"), 0);

    if (!m_Table.WebServerUrl().empty()) {
        const WebServerWriter& writer = State().writer;
        if (writer)
            writer(m_Table.WebServerUrl());
        else
            StoreWebServerInSettings(m_Table.WebServerUrl());
    }
}

void CBranding::FetchImage(const std::string& url, const QString& name, int tag) {
    IBrandingImageSource* source = State().source;
    if (url.empty() || !source) return;
    if (!IsAcceptableImageUrl(url)) {
        VLOG(2, "Branding: image " << name.toStdString() << " refused, not an https address: "
                                   << ShortTextForLog(url));
        return;
    }
    std::weak_ptr<int> generation = m_Generation;
    // The first successful load makes the counter 1. If a second load makes it 2 while a fetch is
    // under way, the answer still expects 1 and is dropped.
    const int expected = *m_Generation;
    source->Fetch(url, kMaxBrandingImageBytes,
                  [this, generation, expected, name, tag](std::optional<QByteArray> bytes) {
                      auto alive = generation.lock();
                      if (!alive || *alive != expected) return;  // a later load or a dropped instance
                      QImage image = bytes ? DecodeBrandingImage(*bytes) : QImage();
                      if (image.isNull()) {
                          VLOG(2, "Branding: image " << name.toStdString() << " not usable");
                          return;
                      }
                      QPixmap pixmap = QPixmap::fromImage(image);
                      m_ImagesByName.insert(name, pixmap);
                      if (tag) m_ImagesByTag.insert(tag, pixmap);
                      // Windows processed before the image arrived did not get it, so they are
                      // gone through again.
                      ReprocessBrandedWindows();
                  });
}

QString CBranding::ProcessString(const QString& text) const {
    // Text without "$(" comes back as it is, which spares the conversion to std::string and back.
    if (text.isEmpty() || !text.contains(QLatin1String("$("))) return text;
    return QString::fromStdString(m_Table.ProcessString(text.toStdString()));
}

void CBranding::Process(QObject* root) const {
    QSet<QObject*> done;
    if (root) ProcessOne(root, done);
}

void CBranding::ProcessOne(QObject* object, QSet<QObject*>& done) const {
    // A menu and its menu action refer to each other; every object is visited once.
    if (done.contains(object)) return;
    // Marked before going deeper; otherwise a menu and its action would call each other without
    // end.
    done.insert(object);
    auto process = [this](const QString& text) { return ProcessString(text); };
    if (auto* action = qobject_cast<QAction*>(object)) {
        if (!action->text().isEmpty()) action->setText(process(action->text()));
        if (!action->toolTip().isEmpty()) action->setToolTip(process(action->toolTip()));
        // A submenu need not be a child of the object that shows it, so it is reached through its
        // action.
        if (QMenu* menu = action->menu()) ProcessOne(menu, done);
    }
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget) {
        if (widget->isWindow() && !widget->windowTitle().isEmpty())
            widget->setWindowTitle(process(widget->windowTitle()));
        if (!widget->toolTip().isEmpty()) widget->setToolTip(process(widget->toolTip()));
        for (QAction* action : widget->actions())
            ProcessOne(action, done);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(object)) {
        if (!button->text().isEmpty()) button->setText(process(button->text()));
        return;  // a button's insides are its own
    }
    if (auto* label = qobject_cast<QLabel*>(object)) {
        if (!label->text().isEmpty()) label->setText(process(label->text()));
        // A missing property reads as 0, which stands for no tag.
        const int tag = label->property(kBrandingTagProperty).toInt();
        if (tag == kHeaderTextTag && m_Table.HeaderTextColor()) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, ToQColor(*m_Table.HeaderTextColor()));
            label->setPalette(palette);
        }
        const QString imageName = label->property(kBrandingImageProperty).toString();
        // An image name goes before a tag. A null pixmap leaves the label's content alone, so an
        // image not fetched yet does not blank it.
        QPixmap image = !imageName.isEmpty() ? ImageNamed(imageName) : tag ? ImageForTag(tag) : QPixmap();
        // Comes after the text on purpose: a QLabel shows either text or a pixmap, and setting one
        // clears the other.
        if (!image.isNull()) label->setPixmap(image);
    } else if (auto* line = qobject_cast<QLineEdit*>(object)) {
        if (!line->text().isEmpty()) line->setText(process(line->text()));
        if (!line->placeholderText().isEmpty()) line->setPlaceholderText(process(line->placeholderText()));
    } else if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
        for (int i = 0; i < tabs->count(); ++i)
            if (!tabs->tabText(i).isEmpty()) tabs->setTabText(i, process(tabs->tabText(i)));
    } else if (auto* edit = qobject_cast<QTextEdit*>(object)) {
        ProcessDocument(m_Table, edit->document());
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(object)) {
        ProcessDocument(m_Table, plain->document());
    } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
        if (!group->title().isEmpty()) group->setTitle(process(group->title()));
    } else if (auto* menu = qobject_cast<QMenu*>(object)) {
        if (!menu->title().isEmpty()) menu->setTitle(process(menu->title()));
    }
    // Also goes through objects that are not widgets, so actions and widgets below them are found.
    for (QObject* child : object->children()) {
        // A text edit's document was done above; its inner widgets hold no texts of their own.
        if (qobject_cast<QTextDocument*>(child)) continue;
        ProcessOne(child, done);
    }
}

void RegisterBrandedWindow(QWidget* window) {
    if (!window) return;
    auto& windows = State().windows;
    windows.Compact();
    // A window registered twice is listed once but processed both times.
    if (!windows.Contains(window)) windows.Add(window);
    CBranding::Instance().Process(window);
}

QList<QWidget*> BrandedWindows() { return State().windows.Live(); }

void ReprocessBrandedWindows() {
    auto& windows = State().windows;
    windows.Compact();
    // Without windows the instance is not built, which avoids reading the file and fetching images
    // for nothing.
    if (windows.Size() == 0) return;
    CBranding& branding = CBranding::Instance();
    for (QWidget* window : windows.Live()) {
        branding.Process(window);
        window->update();
    }
}

void OnBrandingSettingsChanged(unsigned hint) {
    if (!(hint & kHintBranding)) return;
    // A branding made now has just read the file.
    const bool existed = State().instance != nullptr;
    CBranding& branding = CBranding::Instance();
    // Loads into the same object, so references to it stay valid. One just created is not loaded
    // again, which would fetch its images twice.
    if (existed) branding.Load();
    ReprocessBrandedWindows();
}

void CBrandingHintObserver::OnSettings(void* context, const std::optional<std::string>& agentId, unsigned hint) {
    auto* self = static_cast<CBrandingHintObserver*>(context);
    // Without an agent id the observer reacts to every agent; with one, a notice that carries no
    // agent id is ignored as well.
    if (self->m_AgentId && agentId != self->m_AgentId) return;
    // Exceptions end here and are logged, so none passes into the code that calls the observers.
    try {
        OnBrandingSettingsChanged(hint);
    } catch (...) {
        LogCurrentException("branding reload");
    }
}

CBrandingHintObserver::CBrandingHintObserver(std::optional<std::string> agentId) : m_AgentId(std::move(agentId)) {
    // The addresses of m_Record and of this object are handed over, so the observer must stay
    // where it is until the destructor removes the record.
    RegisterAgentSettingsObserver(&m_Record, this, OnSettings);
}
CBrandingHintObserver::~CBrandingHintObserver() { RemoveAgentObserver(&m_Record); }

}  // namespace velko::ui
