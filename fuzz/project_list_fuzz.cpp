// A folder's hidden ".FileCache" as another agent, an older build or a user may have left it,
// read by the owner detection and the project list loader. The input's first line is the
// account's rcid; its second line names the folder's other entries, separated by "|" (a name
// that begins with "+" is made a folder, one that begins with "@" a link to a file beside
// ".FileCache"); the rest is the account's project list file.
//
// The owner detection names an owner the markers justify and removes nothing but the other
// accounts' marker files, and only when the account's own marker is there; the loader keeps
// only absolute paths without ".."; what it loaded and may store comes back from a stored file
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Agent/sync/roots/MpfUtil.h"
#include "common/contract/ProjectListFile.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::sync;
using velko::contract::CProjectListFile;
using velko::contract::SProjectListRecord;

namespace {

constexpr size_t kMaxEntries = 8;
const char kVictim[] = "victim";

// The run's own folder, removed when the target exits normally.
class CScratchFolder {
public:
    CScratchFolder() {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-fuzz-XXXXXX";
        if (!mkdtemp(path.data())) {
            perror("mkdtemp");
            abort();
        }
        m_Path = path;
    }
    ~CScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    VELKO_FUZZ_CHECK(fd >= 0);
    VELKO_FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    close(fd);
}

bool IsSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t begin = 1;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// A name the test may create inside ".FileCache": one plain component.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() < 200 &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static CScratchFolder scratch;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t firstEnd = input.find('\n');
    const size_t secondEnd = firstEnd == std::string::npos ? std::string::npos : input.find('\n', firstEnd + 1);
    const std::string rcid = input.substr(0, firstEnd);
    const std::string others =
        firstEnd == std::string::npos ? std::string() : input.substr(firstEnd + 1, secondEnd == std::string::npos ? std::string::npos : secondEnd - firstEnd - 1);
    const std::string listText = secondEnd == std::string::npos ? std::string() : input.substr(secondEnd + 1);
    // The agent checks the rcid before it names files after it; here it only must not lead
    // out of the run's folder.
    if (!rcid.empty() && !IsPlainName(PROJECT_LIST_FILE_PREFIX + rcid)) return 0;

    const std::string folder = scratch.Path();
    const std::string cache = folder + "/" + FILE_CACHE_FOLDER_NAME;
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    VELKO_FUZZ_CHECK(mkdir(cache.c_str(), 0700) == 0);
    WriteFile(folder + "/" + kVictim, "kept");

    // What the folder holds before the detection: name -> made as a folder.
    std::set<std::string> files;
    std::set<std::string> folders;
    const std::string ownName = rcid.empty() ? std::string("list") : PROJECT_LIST_FILE_PREFIX + rcid;
    WriteFile(cache + "/" + ownName, listText);
    files.insert(ownName);
    size_t made = 0;
    for (std::string name : Split(others, '|')) {
        if (made == kMaxEntries || name.empty()) continue;
        const char kind = name[0];
        if (kind == '+' || kind == '@') name.erase(0, 1);
        if (!IsPlainName(name) || files.count(name) || folders.count(name)) continue;
        const std::string path = cache + "/" + name;
        if (kind == '+') {
            VELKO_FUZZ_CHECK(mkdir(path.c_str(), 0700) == 0);
            folders.insert(name);
        } else if (kind == '@') {
            VELKO_FUZZ_CHECK(symlink((std::string("../") + kVictim).c_str(), path.c_str()) == 0);
            files.insert(name);
        } else {
            WriteFile(path, "RM:p:/elsewhere\n");
            files.insert(name);
        }
        ++made;
    }
    std::set<std::string> markers;
    for (const std::set<std::string>* names : {&files, &folders})
        for (const std::string& name : *names)
            if (IsProjectListMarker(name)) markers.insert(name);

    const std::string owner = DetectOwner(rcid, folder);
    const bool own = !rcid.empty() && markers.count(PROJECT_LIST_FILE_PREFIX + rcid) != 0;
    if (markers.empty()) {
        VELKO_FUZZ_CHECK(owner == PROJECT_FOLDER_NO_ID);
    } else if (own) {
        VELKO_FUZZ_CHECK(owner == rcid);
    } else {
        VELKO_FUZZ_CHECK(owner == markers.begin()->substr(std::string_view(PROJECT_LIST_FILE_PREFIX).size()));
    }
    // Only the other accounts' marker files go (a folder cannot be unlinked, a link goes itself).
    for (const std::string& name : files) {
        const bool removable = own && markers.count(name) && name != PROJECT_LIST_FILE_PREFIX + rcid;
        VELKO_FUZZ_CHECK(Exists(cache + "/" + name) == !removable);
    }
    for (const std::string& name : folders) VELKO_FUZZ_CHECK(IsDirectory(cache + "/" + name));
    VELKO_FUZZ_CHECK(Exists(folder + "/" + kVictim));

    // The list file, loaded as the engine loads a root's own list (with a master folder the
    // input can name, for the parent roots of the old format).
    CProjectListFile list(rcid, cache, "/m");
    if (rcid.empty()) list.m_Path = cache + "/" + ownName;
    if (!Exists(list.m_Path)) return 0;
    VELKO_FUZZ_CHECK(list.Load());
    std::vector<SProjectListRecord> storable;
    for (const SProjectListRecord& entry : list.m_Entries) {
        VELKO_FUZZ_CHECK(IsSafePath(entry.Path));
        VELKO_FUZZ_CHECK(!entry.IsDefault || entry.ProjectId.empty());
        VELKO_FUZZ_CHECK(entry.ProjectId.find(':') == std::string::npos);
        if (CProjectListFile::IsStorable(entry)) storable.push_back(entry);
    }
    (void)list.FindByProjectId("default");
    (void)list.FindByProjectId(rcid);

    CProjectListFile copy("copy", folder, "/m");
    copy.m_Entries = storable;
    copy.m_Loaded = true;
    copy.Store();
    CProjectListFile again("copy", folder, "/m");
    VELKO_FUZZ_CHECK(again.Load());
    VELKO_FUZZ_CHECK(again.m_Entries == storable);
    VELKO_FUZZ_CHECK(again.Discard());
    return 0;
}
