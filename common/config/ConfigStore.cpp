/*
 * Keeps settings as XML property lists on disk, works out which folder they live in, and passes
 * passwords to the platform secret store. Saves go through ReplaceFile, which writes a temporary
 * file and renames it over the old one while the caller holds the lock from OpenLocked. Loads
 * through LoadProperties take the same lock, and ParsePlist bounds nesting and size before
 * libplist sees the bytes. The folder is computed on first use from the list of alternative
 * configurations and the agent id, then cached until it is set or cleared. The cached folder, the
 * secret backend and the write hook are process-wide, each behind its own mutex.
 */
#include "common/config/ConfigStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/text/Strings.h"

namespace velko {
namespace {

const char kStoreDataPrefix[] = "bool StoreDataToFile(const char *, const void *, unsigned int)";
const char kDefaultFolder[] = "~/Library/Preferences/com.brimo.zmr";
// The trailing slash matters: ComputeConfigBasePath appends the list's file name and the label
// directly to this folder. Both folder constants are macOS-style names that MapLibraryPath turns
// into XDG folders before use.
const char kAlternativeFolder[] = "~/Library/Preferences/com.velko.configs/com.brimo.zmr/";
const char kWebAccessRight[] = "com.brimo.zmr.webaccess";

// Held during the whole of ComputeConfigBasePath, and std::mutex is not recursive, so nothing
// called from there may come back through GetConfigurationPath, SetConfigBasePath or
// ClearConfigBasePath.
std::mutex g_BaseMutex;
// Guarded by g_BaseMutex; made on first use and never destroyed.
std::string& ConfigBasePath() {
    static std::string* path = new std::string;
    return *path;
}

std::mutex g_HookMutex;
// Guarded by g_HookMutex; made on first use and never destroyed.
config_testing::WriteFunction& WriteHook() {
    static config_testing::WriteFunction* hook = new config_testing::WriteFunction;
    return *hook;
}

// Guards g_SecretBackend. MakeSecretStore reads it for each operation, so a change made by
// SetSecretStoreBackend counts from the next secret call on and does not touch one already
// running.
std::mutex g_SecretMutex;
platform::CSecretStore::EBackend g_SecretBackend = platform::CSecretStore::kAuto;

// The absolute folder named by the environment variable, or the fallback with its tilde expanded
// when the variable is unset, empty or relative.
std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    // Relative values are invalid by the XDG rules and are ignored.
    if (value && value[0] == '/') return value;
    return ExpandTildeInPath(std::string(fallback));
}

// The descriptor of path, open read-write (created 0600 when missing) and exclusively locked,
// or -1 with errno set. Whoever replaces a store file holds the lock on the old one until the
// new one has its name, so after the lock is granted the name must still lead to this file;
// if it does not, we waited on a replaced file and start again on the current one.
int OpenLocked(const std::string& path) {
    for (;;) {
        int fd = OpenExclusive(path);
        if (fd < 0) return -1;
        struct stat opened {}, named {};
        // Device and inode are compared together because an inode number is unique only within one
        // file system. A name that has vanished makes stat fail and leads to another round as
        // well.
        if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            return fd;
        }
        // Closing drops both the descriptor and the lock on the outdated file before the next try,
        // so a long wait among many writers does not pile up descriptors.
        close(fd);
    }
}

// Reads from the start whatever the current offset is, and retries a read interrupted by a signal.
// On false, errno is set and data may hold the part read so far, so callers must go by the result
// and not by the content.
bool ReadAll(int fd, std::string& data) {
    data.clear();
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    char block[1024];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data.append(block, static_cast<size_t>(n));
    }
}

// Copies the hook under the lock but calls it after the lock is released, so a hook may itself
// call SetWriteFunction without deadlock, and slow writes do not block other threads here.
ssize_t WriteBytes(int fd, const void* bytes, size_t count) {
    config_testing::WriteFunction hook;
    {
        std::lock_guard<std::mutex> lock(g_HookMutex);
        hook = WriteHook();
    }
    if (hook) return hook(fd, bytes, count);
    return WriteExact(fd, bytes, count);
}

// Replaces the content of path, whose lock the caller holds, by writing a temporary file in the
// same folder, syncing it and renaming it over the name. A symbolic link is kept: its target is
// replaced. On failure the old file is untouched, the temporary file removed, errno set.
bool ReplaceFile(const std::string& path, const void* bytes, size_t length) {
    std::string target = path;
    struct stat st {};
    // When lstat fails, for instance because the name does not exist, the path itself stays the
    // target. Renaming over a link would replace the link with a plain file, hence the resolution
    // first.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (!resolved) return false;
        target = resolved;
        free(resolved);
    }
    std::string folder, name;
    // Without a folder part the target is taken as a name in the working directory: a.plist then
    // gets a temporary named ./.a.plist.tmp- plus six characters.
    if (!SplitPath(target, folder, name) || folder.empty()) {
        folder = ".";
        name = target;
    }
    // The temporary must be in the target's folder because rename cannot cross file systems.
    // RemoveStaleTemporaries recognises leftovers by this exact shape (leading dot, .tmp- and six
    // characters), so the two must change together.
    std::string temp = folder + "/." + name + ".tmp-XXXXXX";
    // mkostemp writes the chosen characters into temp itself, so from here on temp is the real
    // name that rename and unlink need.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    if (ok) {
        ssize_t written = WriteBytes(fd, bytes, length);
        ok = written >= 0 && static_cast<size_t>(written) == length;
        // A short write is not an error to the system and leaves errno without meaning, so a full
        // disk is reported in its place.
        if (!ok && written >= 0) errno = ENOSPC;
    }
    if (ok) ok = fsync(fd) == 0;
    // errno is saved at once because close and unlink may overwrite it. A failing close counts
    // only when nothing failed before, so the first cause is the one reported.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // rename swaps the name in one step: a reader opening the path gets the complete old content
    // or the complete new content. It comes after fsync so that the name does not lead to data
    // that has not reached the disk.
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself must survive a crash too.
    // Not a failure of the write (the new content is in place), but a crash may still lose it.
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) {
        int error = errno;
        VLOG(1, "Cannot flush the folder " << folder << " after writing " << target << ": " << strerror(error));
    }
    if (dirFd >= 0) close(dirFd);
    return true;
}

// libplist builds and frees its trees recursively, and its binary reader copies an object once
// for every reference to it: a deeply nested list overflows the stack, a list whose arrays share
// their elements grows exponentially. Settings files are a few levels deep and small.
constexpr unsigned kMaxPlistDepth = 128;
// Counts nodes after expansion, so an object referenced three times counts three times. The sums
// in CheckBinaryPlist stop at this value plus one, which marks the excess and keeps them from
// overflowing.
constexpr uint64_t kMaxPlistNodes = 1000000;

// The deepest nesting of <array> and <dict> in an XML property list, counted generously (a tag
// inside text counts too): never below what the parser will build.
unsigned XmlPlistDepth(const std::string& data) {
    unsigned depth = 0, deepest = 0;
    // Matches a whole tag name only: the next character must not be able to continue an XML name,
    // so "<dict>" and "<dict " match while "<dictionary>" does not. At the end of the data a
    // closing bracket is assumed.
    auto tagIs = [&](size_t at, const char* name) {
        size_t n = strlen(name);
        if (data.compare(at, n, name) != 0) return false;
        char next = at + n < data.size() ? data[at + n] : '>';
        return !(isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '-' || next == ':' || next == '.');
    };
    for (size_t at = data.find('<'); at != std::string::npos; at = data.find('<', at + 1)) {
        // Tags inside comments and CDATA sections build nothing, so the scan jumps to the end
        // marker. An unterminated section ends the scan with the depth found so far.
        if (data.compare(at, 4, "<!--") == 0) {
            at = data.find("-->", at + 4);
            if (at == std::string::npos) break;
            continue;
        }
        if (data.compare(at, 9, "<![CDATA[") == 0) {
            at = data.find("]]>", at + 9);
            if (at == std::string::npos) break;
            continue;
        }
        if (data.compare(at, 2, "</") == 0) {
            // The depth is unsigned, so a stray closing tag at level zero must not decrement it:
            // it would wrap to a huge value.
            if ((tagIs(at + 2, "array") || tagIs(at + 2, "dict")) && depth > 0) --depth;
            continue;
        }
        if (!tagIs(at + 1, "array") && !tagIs(at + 1, "dict")) continue;
        size_t end = data.find('>', at);
        if (end != std::string::npos && data[end - 1] == '/') continue;  // <array/>
        // Only opening tags raise the maximum. An array holding two dictionaries side by side goes
        // 1, 2, 1, 2, 1, 0 and gives 2.
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// Reads size bytes, most significant first: 01 02 gives 258. The size must be at most 8, as more
// would push the leading bytes out of the result; the callers check their sizes before they get
// here.
uint64_t BigEndian(const unsigned char* p, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

// Walks the object graph of a binary property list from its root as libplist will expand it:
// false (with the reason) when it is malformed, cyclic, nested too deeply or expands to too many
// nodes. Iterative, so the check itself cannot overflow the stack.
bool CheckBinaryPlist(const std::string& text, std::string& reason) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const uint64_t size = text.size();
    if (size < 8 + 32) return true;  // too short to be anything: libplist refuses it
    const unsigned char* trailer = data + size - 32;
    const unsigned offsetSize = trailer[6], refSize = trailer[7];
    const uint64_t count = BigEndian(trailer + 8, 8), root = BigEndian(trailer + 16, 8),
                   table = BigEndian(trailer + 24, 8);
    const uint64_t objectsEnd = size - 32;
    // The division avoids the overflow that count * offsetSize could have, and the subtraction
    // cannot wrap because table <= objectsEnd is tested first. With objectsEnd 100, table 90 and
    // one-byte offsets, at most 10 objects pass. This also bounds the vectors below by the size of
    // the file.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || root >= count ||
        table < 8 || table > objectsEnd || count > (objectsEnd - table) / offsetSize) {
        reason = "malformed binary property list";
        return false;
    }
    // The references of a container object (their first byte and their number), or none.
    auto children = [&](uint64_t object, uint64_t& first, uint64_t& refs) {
        refs = 0;
        uint64_t offset = BigEndian(data + table + object * offsetSize, offsetSize);
        // An object must start after the 8-byte header and before the offset table. An offset
        // elsewhere would make the walk read header, table or trailer bytes, or bytes past the
        // end, as an object.
        if (offset < 8 || offset >= table) return false;
        unsigned char marker = data[offset];
        unsigned kind = marker >> 4;
        // The high half of the marker gives the kind. Arrays (0xA), sets (0xC) and dictionaries
        // (0xD) hold references; the other kinds are leaves, and refs stays 0 for them.
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
        uint64_t n = marker & 0x0F;
        first = offset + 1;
        // A low half of 15 means that the count follows as an integer object, whose own low half
        // is the power of two of its length. The bytes AF 11 01 2C describe an array of 300
        // references: 0x11 announces two bytes, 01 2C is 300, and the references begin at offset +
        // 4.
        if (n == 0x0F) {
            if (first >= table || (data[first] >> 4) != 0x1 || (data[first] & 0x0F) > 3) return false;
            unsigned bytes = 1u << (data[first] & 0x0F);
            if (first + 1 + bytes > table) return false;
            n = BigEndian(data + first + 1, bytes);
            first += 1 + bytes;
        }
        if (kind == 0xD) {
            // A dictionary stores a reference for each key and another for each value, so 3 pairs
            // are 6 references. The test before doubling keeps the multiplication from wrapping.
            if (n > UINT64_MAX / 2) return false;
            n *= 2;
        }
        // The references must end before the offset table. Dividing the room left avoids computing
        // n * refSize, which could overflow for a large n taken from the file.
        if (n > (table - first) / refSize) return false;
        refs = n;
        return true;
    };
    // kOpen marks an object on the current path, so meeting it again means a cycle. kDone means
    // that its node count and depth are final and can be reused without another walk.
    enum : unsigned char { kUnseen, kOpen, kDone };
    std::vector<unsigned char> state(count, kUnseen);
    std::vector<uint64_t> nodes(count, 0);
    std::vector<unsigned> depth(count, 0);
    struct SFrame {
        uint64_t object, first, refs, next;
    };
    std::vector<SFrame> stack;
    auto open = [&](uint64_t object) {
        SFrame frame{object, 0, 0, 0};
        if (!children(object, frame.first, frame.refs)) return false;
        state[object] = kOpen;
        nodes[object] = 1;
        depth[object] = 1;
        stack.push_back(frame);
        return true;
    };
    if (!open(root)) {
        reason = "malformed binary property list";
        return false;
    }
    while (!stack.empty()) {
        // This reference points into the vector and is invalid once open pushes a frame. The rest
        // of the round must not use it after that call, and the branch below copies the object
        // number before the pop.
        SFrame& frame = stack.back();
        if (frame.next == frame.refs) {
            state[frame.object] = kDone;
            uint64_t object = frame.object;
            stack.pop_back();
            // A finished object adds its totals to its parent. An array of two strings starts with
            // 1 node and depth 1; each string adds 1 node and raises the depth to 2, which gives 3
            // nodes at depth 2.
            if (!stack.empty()) {
                uint64_t parent = stack.back().object;
                nodes[parent] = std::min(nodes[parent] + nodes[object], kMaxPlistNodes + 1);
                depth[parent] = std::max(depth[parent], depth[object] + 1);
            }
            // The stack limit below sees only the path being walked. Depth reached through an
            // object that was already finished shows up only in these totals, so it is tested here
            // too.
            if (depth[object] > kMaxPlistDepth || nodes[object] > kMaxPlistNodes) {
                reason = depth[object] > kMaxPlistDepth ? "nested too deeply" : "too many values";
                return false;
            }
            continue;
        }
        uint64_t child = BigEndian(data + frame.first + frame.next * refSize, refSize);
        ++frame.next;
        if (child >= count) {
            reason = "malformed binary property list";
            return false;
        }
        if (state[child] == kOpen) {
            reason = "a list that contains itself";
            return false;
        }
        // A shared object adds its full total for each further reference but is walked only once,
        // so exponential growth is found in linear time. With 19 nested arrays that each name the
        // next one twice around a single leaf, the total is 1048575, which is over the limit.
        if (state[child] == kDone) {
            uint64_t parent = frame.object;
            nodes[parent] = std::min(nodes[parent] + nodes[child], kMaxPlistNodes + 1);
            depth[parent] = std::max(depth[parent], depth[child] + 1);
            if (nodes[parent] > kMaxPlistNodes) {
                reason = "too many values";
                return false;
            }
            continue;
        }
        // A leaf takes a stack frame too, so 128 levels here include the innermost value, whereas
        // XmlPlistDepth counts containers only.
        if (stack.size() >= kMaxPlistDepth) {
            reason = "nested too deeply";
            return false;
        }
        if (!open(child)) {
            reason = "malformed binary property list";
            return false;
        }
    }
    return true;
}

// The parsed property list, or null (with errno 0 and the reason when it was refused unparsed).
plist_t ParsePlist(const std::string& data, std::string* refused = nullptr) {
    // plist_from_memory takes a 32-bit length, so larger data is turned away rather than cut.
    // These two cases give null without setting a reason.
    if (data.empty() || data.size() > UINT32_MAX) return nullptr;
    std::string reason;
    bool binary = data.compare(0, 8, "bplist00") == 0;
    // The first 8 bytes decide which check applies; data without the binary header goes through
    // the tag count. That count gives no reason of its own, so an empty one is filled in below.
    if (binary ? !CheckBinaryPlist(data, reason) : XmlPlistDepth(data) > kMaxPlistDepth) {
        if (reason.empty()) reason = "nested too deeply";
        if (refused) *refused = reason;
        return nullptr;
    }
    plist_t plist = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &plist);
    return plist;
}

// The text is copied into out because the buffer belongs to libplist and has to go back through
// its own free function.
bool SerializeXml(plist_t plist, std::string& out) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(plist, &xml, &length);
    if (!xml) return false;
    out.assign(xml, length);
    plist_to_xml_free(xml);
    return true;
}

// Serialises before opening, so a tree that cannot be written neither creates nor touches the
// file. The lock is held until ReplaceFile is done, and errno is saved because logging and close
// may change it.
bool StorePlist(const std::string& path, plist_t plist) {
    std::string xml;
    if (!plist || !SerializeXml(plist, xml)) return false;
    int fd = OpenLocked(path);
    if (fd < 0) return false;
    bool ok = ReplaceFile(path, xml.data(), xml.size());
    int error = errno;
    if (!ok) VLOG(1, "Unable to write property list " << path << ": " << error);
    close(fd);
    errno = error;  // for the caller's own line
    return ok;
}

bool IsDict(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }

// The returned node still belongs to the dictionary: callers must not free it, nor use it after
// the dictionary is freed. A null or non-dictionary node gives null, which lets the getters below
// accept both.
plist_t DictItem(plist_t dictionary, const char* key) {
    if (!IsDict(dictionary) || !key) return nullptr;
    return plist_dict_get_item(dictionary, key);
}

// Converts toward zero and clamps: for int32_t, 3.9 gives 3, -3.9 gives -3, 1e12 gives 2147483647
// and NaN gives 0.
template <typename T>
T TruncateReal(double value) {
    // Out-of-range and NaN values would be undefined behaviour in a plain cast.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The comparison must include equality: the largest 64-bit integer rounds up to 2^63 as a
    // double, which no longer fits, so a plain greater-than would let 2^63 reach the cast.
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// An integer or real item as T (a real truncated into an integral T's range), else defaultValue.
template <typename T>
T NumberWithDefault(plist_t dictionary, const char* key, T defaultValue) {
    plist_t node = DictItem(dictionary, key);
    if (!node) return defaultValue;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // SetLongProperty stores negative numbers in their unsigned 64-bit form; going through
            // int64_t restores the sign, so -5 stored as 2^64 - 5 reads as -5 again.
            return static_cast<T>(static_cast<int64_t>(v));
        }
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            if constexpr (std::is_floating_point_v<T>) return real;
            else return TruncateReal<T>(real);
        }
        // No conversion from other types is tried: the string "5" or a boolean gives the default.
        default:
            return defaultValue;
    }
}

// The array keeps ownership of the returned row. A null node, another type or a row past the end
// gives null.
plist_t RowOf(plist_t array, uint32_t row) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY || row >= plist_array_get_size(array)) return nullptr;
    return plist_array_get_item(array, row);
}

// A label names one folder below the alternative-configurations folder.
bool IsValidLabel(const std::string& label) {
    // The label is appended to a path, so it must not climb or descend: "a/b" and "../a" fail on
    // the slash. A zero byte would cut the path short in the C file calls.
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

// The first row marked active decides and later ones are not looked at. When no row is active, or
// its label is missing, "Default" or not a folder name, base stays empty and the default folder is
// taken. Runs under g_BaseMutex.
std::string ComputeConfigBasePath() {
    std::string alternatives = MapLibraryPath(kAlternativeFolder);
    std::string base;
    plist_t list = LoadArrayFromFile(alternatives + "alternative_configs.plist");
    if (list) {
        uint32_t count = plist_array_get_size(list);
        for (uint32_t row = 0; row < count; ++row) {
            if (!GetBoolPropertyWithDefaultForRowInArray(list, row, "active_config", false)) continue;
            plist_t entry = RowOf(list, row);
            std::string label;
            if (GetStringProperty(entry, "label_of_config", label) && label != "Default") {
                if (!IsValidLabel(label)) {
                    VLOG(2, "Ignoring configuration label that is not a folder name: " << label);
                    break;
                }
                base = alternatives + label;
                std::string server, web, update, api;
                // The folder is filled from the list only while it has no user_info.plist and the
                // row names all four addresses; otherwise the path is used as it is.
                if (!FileExists(base + "/user_info.plist") && GetStringProperty(entry, "server_address", server) &&
                    GetStringProperty(entry, "web_address", web) &&
                    GetStringProperty(entry, "update_address", update) &&
                    GetStringProperty(entry, "api_address", api)) {
                    CreateUserInfo(base, label, server, web, update, api);
                }
            }
            break;
        }
        plist_free(list);
    }
    if (base.empty()) base = MapLibraryPath(kDefaultFolder);
    // The entry point refuses other ids; a program that set one anyway must not reach a folder
    // outside the configuration folder through it.
    const std::string agentId = AgentID();
    // An empty id and "1" use the folder itself. Other usable ids get a subfolder, so 27 ends in
    // /account_27, and an id that is not plain digits ends in /account_invalid.
    if (!agentId.empty() && agentId != "1")
        base += "/account_" + (IsUsableAgentId(agentId) ? agentId : std::string("invalid"));
    return base;
}

platform::CSecretStore MakeSecretStore() {
    std::lock_guard<std::mutex> lock(g_SecretMutex);
    return platform::CSecretStore(g_SecretBackend);
}

}  // namespace

// --- Folders -----------------------------------------------------------------------------------

std::string MapLibraryPath(const std::string& path) {
    static const std::string preferences = "~/Library/Preferences";
    static const std::string logs = "~/Library/Logs";
    // The prefix must end at a path separator or at the end of the path, so
    // ~/Library/PreferencesOld is not taken for ~/Library/Preferences.
    auto under = [&](const std::string& prefix) {
        return path.compare(0, prefix.size(), prefix) == 0 &&
               (path.size() == prefix.size() || path[prefix.size()] == '/');
    };
    if (under(preferences)) return XdgFolder("XDG_CONFIG_HOME", "~/.config") + path.substr(preferences.size());
    if (under(logs)) {
        // Logs get the application folder inserted, since the state folder is shared:
        // ~/Library/Logs/a.log becomes ~/.local/state/com.brimo.zmr/a.log with the home folder
        // expanded, when XDG_STATE_HOME is not set.
        return XdgFolder("XDG_STATE_HOME", "~/.local/state") + "/com.brimo.zmr" + path.substr(logs.size());
    }
    return ExpandTildeInPath(path);
}

// Accepts 1 to 18 decimal digits. The largest such number, 999999999999999999, fits a signed
// 64-bit integer, and digits alone cannot form a path separator or "..".
bool IsUsableAgentId(const std::string& id) {
    if (id.empty() || id.size() > 18) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

// A null name gives the folder itself. Since the base is cached, a later change of the agent id or
// of the active configuration shows only after ClearConfigBasePath.
std::string GetConfigurationPath(const char* name) {
    std::string base;
    {
        std::lock_guard<std::mutex> lock(g_BaseMutex);
        // An empty string stands for "not computed yet", so SetConfigBasePath with an empty path
        // has the same effect as ClearConfigBasePath.
        if (ConfigBasePath().empty()) ConfigBasePath() = ComputeConfigBasePath();
        base = ConfigBasePath();
    }
    if (name) {
        base += "/";
        base += name;
    }
    return base;
}

std::string& GetConfigurationPath(std::string& out, const char* name) {
    out = GetConfigurationPath(name);
    return out;
}

// A path that does not fit is not truncated, since a shortened path could name another file: the
// buffer gets an empty string. A path of 10 characters needs a size of 11. With size 0 the buffer
// is left alone.
char* GetConfigurationPath(char* buffer, const char* name, size_t size) {
    if (!buffer || size == 0) return buffer;
    std::string path = GetConfigurationPath(name);
    if (path.size() + 1 > size) {
        VLOG(2, "Configuration path does not fit a buffer of " << size << " bytes: " << path);
        buffer[0] = '\0';
        return buffer;
    }
    memcpy(buffer, path.c_str(), path.size() + 1);
    return buffer;
}

// The path is used exactly as given: no library mapping takes place and no account folder is
// added.
void SetConfigBasePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_BaseMutex);
    ConfigBasePath() = path;
}

void ClearConfigBasePath() {
    std::lock_guard<std::mutex> lock(g_BaseMutex);
    ConfigBasePath().clear();
}

void CreateUserInfo(const std::string& folder, const std::string& label, const std::string& server,
                    const std::string& web, const std::string& update, const std::string& api) {
    // mkdir creates just the last level and also fails when the folder exists, so files in an
    // existing configuration folder are not overwritten here.
    if (mkdir(folder.c_str(), 0700) != 0) return;
    plist_t user = CreateEmptyProperties();
    SetStringProperty(user, "config_label", label.c_str());
    SetStringProperty(user, "server", server.c_str());
    StorePropertiesToFile(folder + "/user_info.plist", user);
    plist_free(user);
    plist_t servers = CreateEmptyProperties();
    SetStringProperty(servers, "web_server", web.c_str());
    SetStringProperty(servers, "update_server", update.c_str());
    SetStringProperty(servers, "api_server", api.c_str());
    StorePropertiesToFile(folder + "/server_info.plist", servers);
    plist_free(servers);
}

// --- Whole-file reads and writes ---------------------------------------------------------------

CResult<plist_t> LoadProperties(const std::string& path) {
    const std::string context = "load settings from " + path;
    // The open below creates a missing file; the caller's warning must still say it was missing.
    bool existed = access(path.c_str(), F_OK) == 0;
    int fd = OpenLocked(path);
    if (fd < 0) return PosixError(context, errno);
    std::string data;
    bool ok = ReadAll(fd, data);
    // Saved before close, which may set errno itself.
    int error = errno;
    close(fd);
    if (!ok) return PosixError(context, error);
    // A file that OpenLocked has just created reads as empty too, so the earlier access result
    // decides between ENOENT and ENODATA.
    if (data.empty()) {
        if (!existed) return PosixError(context, ENOENT);
        return SError{context, "empty", ENODATA};
    }
    std::string refused;
    plist_t plist = ParsePlist(data, &refused);
    if (!refused.empty()) VLOG(2, "Property list " << path << " refused: " << refused);
    if (!plist) return SError{context, "not a property list", 0};
    return plist;
}

// On null, errno tells the cause: a system error, ENOENT for a missing file, ENODATA for an empty
// one, or 0 when the content is not an acceptable property list. The caller owns the returned
// tree.
plist_t LoadPropertiesFromFile(const std::string& path) {
    CResult<plist_t> plist = LoadProperties(path);
    errno = plist ? 0 : plist.Error().code;
    return plist.ValueOr(nullptr);
}

// A tree of another type is freed here, so on null the caller has nothing to release.
plist_t LoadArrayFromFile(const std::string& path) {
    plist_t plist = LoadPropertiesFromFile(path);
    if (plist && plist_get_node_type(plist) != PLIST_ARRAY) {
        VLOG(2, path << " is not array");
        plist_free(plist);
        return nullptr;
    }
    return plist;
}

CResult<void> StoreProperties(const std::string& path, plist_t plist) {
    const std::string context = "store settings in " + path;
    if (!plist) return SError{context, "no property list", EINVAL};
    // Cleared first because a serialising failure in StorePlist need not set errno; an old value
    // would then be reported as a system error.
    errno = 0;
    if (!StorePlist(path, plist)) {
        if (errno == 0) return SError{context, "cannot be written as XML", 0};
        return PosixError(context, errno);
    }
    return Success();
}

bool StorePropertiesToFile(const std::string& path, plist_t plist) {
    CResult<void> stored = StoreProperties(path, plist);
    if (!stored) errno = stored.Error().code;  // for the caller's own line, as before
    return stored.Ok();
}

bool StoreArrayToFile(const std::string& path, plist_t array) { return StorePlist(path, array); }

bool ChangePropertiesInFile(const std::string& path, plist_t dictionary) {
    return ChangePropertiesInFile(path, dictionary, {});
}

// Reading, merging and writing happen under one lock, so changes made meanwhile by another user of
// the same lock are not lost. Removal comes last and wins over the merge: a file with a=1, b=2,
// merged with b=3, c=4 and with a removed, ends as b=3, c=4. The caller keeps ownership of
// dictionary.
bool ChangePropertiesInFile(const std::string& path, plist_t dictionary, const std::vector<std::string>& removedKeys) {
    int fd = OpenLocked(path);
    if (fd < 0) return false;
    std::string data;
    plist_t merged = ReadAll(fd, data) ? ParsePlist(data) : nullptr;
    if (merged && plist_get_node_type(merged) != PLIST_DICT) {
        plist_free(merged);
        merged = nullptr;
    }
    if (!merged) merged = plist_new_dict();
    if (IsDict(dictionary)) plist_dict_merge(&merged, dictionary);
    for (const std::string& key : removedKeys) {
        if (plist_dict_get_item(merged, key.c_str())) plist_dict_remove_item(merged, key.c_str());
    }
    std::string xml;
    bool ok = SerializeXml(merged, xml) && ReplaceFile(path, xml.data(), xml.size());
    // Kept before plist_free and close, either of which may change it.
    int error = errno;
    if (!ok) VLOG(1, "Unable to write property list " << path << ": " << error);
    plist_free(merged);
    close(fd);
    errno = error;  // for the caller's own line
    return ok;
}

// OpenLocked creates a missing file, so such a path gives true with empty data, just like an
// existing empty file.
bool LoadDataFromFile(const std::string& path, std::string& data) {
    data.clear();
    int fd = OpenLocked(path);
    if (fd < 0) return false;
    bool ok = ReadAll(fd, data);
    close(fd);
    return ok;
}

bool StoreDataToFile(const std::string& path, const void* data, size_t length) {
    int fd = OpenLocked(path);
    if (fd < 0) {
        int error = errno;
        VLOG(1, kStoreDataPrefix << " Can't open file " << path << ": " << error);
        return false;
    }
    bool ok = ReplaceFile(path, data, length);
    if (!ok) {
        int error = errno;
        VLOG(1, kStoreDataPrefix << " Unable to write to file " << path << ": " << error);
    }
    // Only logged: this descriptor belongs to the replaced file and carries the lock, while the
    // new content went through ReplaceFile's own descriptor, so the result stands.
    if (close(fd) != 0) {
        int error = errno;
        VLOG(1, kStoreDataPrefix << " Can't close file " << path << ": " << error);
    }
    return ok;
}

// --- Property-list values ----------------------------------------------------------------------

plist_t CreateEmptyProperties() { return plist_new_dict(); }

void DestroyProperties(plist_t plist) {
    if (plist) plist_free(plist);
}

// Text that is not valid UTF-8 is refused because it could not be represented in the XML file. The
// dictionary takes over the new node and drops an earlier value of the same key.
bool SetStringProperty(plist_t dictionary, const char* key, const char* value) {
    if (!IsDict(dictionary) || !key || !value || !IsValidUtf8(value)) return false;
    plist_dict_set_item(dictionary, key, plist_new_string(value));
    return true;
}

bool SetIntProperty(plist_t dictionary, const char* key, int32_t value) {
    return SetLongProperty(dictionary, key, value);
}

// The widening to int64_t comes first so that a negative value keeps its sign bits: -1 is stored
// as 2^64 - 1, and NumberWithDefault turns it back.
bool SetLongProperty(plist_t dictionary, const char* key, long value) {
    if (!IsDict(dictionary) || !key) return false;
    plist_dict_set_item(dictionary, key, plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))));
    return true;
}

bool SetFloatProperty(plist_t dictionary, const char* key, double value) {
    if (!IsDict(dictionary) || !key) return false;
    plist_dict_set_item(dictionary, key, plist_new_real(value));
    return true;
}

bool SetBoolProperty(plist_t dictionary, const char* key, bool flag) {
    if (!IsDict(dictionary) || !key) return false;
    plist_dict_set_item(dictionary, key, plist_new_bool(flag ? 1 : 0));
    return true;
}

// The lookup makes a missing key, a null node or a node of another type a harmless no-op.
void RemoveProperty(plist_t dictionary, const char* key) {
    if (DictItem(dictionary, key)) plist_dict_remove_item(dictionary, key);
}

// Accepts booleans only: an integer 1 under the key gives the default, not true.
bool GetBoolPropertyWithDefault(plist_t dictionary, const char* key, bool defaultValue) {
    plist_t node = DictItem(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return defaultValue;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

int32_t GetIntPropertyWithDefault(plist_t dictionary, const char* key, int32_t defaultValue) {
    return NumberWithDefault<int32_t>(dictionary, key, defaultValue);
}

long GetLongPropertyWithDefault(plist_t dictionary, const char* key, long defaultValue) {
    return NumberWithDefault<long>(dictionary, key, defaultValue);
}

double GetFloatPropertyWithDefault(plist_t dictionary, const char* key, double defaultValue) {
    return NumberWithDefault<double>(dictionary, key, defaultValue);
}

// Returns a malloc copy that the caller releases with free, or null when the key is missing, is
// not a string or holds a zero byte.
char* GetStringProperty(plist_t dictionary, const char* key) {
    plist_t node = DictItem(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return nullptr;
    // libplist's copying getter asserts that the length matches strlen: read by pointer and length.
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return nullptr;
    // A C string would end at the inner zero byte and silently pass on a shortened value, so the
    // whole value is dropped.
    if (memchr(text, '\0', length) != nullptr) {
        VLOG(2, "Bad value for " << key << ": a string with a zero byte inside; ignored");
        return nullptr;
    }
    char* value = static_cast<char*>(malloc(length + 1));
    if (!value) return nullptr;
    memcpy(value, text, length);
    value[length] = '\0';
    return value;
}

// On false, value keeps what it held before, so a caller may preset a default.
bool GetStringProperty(plist_t dictionary, const char* key, std::string& value) {
    char* text = GetStringProperty(dictionary, key);
    if (!text) return false;
    value = text;
    free(text);
    return true;
}

// Like the dictionary getter below, this returns a node that remains part of the parent tree and
// must not be freed separately.
plist_t GetArrayProperty(plist_t dictionary, const char* key) {
    plist_t node = DictItem(dictionary, key);
    return node && plist_get_node_type(node) == PLIST_ARRAY ? node : nullptr;
}

plist_t GetDictionaryProperty(plist_t dictionary, const char* key) {
    plist_t node = DictItem(dictionary, key);
    return IsDict(node) ? node : nullptr;
}

// The default also covers a row past the end and a row that is not a dictionary.
bool GetBoolPropertyWithDefaultForRowInArray(plist_t array, uint32_t row, const char* key, bool defaultValue) {
    plist_t entry = RowOf(array, row);
    return entry ? GetBoolPropertyWithDefault(entry, key, defaultValue) : defaultValue;
}

char* GetStringPropertyForRowInArray(plist_t array, uint32_t row, const char* key) {
    plist_t entry = RowOf(array, row);
    return entry ? GetStringProperty(entry, key) : nullptr;
}

// --- Secrets -----------------------------------------------------------------------------------

void SetSecretStoreBackend(platform::CSecretStore::EBackend backend) {
    std::lock_guard<std::mutex> lock(g_SecretMutex);
    g_SecretBackend = backend;
}

// A failure carries the store's own message as the reason with code 0, because no errno belongs to
// it; StoreSecret and DeleteSecret do the same.
CResult<std::string> ReadSecret(const std::string& service, const std::string& account) {
    platform::CSecretStore store = MakeSecretStore();
    std::string secret, error;
    if (!store.Read(service, account, secret, &error))
        return SError{"read the secret of " + service + " " + account, error, 0};
    return secret;
}

CResult<void> StoreSecret(const std::string& service, const std::string& account, const std::string& secret) {
    platform::CSecretStore store = MakeSecretStore();
    std::string error;
    if (!store.Store(service, account, secret, &error))
        return SError{"store the secret of " + service + " " + account, error, 0};
    return Success();
}

CResult<void> DeleteSecret(const std::string& service, const std::string& account) {
    platform::CSecretStore store = MakeSecretStore();
    std::string error;
    if (!store.Delete(service, account, &error))
        return SError{"delete the secret of " + service + " " + account, error, 0};
    return Success();
}

// On success the caller owns the buffer and releases it with free. It has no terminating zero, so
// length must be used. On failure neither output is written. The local copy of the secret is wiped
// on the paths that obtained one.
bool ReadPasswordData(const char* service, const char* account, uint32_t* length, void** data) {
    if (!service || !account || !length || !data) return false;
    CResult<std::string> read = ReadSecret(service, account);
    if (!read) {
        VLOG(1, "Unable to read password data for: " << service << " " << account << "error: " << read.Error().reason);
        return false;
    }
    std::string secret = std::move(read).Value();
    if (secret.size() > UINT32_MAX) {
        platform::WipeSecret(secret);
        return false;
    }
    // malloc(0) may return null, which would make an empty secret look like a lack of memory; one
    // byte is requested while the reported length stays 0.
    void* copy = malloc(secret.empty() ? 1 : secret.size());
    if (!copy) {
        platform::WipeSecret(secret);
        return false;
    }
    memcpy(copy, secret.data(), secret.size());
    *length = static_cast<uint32_t>(secret.size());
    *data = copy;
    platform::WipeSecret(secret);
    return true;
}

// A null pointer is accepted only together with length 0, which stores an empty secret.
bool StorePasswordData(const char* service, const char* account, const void* bytes, uint32_t length) {
    if (!service || !account || (!bytes && length > 0)) return false;
    std::string secret(static_cast<const char*>(bytes), length);
    CResult<void> stored = StoreSecret(service, account, secret);
    // Wiped before the result is examined, so success and failure both pass through it.
    platform::WipeSecret(secret);
    if (!stored)
        VLOG(1, "Unable to store password data for: " << service << " " << account << " error: " << stored.Error().reason);
    return stored.Ok();
}

bool DeletePasswordData(const char* service, const char* account) {
    if (!service || !account) return false;
    CResult<void> deleted = DeleteSecret(service, account);
    if (!deleted)
        VLOG(1, "Unable to delete password data for: " << service << " " << account << " error: " << deleted.Error().reason);
    return deleted.Ok();
}

// Copies the secret into value and overwrites the intermediate buffer before freeing it. On false,
// value is unchanged. From then on the copy in value is the caller's to wipe.
bool config::CSecureStore::Read(const std::string& service, const std::string& account, std::string& value) {
    uint32_t length = 0;
    void* data = nullptr;
    if (!ReadPasswordData(service.c_str(), account.c_str(), &length, &data)) return false;
    value.assign(static_cast<const char*>(data), length);
    // Writes through a volatile pointer have to be carried out; plain writes just before free
    // could be optimised away as having no effect.
    volatile char* bytes = static_cast<volatile char*>(data);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = 'f';
    free(data);
    return true;
}

// Built from the default folder and not from GetConfigurationPath, so neither an alternative
// configuration, an account folder nor SetConfigBasePath changes which policy applies.
std::string WebAccessPolicyPath() { return MapLibraryPath(std::string(kDefaultFolder) + "/authorization.plist"); }

int AuthorizeWebAccess() {
    std::string path = WebAccessPolicyPath();
    // Read without the store's open: a check must not create the file it checks.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW makes a policy that is itself a symbolic link end here too, like a missing one.
    if (fd < 0) {
        VLOG(3, "Web access not authorised: no policy " << path);
        return kAuthorizationDenied;
    }
    struct stat st {};
    std::string data;
    // The checks use the open descriptor and not the name, so the file examined is the very file
    // that is read, even if the name is changed in between. It must be a regular file of the
    // effective user without write permission for group or others: mode 0644 passes, 0664 does
    // not.
    bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ReadAll(fd, data);
    close(fd);
    if (!trusted) {
        VLOG(2, "Web access not authorised: policy " << path << " is not a private file of this user");
        return kAuthorizationDenied;
    }
    // A null policy needs no branch of its own: the getter returns its default, false, so an empty
    // or unparsable file denies access.
    plist_t policy = ParsePlist(data);
    bool granted = GetBoolPropertyWithDefault(policy, kWebAccessRight, false);
    if (policy) plist_free(policy);
    if (!granted) VLOG(3, "Web access not authorised by " << path);
    return granted ? kAuthorizationSuccess : kAuthorizationDenied;
}

// Deletes temporaries that ReplaceFile left behind when a process ended midway, and returns how
// many were removed. A folder that cannot be opened counts as 0.
int RemoveStaleTemporaries(const std::string& folder, long before) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // "." + at least one character + ".tmp-" + six characters of mkstemp's alphabet.
        const size_t tail = name.size() >= 11 ? name.size() - 11 : 0;
        // The name .a.tmp-Ab12Cd has 13 characters, so tail is 2, the smallest value allowed.
        // Names shorter than 11 characters get tail 0 and are skipped before the comparison.
        if (tail < 2 || name[0] != '.' || name.compare(tail, 5, ".tmp-") != 0) continue;
        if (!std::all_of(name.begin() + long(tail) + 5, name.end(), [](char c) { return isalnum((unsigned char)c); }))
            continue;
        struct stat st;
        // Looked up relative to the open folder and without following links, so a symbolic link
        // with a matching name is not a regular file and stays.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only files modified before the limit go. The caller has to choose a time earlier than
        // the start of writes still running, or their temporaries would vanish before the rename.
        if (st.st_mtime >= before) continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
            ++removed;
            VLOG(3, "Removed the leftover settings temporary " << folder << "/" << name);
        }
    }
    closedir(dir);
    return removed;
}

namespace config_testing {
// An empty function removes the hook, after which WriteBytes uses WriteExact again. Writes that
// have already copied the previous hook finish with it.
void SetWriteFunction(WriteFunction function) {
    std::lock_guard<std::mutex> lock(g_HookMutex);
    WriteHook() = std::move(function);
}
}  // namespace config_testing

}  // namespace velko
