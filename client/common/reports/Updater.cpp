/*
 * Polls an update feed through a source supplied by the caller and reports a newer version through
 * a callback. CheckNow requests the feed, and Loaded hands the answer to ParseFeed, compares the
 * version found with the running one and calls announce with a link or an empty string. The feed
 * address is fixed at construction from the setup. Start adds the repeating timer and makes the
 * first check, while CheckNow also works alone. RestartAllInstances and PostUpdate stand apart
 * from this cycle and serve the time after an upgrade.
 */
#include "client/common/reports/Updater.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/notify/Notifications.h"
#include "common/text/Strings.h"

namespace velko::reports {
namespace {

struct SFeedDocCloser {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Looks at node and its following siblings, not below them. libxml2 keeps a namespace prefix apart
// from the name, so only the local name counts. A null node gives null, so an empty child list can
// be passed in.
xmlNode* FindElement(xmlNode* node, const char* name) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    }
    return nullptr;
}

// The string from libxml2 is allocated for the caller, so it is copied and then released with
// xmlFree. A missing attribute and an empty one both come back as an empty string.
std::string Attribute(xmlNode* node, const char* name) {
    for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        if (xmlStrcmp(attribute->name, BAD_CAST name) != 0) continue;
        xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
        std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }
    return {};
}

std::string ElementText(xmlNode* parent, const char* name) {
    xmlNode* node = FindElement(parent ? parent->children : nullptr, name);
    if (!node) return {};
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

bool HasScheme(const std::string& text) {
    const size_t colon = text.find("://");
    return colon != std::string::npos && colon > 0 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") >= colon;
}

// Percent-escapes what may not stand in a URL path, keeping "/" and escapes already present.
std::string EscapePath(const std::string& path) {
    std::string out;
    // Works byte by byte, so a UTF-8 character of two bytes is encoded as two separate escapes.
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '%' || c == '-' || c == '.' || c == '_' || c == '~' || (u >= '0' && u <= '9') ||
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
            out += c;
        else
            out += PercentEncodeQueryComponent(std::string(1, c));
    }
    return out;
}

}  // namespace

std::string UpdateBaseUrl(const std::string& updateServer) {
    return HasScheme(updateServer) ? updateServer : "https://" + updateServer;
}

std::string FeedUrl(const std::string& base, const std::string& rcid, bool localUpgradeTest) {
    if (localUpgradeTest) return "file://" + MapLibraryPath("~/upgradetest") + kFeedPath;
    return base + kFeedPath + "?rcid=" + PercentEncodeQueryComponent(rcid);
}

CResult<SFeedItem> ParseFeed(const std::string& feed, const std::string& base) {
    // The document owns every node found below and is freed on each return, so results must be
    // copied out as strings.
    std::unique_ptr<xmlDoc, SFeedDocCloser> doc(xmlReadMemory(
        feed.data(), int(feed.size()), "feed.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return SError{"update feed", "not XML", 0};
    xmlNode* rss = xmlDocGetRootElement(doc.get());
    xmlNode* channel = rss ? FindElement(rss->children, "channel") : nullptr;
    xmlNode* item = channel ? FindElement(channel->children, "item") : nullptr;
    if (!item) return SError{"update feed", "no item", 0};
    xmlNode* enclosure = FindElement(item->children, "enclosure");
    if (!enclosure) return SError{"update feed", "the first item has no enclosure", 0};
    SFeedItem result;
    result.title = ElementText(item, "title");
    result.version = Attribute(enclosure, "version");  // sparkle:version, by its local name
    // The enclosure's version wins, then the item's version element, then shortVersionString.
    if (result.version.empty()) result.version = ElementText(item, "version");
    if (result.version.empty()) result.version = Attribute(enclosure, "shortVersionString");
    const std::string url = Attribute(enclosure, "url");
    // Only a path on the update server is joined to it; anything else would name another host.
    const bool onServer = url.size() > 1 && url[0] == '/' && url[1] != '/';
    result.downloadUrl = onServer ? base + EscapePath(url) : std::string();
    if (result.version.empty()) return SError{"update feed", "the first item has no version", 0};
    return result;
}

int CompareVersions(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Each round reads one part from both strings; a string already used up leaves its number
        // at 0. "8.10" against "8.9.9" ties on 8, then 10 against 9 gives 1. Characters other than
        // digits are skipped.
        unsigned long x = 0, y = 0;
        while (i < a.size() && a[i] != '.') x = a[i] >= '0' && a[i] <= '9' ? x * 10 + unsigned(a[i] - '0') : x, ++i;
        while (j < b.size() && b[j] != '.') y = b[j] >= '0' && b[j] <= '9' ? y * 10 + unsigned(b[j] - '0') : y, ++j;
        if (x != y) return x < y ? -1 : 1;
        // Steps over the dot. At the end of a string the index runs past its size, which the "<"
        // tests above allow for.
        ++i, ++j;
    }
    return 0;
}

// m_Base is computed from m_Setup, and m_FeedUrl from both, so the three members must stay
// declared in this order.
CUpdater::CUpdater(platform::CEventLoop& loop, IFeedSource& source, SUpdaterSetup setup)
    : m_Loop(loop),
      m_Source(source),
      m_Setup(std::move(setup)),
      m_Base(UpdateBaseUrl(m_Setup.updateServer)),
      m_FeedUrl(FeedUrl(m_Base, m_Setup.rcid, m_Setup.localUpgradeTest)) {}

CUpdater::~CUpdater() {
    *m_Alive = false;
    // The timer's callback holds this, so the timer must not outlive the updater.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

void CUpdater::Start() {
    VLOG(1, "INFO: Checking for update at URL: " << m_FeedUrl);
    // Id 0 means no timer yet: a second Start checks again but adds no second timer.
    if (!m_Timer) m_Timer = m_Loop.AddTimer(m_Loop.Now() + kUpdateCheckInterval, kUpdateCheckInterval, [this] { CheckNow(); });
    CheckNow();
}

void CUpdater::CheckNow() {
    if (m_Fetching) return;
    // Set before Fetch because a source may answer inside the call; set afterwards, the flag would
    // stay true and block later checks.
    m_Fetching = true;
    std::weak_ptr<bool> alive = m_Alive;
    m_Source.Fetch(m_FeedUrl, [this, alive](CResult<std::string> feed) {
        // m_Alive goes with the updater, so an expired pointer means this is gone and no member
        // may be touched.
        if (alive.expired()) return;
        m_Fetching = false;
        Loaded(std::move(feed));
    });
}

void CUpdater::Loaded(CResult<std::string> feed) {
    if (!feed) {
        VLOG(1, "ERROR: Updater error: " << feed.Error().Text());
        return;
    }
    const std::string base = m_Setup.localUpgradeTest ? "file://" + MapLibraryPath("~/upgradetest") : m_Base;
    CResult<SFeedItem> item = ParseFeed(*feed, base);
    if (!item) {
        VLOG(1, "ERROR: Updater error: " << item.Error().Text());
        return;
    }
    // The announced version is compared as text and kept in memory only, so a new updater object
    // announces it again.
    if (CompareVersions(item->version, m_Setup.currentVersion) <= 0 || item->version == m_Announced) return;
    VLOG(1, "INFO: Updater found valid update");
    m_Announced = item->version;
    // The link comes from the network: offered only as an https page, never fetched or run.
    const std::string link = item->downloadUrl.rfind("https://", 0) == 0 ? item->downloadUrl : std::string();
    if (m_Setup.announce) m_Setup.announce(item->version, link);
}

void RestartAllInstances() {
    VLOG(1, "INFO: initiating application restart after upgrade for all instances");
    NotifySilentUpgrade();
}

CResult<bool> PostUpdate(const std::string& autostartPath, const std::string& content) {
    std::string current;
    // An entry that cannot be read counts as different and is written; false means nothing had to
    // change.
    if (LoadDataFromFile(autostartPath, current) && current == content) return false;
    // Written through the store: a temporary file renamed over the entry.
    if (!StoreDataToFile(autostartPath, content.data(), content.size()))
        return SError{"refresh autostart entry " + autostartPath, "write failed", 0};
    return true;
}

}  // namespace velko::reports
