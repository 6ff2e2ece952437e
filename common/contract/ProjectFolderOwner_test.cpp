/*
 * Checks the owner detection on real folder trees in temporary folders. Most cases are rows of one
 * table: Build creates the tree, one agent probes a folder, and the row tells the owner expected
 * and which paths must remain or be gone. Separate tests cover the log lines, the marker name rule
 * and the temporary file that CProjectListFile writes beside its list. The removals are part of
 * what is tested, so each row gets a tree of its own.
 */
#include "common/contract/ProjectFolderOwner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base/Logger.h"
#include "common/contract/ProjectListFile.h"
#include "tests/support/TempFolder.h"

namespace velko::contract {
namespace {

using testing::CTempFolder;

// lstat looks at the entry itself, so a link counts as present even when its target is gone. The
// rows about link markers need this to tell the link from what it points at.
bool Present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// One tree per case: files ("name" with content), folders ("name/") and links ("name -> target",
// the target relative to the tree), then the folder probed by one agent and what must be there
// (or gone) afterwards.
struct SOwnerCase {
    const char* name;
    std::vector<std::string> tree;
    const char* probe;
    const char* rcid;
    std::string owner;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};

// Entries are made in the order given. An ASSERT that fails here leaves Build only; the calling
// test goes on and reports its own failures too.
void Build(const CTempFolder& root, const std::vector<std::string>& tree) {
    for (const std::string& entry : tree) {
        const size_t arrow = entry.find(" -> ");
        if (arrow != std::string::npos) {
            const std::string link = root / entry.substr(0, arrow);
            // Makes the folder that will hold the link. With the tree at "/t" and the link
            // "/t/m/.FileCache", the text from position 3 with length 4 - 2 - 1 = 1 is "m". The
            // link's entry must therefore contain a slash.
            root.MakeFolder(link.substr(root.Path().size() + 1, link.rfind('/') - root.Path().size() - 1));
            // " -> " is 4 characters long: in "m/.FileCache -> elsewhere" the arrow is at 12 and
            // the target starts at 16. The link stores the target's full path inside the tree, so
            // it does not depend on the folder the link lies in.
            ASSERT_EQ(symlink((root / entry.substr(arrow + 4)).c_str(), link.c_str()), 0) << entry;
        } else if (entry.back() == '/') {
            root.MakeFolder(entry);
        } else {
            root.Write(entry, "x");
        }
    }
}

// The rows with two markers differ by who asks: agent A, with no marker of its own, gets "B" and
// both files stay, while agent B gets itself and the marker of A goes. The rows with an ancestor's
// empty cache show that the walk passes over it and the probed folder's own content decides.
TEST(OwnerDetection, CasesOnRealTrees) {
    const std::string FC = kFileCacheFolderName;
    const SOwnerCase cases[] = {
        {"own marker", {"m/" + FC + "/project_list_A"}, "m", "A", "A", {"m/" + FC + "/project_list_A"}, {}},
        {"another agent's marker", {"m/" + FC + "/project_list_A"}, "m", "B", "A", {"m/" + FC + "/project_list_A"}, {}},
        {"first marker in name order",
         {"m/" + FC + "/project_list_C", "m/" + FC + "/project_list_B"}, "m", "A", "B",
         {"m/" + FC + "/project_list_B", "m/" + FC + "/project_list_C"}, {}},
        {"both markers: the prober keeps its own, the other goes",
         {"m/" + FC + "/project_list_A", "m/" + FC + "/project_list_B"}, "m", "B", "B",
         {"m/" + FC + "/project_list_B"}, {"m/" + FC + "/project_list_A"}},
        {"inside an owned folder, own id", {"m/" + FC + "/project_list_A", "m/sub/"}, "m/sub", "A", "<recursion>", {}, {}},
        {"inside an owned folder, other id", {"m/" + FC + "/project_list_A", "m/a/b/"}, "m/a/b", "Z", "<recursion>", {}, {}},
        {"cache without marker", {"m/" + FC + "/", "m/file"}, "m", "A", "<no-ID>", {}, {}},
        {"an ancestor's cache without marker is no owner", {"m/" + FC + "/", "m/sub/file"}, "m/sub", "A", "<not-empty>", {}, {}},
        {"an ancestor's cache without marker, empty folder", {"m/" + FC + "/", "m/sub/"}, "m/sub", "A", "", {}, {}},
        {"only hidden entries", {"m/.hidden", "m/.dir/file"}, "m", "A", "", {}, {}},
        {"one visible file", {"m/.hidden", "m/visible"}, "m", "A", "<not-empty>", {}, {}},
        {"below a hidden folder", {".h/m/file"}, ".h/m", "A", "", {}, {}},
        {"missing folder", {}, "none", "A", "", {}, {}},
        // A temporary list file is neither an owner nor ever removed.
        {"temporary list file alone", {"m/" + FC + "/.project_list_B.tmp"}, "m", "A", "<no-ID>",
         {"m/" + FC + "/.project_list_B.tmp"}, {}},
        {"temporary list files beside markers",
         {"m/" + FC + "/project_list_A", "m/" + FC + "/.project_list_B.tmp", "m/" + FC + "/project_list_B.tmp",
          "m/" + FC + "/project_list_C"},
         "m", "A", "A",
         {"m/" + FC + "/project_list_A", "m/" + FC + "/.project_list_B.tmp", "m/" + FC + "/project_list_B.tmp"},
         {"m/" + FC + "/project_list_C"}},
        {"names that only look like markers",
         {"m/" + FC + "/project_list_", "m/" + FC + "/PROJECT_LIST_B", "m/" + FC + "/project_list_.."}, "m", "A",
         "<no-ID>", {"m/" + FC + "/project_list_", "m/" + FC + "/PROJECT_LIST_B"}, {}},
        // A marker that is a link is removed as a link; what it points at stays.
        {"symbolic link marker removed, target kept",
         {"m/" + FC + "/project_list_A", "outside/victim", "m/" + FC + "/project_list_B -> outside/victim"}, "m", "A",
         "A", {"outside/victim"}, {"m/" + FC + "/project_list_B"}},
        {"symbolic link marker names an owner", {"outside/victim", "m/" + FC + "/project_list_B -> outside/victim"},
         "m", "A", "B", {"outside/victim", "m/" + FC + "/project_list_B"}, {}},
        // A cache folder that is a link is never listed or cleaned through.
        {"linked cache folder",
         {"elsewhere/project_list_A", "elsewhere/project_list_B", "m/" + FC + " -> elsewhere"}, "m", "A", "", 
         {"elsewhere/project_list_A", "elsewhere/project_list_B"}, {}},
    };
    for (const SOwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row, because a probe may delete markers and would change what the
        // next row sees.
        CTempFolder root;
        Build(root, c.tree);
        // The probe has to run before the paths are checked, since it does the removals.
        EXPECT_EQ(DetectProjectFolderOwner(c.rcid, root / c.probe), c.owner);
        for (const std::string& path : c.kept) EXPECT_TRUE(Present(root / path)) << path;
        for (const std::string& path : c.removed) EXPECT_FALSE(Present(root / path)) << path;
    }
}

// The first probe, by A, removes the marker of B. The second starts in "m/sub" and finds the
// marker of A in the parent, so it reports the recursion and has nothing left to remove.
TEST(OwnerDetection, LogsWhatItRemovesAndTheRecursion) {
    // The line with the detected owner is logged at level 4, the highest level among the messages
    // expected here.
    CMemoryLogger log(4);
    CTempFolder root;
    root.Write("m/.FileCache/project_list_A", "");
    root.Write("m/.FileCache/project_list_B", "");
    root.MakeFolder("m/sub");
    EXPECT_EQ(DetectProjectFolderOwner("A", root / "m"), "A");
    EXPECT_TRUE(log.Contains("Detected more project_list files, deleting rest of them..."));
    EXPECT_TRUE(log.Contains("Removed the project list file of account B from " + root / "m/.FileCache"));
    EXPECT_TRUE(log.Contains("Sync detected master project folder owner: A"));
    // Without this the "Removed" line of the first probe would still be there and fail the check
    // at the end.
    log.Clear();
    EXPECT_EQ(DetectProjectFolderOwner("A", root / "m/sub"), "<recursion>");
    EXPECT_TRUE(log.Contains("Project folder recursion: " + root / "m"));
    const auto lines = log.Lines();
    for (const std::string& line : lines) EXPECT_EQ(line.find("Removed"), std::string::npos) << line;
}

// The prefix must stand at the very start and in the same case, which refuses "xproject_list_1"
// and "Project_list_1". Dots inside an id are allowed; "." and ".." as the whole id are not.
TEST(OwnerDetection, Markers) {
    EXPECT_TRUE(IsProjectListMarker("project_list_12345"));
    EXPECT_TRUE(IsProjectListMarker("project_list_a.b"));
    for (const char* name : {"project_list_", "project_list_.", "project_list_..", "project_list_1.tmp",
                             ".project_list_1.tmp", "Project_list_1", "xproject_list_1"})
        EXPECT_FALSE(IsProjectListMarker(name)) << name;
}

// The list file is replaced through a temporary file of another account's name: it is no marker,
// and the folder's owner stays the account that stored its list.
TEST(OwnerDetection, TheListFilesTemporaryFileIsNoMarker) {
    CTempFolder root;
    root.Write(".FileCache/.project_list_R2.tmp", "");
    contract::CProjectListFile marker("R1", root / ".FileCache", "");
    // No entry is added, so Store writes an empty file. That is enough here, as the owner is read
    // from the file's name and not from its content.
    marker.m_Loaded = true;
    marker.Store();
    // R2 asks and has only the temporary name in the folder, so the first real marker, R1, is the
    // answer.
    EXPECT_EQ(DetectProjectFolderOwner("R2", root.Path()), "R1");
}

}  // namespace
}  // namespace velko::contract
