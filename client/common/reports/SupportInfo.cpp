/*
 * Fetches support contacts as XML, keeps them in a property list and builds a mail link from them.
 * One table of keys drives the conversions between dictionary, file and struct. In the loader,
 * Start leads to Send, and each answer arrives in Answered, which either sends again or passes the
 * body to HandleResponse for parsing and storing. A failed call is retried, whereas an unusable
 * body is logged or ignored and leaves the stored file as it was.
 */
#include "client/common/reports/SupportInfo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/data/Loggable.h"
#include "common/text/Strings.h"

namespace velko::reports {
namespace {

// Ties a key to the struct's field through a member pointer. The same key names the XML element in
// the answer and the entry in the stored file, so changing one affects both.
struct SKey {
    const char* key;
    std::string SSupportInfo::*field;
};
constexpr SKey kKeys[] = {
    {"support_partner_managed", &SSupportInfo::partnerManaged},
    {"support_partner_name", &SSupportInfo::partnerName},
    {"support_partner_email", &SSupportInfo::partnerEmail},
    {"support_partner_phone", &SSupportInfo::partnerPhone},
    {"support_partner_website", &SSupportInfo::partnerWebsite},
    {"support_velko_website", &SSupportInfo::velkoWebsite},
};

struct SXmlDocCloser {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Looks at the given node and its later siblings, not at their children. A null node gives null,
// so callers may pass an empty child list or a missing root.
xmlNode* FirstElement(xmlNode* node, const char* name) {
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    return nullptr;
}

// libxml2 hands out an allocated copy of the content, which is freed here once the string holds
// its own. No content becomes "".
std::string Text(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

}  // namespace

SSupportInfo SSupportInfo::FromDictionary(const std::map<std::string, std::string>& values) {
    SSupportInfo info;
    // Walks the table and not the map, so unknown keys in an answer are ignored.
    for (const SKey& key : kKeys) {
        const auto found = values.find(key.key);
        info.*key.field = found == values.end() ? "" : found->second;
    }
    return info;
}

bool SSupportInfo::IsPartnerManaged() const {
    size_t i = 0;
    while (i < partnerManaged.size() && (partnerManaged[i] == ' ' || partnerManaged[i] == '\t')) ++i;
    while (i < partnerManaged.size() && partnerManaged[i] == '0') ++i;
    // Covers "", "0" and "000", and keeps the next line from reading past the end. For "  007" two
    // blanks and two zeros are skipped, and the "7" gives true.
    if (i == partnerManaged.size()) return false;
    const char c = partnerManaged[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string SupportInfoPath() { return GetConfigurationPath("support_info.plist"); }

CResult<SSupportInfo> LoadSupportInfo(const std::string& path) {
    CResult<plist_t> loaded = LoadProperties(path);
    if (!loaded) return loaded.Error();
    std::map<std::string, std::string> values;
    for (const SKey& key : kKeys) {
        std::string value;
        // A key that cannot be read stays out of the map, and FromDictionary then makes it "".
        if (GetStringProperty(*loaded, key.key, value)) values[key.key] = value;
    }
    DestroyProperties(*loaded);
    return SSupportInfo::FromDictionary(values);
}

CResult<void> StoreSupportInfo(const std::string& path, const SSupportInfo& info) {
    plist_t dict = CreateEmptyProperties();
    for (const SKey& key : kKeys) SetStringProperty(dict, key.key, (info.*key.field).c_str());
    CResult<void> stored = StoreProperties(path, dict);
    // The result is kept in a variable so that the dictionary is released after a failed write as
    // well.
    DestroyProperties(dict);
    return stored;
}

std::string SupportMailtoUrl(const SSupportInfo& info, const std::string& userId, const std::string& rcid) {
    // The address part keeps "@"; everything else that could end or extend the URL is escaped.
    std::string address;
    for (char c : info.partnerEmail) {
        if (c == '@')
            address += c;
        else
            address += PercentEncodeQueryComponent(std::string(1, c));
    }
    return "mailto:" + address + "?body=" + PercentEncodeQueryComponent("UserID:" + userId + "\nDeviceID:" + rcid);
}

CSupportInfoLoader::CSupportInfoLoader(ISupportInfoWebApi& api, std::string storePath)
    : m_Api(api), m_StorePath(std::move(storePath)) {}

CSupportInfoLoader::~CSupportInfoLoader() { *m_Alive = false; }

void CSupportInfoLoader::Start(const std::string& userId) {
    // Returning here also keeps the user id and the retry count of the running request unchanged.
    if (m_Running) return;  // one request at a time
    m_UserId = userId.empty() ? "0" : userId;
    m_RetryCount = 0;
    // Set before Send, because the API may answer within the call, and Answered must have the last
    // word on this flag.
    m_Running = true;
    Send();
}

void CSupportInfoLoader::Send() {
    // The callback holds only a weak pointer, and the loader owns the one shared pointer. Once the
    // loader is destroyed the pointer has expired, and the callback returns before it touches any
    // member.
    std::weak_ptr<bool> alive = m_Alive;
    m_Api.GetSupportInfo(m_UserId, [this, alive](CResult<std::string> answer) {
        if (alive.expired()) return;
        Answered(std::move(answer));
    });
}

void CSupportInfoLoader::Answered(CResult<std::string> answer) {
    if (answer) {
        m_RetryCount = 0;
        // Cleared before the body is looked at: any answer ends the request, even one that
        // HandleResponse rejects.
        m_Running = false;
        HandleResponse(*answer);
        return;
    }
    // The count is 0, 1 and 2 at the first three failures, and each sends again at once. The
    // fourth failure finds 3 and gives up, and the count stays at 3 until the next Start.
    if (m_RetryCount <= 2) {
        VLOG(1, "WARNING: unable to retrieve support info. Trying again");
        // Counted before Send, since an API that answers at once comes back into this method from
        // inside that call.
        ++m_RetryCount;
        Send();
        return;
    }
    VLOG(1, "ERROR: unable to retrieve support info. Giving up");
    m_Running = false;
}

void CSupportInfoLoader::HandleResponse(const std::string& body) {
    // No network access and no entity expansion while parsing an answer from the network.
    std::unique_ptr<xmlDoc, SXmlDocCloser> doc(
        xmlReadMemory(body.data(), int(body.size()), "support.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                                 XML_PARSE_NOWARNING));
    if (!doc) {
        // There may be no error record, or one without a message, so the log line has a text of
        // its own to fall back on.
        const xmlError* error = xmlGetLastError();
        VLOG(1, "ERROR: unable to create XML: " << (error && error->message ? error->message : "not XML"));
        return;
    }
    xmlNode* root = FirstElement(xmlDocGetRootElement(doc.get()), "velkoApiResponse");
    xmlNode* response = root ? FirstElement(root->children, "commandResponse") : nullptr;
    if (!response) return;
    std::map<std::string, std::string> values;
    // Text nodes are skipped, so a response that holds nothing but blanks counts as empty. If an
    // element name is repeated, its last text wins.
    for (xmlNode* child = response->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) values[reinterpret_cast<const char*>(child->name)] = Text(child);
    if (values.empty()) {
        VLOG(1, "Wrong response for supportInfo: " << LoggableAnswer(body));
        return;
    }
    CResult<void> stored = StoreSupportInfo(m_StorePath, SSupportInfo::FromDictionary(values));
    if (!stored) VLOG(1, "ERROR: support info not stored: " << stored.Error().Text());
}

}  // namespace velko::reports
