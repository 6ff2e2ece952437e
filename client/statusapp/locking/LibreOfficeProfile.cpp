/*
 * Sets, reads and removes one connection setting in LibreOffice's registry XML, and keeps the
 * random token that goes into the pipe's name. The work has two layers: functions that take the
 * profile text parse it with libxml2 and return new text, while functions that take a path read
 * the file, pass its text through the first layer and replace the file only when the text changed.
 * The token leads to the pipe name, that to the setting, and the setting to the profile edit.
 * Nothing is cached between calls; the files on disk are the only state.
 */
#include "client/statusapp/locking/LibreOfficeProfile.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko::statusapp {

namespace {

constexpr char kRegistryNamespace[] = "http://openoffice.org/2001/registry";
constexpr char kOfficeItemPath[] = "/org.openoffice.Setup/Office";
constexpr char kConnectionProp[] = "ooSetupConnectionURL";
constexpr size_t kMaxProfileBytes = 16u << 20;
constexpr size_t kMaxTokenFileBytes = 64;

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

struct SDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using TDoc = std::unique_ptr<xmlDoc, SDocFree>;

// The lookup goes by namespace, so a plain "path" without the registry namespace is not found. A
// missing attribute and an empty one both give an empty string. libxml2 returns a copy, which must
// be freed with xmlFree.
std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetNsProp(node, X(name), X(kRegistryNamespace));
    if (!value) return std::string();
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// Only the root carries the registry namespace; item, prop and value have none, so an element in
// any namespace is no match.
bool IsElement(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && !node->ns && xmlStrcmp(node->name, X(name)) == 0;
}

bool IsOfficeItem(xmlNode* node) { return IsElement(node, "item") && Attribute(node, "path") == kOfficeItemPath; }
bool IsConnectionProp(xmlNode* node) { return IsElement(node, "prop") && Attribute(node, "name") == kConnectionProp; }

bool HasElementChild(xmlNode* node) {
    for (xmlNode* child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) return true;
    return false;
}

// Null is accepted, so a caller can pass the next sibling of the last node unchecked.
bool IsBlankText(xmlNode* node) { return node && node->type == XML_TEXT_NODE && xmlIsBlankNode(node); }

// xmlFreeNode does not detach a node from its siblings and parent, so unlinking comes first. The
// node's children are freed with it.
void RemoveNode(xmlNode* node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// The registry root ("oor:items"), or null when the document is something else.
xmlNode* RegistryRoot(xmlDoc* doc) {
    // The namespace is compared by its URI, so a file that binds another prefix than "oor" is
    // still accepted.
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, X("items")) != 0 || !root->ns ||
        xmlStrcmp(root->ns->href, X(kRegistryNamespace)) != 0)
        return nullptr;
    return root;
}

TDoc Parse(const std::string& text) {
    bool blank = true;
    // An empty text leaves blank true, so a profile that does not exist yet is edited like an
    // existing empty registry.
    for (char c : text) blank &= c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (blank) {
        static const std::string kEmpty =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n</oor:items>\n";
        return TDoc(xmlReadMemory(kEmpty.data(), int(kEmpty.size()), "registrymodifications.xcu", "UTF-8", XML_PARSE_NONET));
    }
    // The limit also keeps the cast of the size to int below exact.
    if (text.size() > kMaxProfileBytes) return nullptr;
    // No network, no DTD, no entity expansion: the file is the user's, but still only data.
    return TDoc(xmlReadMemory(text.data(), int(text.size()), "registrymodifications.xcu", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// Nullopt means that there is no connection prop; a prop without a value element gives an empty
// string instead. Where several props exist, the last in document order wins.
std::optional<std::string> ConnectionValue(xmlNode* root) {
    std::optional<std::string> found;
    for (xmlNode* item = root->children; item; item = item->next) {
        if (!IsOfficeItem(item)) continue;
        for (xmlNode* prop = item->children; prop; prop = prop->next) {
            if (!IsConnectionProp(prop)) continue;
            std::string value;
            for (xmlNode* v = prop->children; v; v = v->next) {
                if (!IsElement(v, "value")) continue;
                xmlChar* content = xmlNodeGetContent(v);
                if (content) value = reinterpret_cast<const char*>(content);
                xmlFree(content);
            }
            found = value;  // the last one is what LibreOffice ends up with
        }
    }
    return found;
}

// Counts props rather than items: one item holding two connection props counts as 2, which makes
// the editor rewrite it.
int CountConnectionItems(xmlNode* root) {
    int count = 0;
    for (xmlNode* item = root->children; item; item = item->next)
        if (IsOfficeItem(item))
            for (xmlNode* prop = item->children; prop; prop = prop->next) count += IsConnectionProp(prop);
    return count;
}

// The limit is tested after each block is appended, so a text of exactly limit bytes passes and
// one byte more fails. On failure text may hold a part of the file and must not be used.
bool ReadSmallFile(int fd, size_t limit, std::string& text) {
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, size_t(n));
        if (text.size() > limit) return false;
    }
}

// "a.xcu" gives ".", "/a.xcu" gives "/", and "/u/a.xcu" gives "/u".
std::string ProfileFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Replaces path with text: a new file beside it, written and synced, then renamed over it (a
// link at path is replaced, never followed).
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary file sits in the same folder because rename works only within one file system.
    // mkostemp writes the final name into this string, which the calls below then use.
    std::string temp = ProfileFolderOf(path) + "/." + GetLastPathComponent(path) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The mode is set before any content is written, and the data is synced before the rename;
    // otherwise a crash could leave the final name on a file without its content.
    bool ok = fchmod(fd, mode) == 0 && WriteExact(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    // Reached after any failure, a failed rename included, so that no temporary file stays behind.
    unlink(temp.c_str());
    return false;
}

// create_directories reports no error for folders that already exist, so repeated calls succeed.
bool MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Capital hex digits are refused, because the maker below writes small ones only.
bool IsToken(const std::string& text) {
    if (text.size() != kOfficeTokenLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The checks use fstat on the open descriptor, so they describe the very file that is read. Any
// group or other permission bit refuses it: 0640 & 077 is 040, not zero. O_NONBLOCK keeps a FIFO
// from holding up the open. Line ends are cut before the check because the token is stored with
// one.
std::optional<std::string> ReadToken(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    // A token others could read is no secret any more: it is replaced.
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                    ReadSmallFile(fd, kMaxTokenFileBytes, text);
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!ok || !IsToken(text)) return std::nullopt;
    return text;
}

}  // namespace

// A stored token is reused as long as ReadToken accepts it; otherwise a new one takes its place. A
// new token means a new pipe name, so a profile setting built from the old token has to be applied
// again.
std::optional<std::string> LoadOrMakeOfficeToken(const std::string& configFolder) {
    if (configFolder.empty()) return std::nullopt;
    const std::string path = configFolder + "/" + kOfficeTokenFileName;
    if (auto token = ReadToken(path)) return token;
    // Each byte becomes two hex digits, so 16 random bytes make the 32 characters that IsToken
    // asks for.
    unsigned char bytes[kOfficeTokenLength / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += size_t(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // The high half comes first: 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    // The token is returned only once it is stored. If it were handed out unsaved, the next call
    // would make a different one and the two pipe names would not match.
    if (!MakeFolders(configFolder) || !ReplaceFile(path, token + "\n", 0600)) return std::nullopt;
    return token;
}

// The prefix also marks a setting as ours: RemoveOwnOfficeConnectionItem looks for it. After a
// change here, items written under the former prefix would no longer be recognised.
constexpr char kPipePrefix[] = "quillfen_office_";

std::string OfficePipeName(const std::string& token) { return kPipePrefix + token; }

std::string OfficeConnectionSetting(const std::string& pipeName) { return "pipe,name=" + pipeName + ";urp;"; }

std::string DefaultOfficeProfileFile() {
    std::string config;
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules demand, and
    // HOME is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        config = std::string(home ? home : "") + "/.config";
    }
    return config + "/libreoffice/4/user/registrymodifications.xcu";
}

// Nullopt covers both a text that is no registry file and a registry without the setting; a caller
// cannot tell them apart.
std::optional<std::string> OfficeConnectionItem(const std::string& xcuText) {
    TDoc doc = Parse(xcuText);
    xmlNode* root = doc ? RegistryRoot(doc.get()) : nullptr;
    if (!root) return std::nullopt;
    return ConnectionValue(root);
}

// Works by removing every connection prop and then appending one fresh item at the end, so any
// number of former entries ends as one, or as none when setting is nullopt. Other props of a
// shared item stay in place.
std::optional<std::string> EditOfficeConnectionItem(const std::string& xcuText, const std::optional<std::string>& setting) {
    TDoc doc = Parse(xcuText);
    xmlNode* root = doc ? RegistryRoot(doc.get()) : nullptr;
    if (!root) return std::nullopt;
    const int items = CountConnectionItems(root);
    // Already as wanted: the text stays byte for byte.
    if (!setting && items == 0) return xcuText;
    // Exactly one prop is required: with two, the last may already hold the right value, yet the
    // older one still has to go.
    if (setting && items == 1 && ConnectionValue(root) == *setting) return xcuText;

    for (xmlNode* item = root->children; item;) {
        // The successor is fetched first, because the item may be freed before the loop moves on.
        xmlNode* nextItem = item->next;
        if (IsOfficeItem(item)) {
            for (xmlNode* prop = item->children; prop;) {
                xmlNode* next = prop->next;
                if (IsConnectionProp(prop)) RemoveNode(prop);
                prop = next;
            }
            // An item left without settings goes, with the line break after it.
            if (!HasElementChild(item)) {
                // nextItem steps past the blank text before that text is freed. item is still
                // linked at this point, so item->next is the same text node.
                if (IsBlankText(nextItem)) {
                    nextItem = nextItem->next;
                    RemoveNode(item->next);
                }
                RemoveNode(item);
            }
        }
        item = nextItem;
    }
    if (setting) {
        // Finds the declaration that the root already uses, so the new attributes get its prefix
        // and no second declaration is written.
        xmlNs* oor = xmlSearchNsByHref(doc.get(), root, X(kRegistryNamespace));
        // Built outside the tree first: a child made in place would take the root's namespace.
        xmlNode* item = xmlAddChild(root, xmlNewDocNode(doc.get(), nullptr, X("item"), nullptr));
        xmlNewNsProp(item, oor, X("path"), X(kOfficeItemPath));
        xmlNode* prop = xmlAddChild(item, xmlNewDocNode(doc.get(), nullptr, X("prop"), nullptr));
        xmlNewNsProp(prop, oor, X("name"), X(kConnectionProp));
        xmlNewNsProp(prop, oor, X("op"), X("fuse"));
        // xmlNewTextChild escapes the value.
        xmlNewTextChild(prop, nullptr, X("value"), X(setting->c_str()));
        // Gives the new item its own line. A later removal takes this line break away with the
        // item, so setting and then removing restores the former layout.
        xmlAddChild(root, xmlNewText(X("\n")));
    }
    xmlChar* out = nullptr;
    int size = 0;
    // On failure out stays null, which is the only sign of an error tested here.
    xmlDocDumpMemoryEnc(doc.get(), &out, &size, "UTF-8");
    if (!out) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(out), size_t(size));
    xmlFree(out);
    return text;
}

// A missing file is read as an empty text and created with mode 0600, folders first; when there is
// only something to remove, nothing is created. An existing file is read, edited as text and
// replaced only if the result differs.
EProfileEdit ApplyOfficeConnectionItem(const std::string& path, const std::optional<std::string>& setting) {
    struct stat st {};
    std::string text;
    mode_t mode = 0600;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return EProfileEdit::Failed;
        if (!setting) return EProfileEdit::Unchanged;
        if (!MakeFolders(ProfileFolderOf(path))) return EProfileEdit::Failed;
    } else {
        if (!S_ISREG(st.st_mode)) return EProfileEdit::Failed;
        // lstat above judged the path, which may be exchanged before it is opened. O_NOFOLLOW and
        // the second type check therefore test what was really opened.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return EProfileEdit::Failed;
        struct stat opened {};
        const bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ReadSmallFile(fd, kMaxProfileBytes, text);
        close(fd);
        if (!ok) return EProfileEdit::Failed;
        // The replacement is a new file, so the old permission bits are carried over: a 0644
        // profile stays 0644.
        mode = opened.st_mode & 07777;
    }
    const std::optional<std::string> edited = EditOfficeConnectionItem(text, setting);
    if (!edited) return EProfileEdit::Failed;
    if (*edited == text) return EProfileEdit::Unchanged;
    return ReplaceFile(path, *edited, mode) ? EProfileEdit::Written : EProfileEdit::Failed;
}

// Reads the file once to see whose connection it holds, and leaves the removal to
// ApplyOfficeConnectionItem, which reads it again. A value such as
// "socket,host=localhost,port=2002;urp;" lacks the pipe prefix and gives Unchanged, as does a text
// that is no registry file.
EProfileEdit RemoveOwnOfficeConnectionItem(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EProfileEdit::Unchanged : EProfileEdit::Failed;
    if (!S_ISREG(st.st_mode)) return EProfileEdit::Failed;
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return EProfileEdit::Failed;
    const bool ok = ReadSmallFile(fd, kMaxProfileBytes, text);
    close(fd);
    if (!ok) return EProfileEdit::Failed;
    const auto current = OfficeConnectionItem(text);
    if (!current || current->rfind(std::string("pipe,name=") + kPipePrefix, 0) != 0) return EProfileEdit::Unchanged;
    return ApplyOfficeConnectionItem(path, std::nullopt);
}

}  // namespace velko::statusapp
