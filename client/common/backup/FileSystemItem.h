#pragma once
// zmr_FileSystemItem: the folder tree of the backup selection window, one node per folder or
// volume, read lazily from disk. A node carries whether the folder is backed up, the sizes the
// folder size scanner reports and a mark that tells a collapsed row a selected folder lies below
// it. The class keeps, per process, the roots (the volumes first, then the shortcuts Desktop,
// home and Documents) and the rules that hide folders, and turns the stored selection ([path,
// flag] pairs of "storage_info.plist") into check states and back.
//
// On Linux the volumes are "/" and the mounts below the mount roots (/media, /run/media, /mnt).
// Every directory is a folder row; links, files and names beginning with "." never are. The
// kernel's trees (/proc, /sys, /dev, /run) are never offered, and the mount roots are not rows
// of "/" (their volumes are roots of their own, as the agent treats them). Paths compare byte
// for byte: two names that differ only in case are two folders. The exclusion patterns are
// matched case-folded, as the agent matches them.
//
// Shortcut roots stand for folders that are also inside the "/" tree: such nodes are linked in a
// ring and every shared value set on one is copied to the others.
//
// Thread: the GUI thread only (the scanner's reports reach it there).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace velko::client::backup {

// Where the tree finds volumes and the user's folders; tests give a fixture.
struct SFolderTreeSources {
    // The mount points of the mounted local volumes, "/" among them. Null: the live mount table.
    std::function<std::vector<std::string>()> volumePaths;
    // The home folder and the Desktop and Documents folders; empty: $HOME and the user's
    // standard folders.
    std::string home;
    std::string desktop;
    std::string documents;
    // Where other volumes are mounted; empty: "/media", "/run/media" and "/mnt".
    std::vector<std::string> mountRoots;
};

// Whether path lies at or below folder ("/" holds everything), byte for byte.
bool PathLiesUnder(const std::string& path, const std::string& folder);
// The kernel's and the session's own trees, never offered and never walked.
bool IsSystemTree(const std::string& path);
// "/media", "/run/media" and "/mnt".
bool IsMountRoot(const std::string& path);

class zmr_FileSystemItem {
public:
    enum EScanningState { kNotScanned = 0, kScanRequested = 1, kOwnFilesCounted = 2, kSubtreeScanned = 3 };

    zmr_FileSystemItem(const std::string& path, zmr_FileSystemItem* parent);
    ~zmr_FileSystemItem();
    zmr_FileSystemItem(const zmr_FileSystemItem&) = delete;
    zmr_FileSystemItem& operator=(const zmr_FileSystemItem&) = delete;

    // --- Class-level state ---------------------------------------------------------------
    static void setSources(SFolderTreeSources sources);
    static const std::vector<std::unique_ptr<zmr_FileSystemItem>>& getRootItems();
    static size_t numberOfRootItems();
    static size_t numberOfVolumes();
    static zmr_FileSystemItem* rootChildAtIndex(size_t index);
    static zmr_FileSystemItem* rootFilesystemItem();
    static void releaseRootItems();
    static void setExcludedVolumes(const std::vector<std::string>& volumes);
    static void setExcludedPath(const std::string& path);
    static void setExcludedPathsPatterns(const std::vector<std::string>& patterns);
    // The service's folder patterns of the active configuration.
    static void loadExcludedPathsPatterns();
    static bool isVolumeExcluded(const std::string& path);
    static bool isPathExcluded(const std::string& path);
    // The node for a stored path, or null when the path is hidden.
    static zmr_FileSystemItem* insertUserPath(const std::string& path, bool checked, bool grandfathering);
    static zmr_FileSystemItem* findVolumeItemForPath(const std::string& path);
    static zmr_FileSystemItem* findRootItemForPath(const std::string& path);
    // A volume root for a volume that is not mounted, among the volume roots in name order.
    static zmr_FileSystemItem* insertRootItemForPath(const std::string& volumePath);
    // The selection to store: an array of [path, flag] arrays (caller releases).
    static plist_t getPathsAndFlags();
    static std::vector<zmr_FileSystemItem*> findTopLevelItems();
    static int64_t getSelectionSizeOfTree();
    static void resetScanStateOfTree(int state);
    static void markTopLevelItems();
    static bool isComputationInTreeRunnig();

    // --- Node ---------------------------------------------------------------------------
    // Loads the children on first call (through the ring node that has them, if any).
    const std::vector<std::unique_ptr<zmr_FileSystemItem>>& children();
    size_t numberOfChildren();
    zmr_FileSystemItem* childAtIndex(size_t index);
    // Among the loaded children, without loading.
    zmr_FileSystemItem* childWithName(const std::string& name);
    zmr_FileSystemItem* createSubpath(const std::string& path);
    zmr_FileSystemItem* createUserSubpath(const std::string& path);
    zmr_FileSystemItem* insertChild(std::unique_ptr<zmr_FileSystemItem> child);

    const std::string& fullPath();
    void setFullPath(const std::string& path) { m_FullPath = path; }
    const std::string& relativePath() const { return m_RelativePath; }
    void setRelativePath(const std::string& name) { m_RelativePath = name; }
    zmr_FileSystemItem* parent() const { return m_Parent; }
    zmr_FileSystemItem* findParent() const;

    bool checkFlag() const { return m_CheckFlag; }
    void changeStoreFlag(bool flag);
    bool shouldBeMarked() const { return m_ShouldBeMarked; }
    bool shouldBeExpanded() const { return m_ShouldBeExpanded; }
    void setShouldBeExpanded(bool v) { m_ShouldBeExpanded = v; }
    void expandToItem();
    bool isMissing() const { return m_Missing; }
    bool isUnreadable() const { return m_Unreadable; }
    bool isCheckable() const { return true; }
    bool isExpandable() const;
    bool shouldLoadChildren() const;

    int getScanningState() const { return m_ScanningState; }
    int64_t mySize() const { return m_MySize; }
    int64_t mySizeWithSubtree() const { return m_MySizeWithSubtree; }
    int64_t getVisualSize();
    void resetScanState(int state);
    void updateSubpath(const std::string& path, size_t offset, int64_t size);
    void setScannedPath(const std::string& path, size_t offset);
    int64_t getSelectionSize();
    // The node or an ancestor is checked.
    bool isPathChecked() const;
    zmr_FileSystemItem* findParentTopItem() const;
    bool canCancelScan() const;
    bool shoudStartScanForSubtree();
    zmr_FileSystemItem* findItemForSubpath(const std::string& path, size_t offset, bool* isWhole);
    zmr_FileSystemItem* duplicateItem() const { return m_Duplicate; }

private:
    void loadChildren();
    zmr_FileSystemItem* findDuplicateWithChildren();
    const zmr_FileSystemItem* findDuplicateWithChildren() const;
    void joinRing(zmr_FileSystemItem* other);
    void leaveRing();
    void updateDuplicates();
    void setCheckFlag(bool v);
    void setMarked(bool v);
    void setVisualSize(int64_t v);
    void updateCheckAndSizeForSubtree(bool flag);
    void clearMarksBelow();
    void setPathMarked();
    void setPathUnmarked();
    void computeVisualSize();
    int64_t correctionBelow(bool parentFlag);
    bool hasCheckedOrMarkedChildBesides(const zmr_FileSystemItem* child);
    bool hasCheckedDescendant();
    void collectTopLevel(std::vector<zmr_FileSystemItem*>& out);
    void walkPairs(bool inherited, plist_t out);
    zmr_FileSystemItem* findDuplicateItem(zmr_FileSystemItem* child);

    std::string m_RelativePath;
    std::string m_FullPath;
    zmr_FileSystemItem* m_Parent;
    zmr_FileSystemItem* m_Duplicate;
    std::vector<std::unique_ptr<zmr_FileSystemItem>> m_Children;
    bool m_ChildrenLoaded = false;
    bool m_Unreadable = false;
    int64_t m_MySize = 0;
    int64_t m_MySizeWithSubtree = 0;
    int64_t m_MyVisualSize = 0;
    int m_ScanningState = kNotScanned;
    bool m_CheckFlag = false;
    bool m_ShouldBeExpanded = false;
    bool m_ShouldBeMarked = false;
    bool m_Missing = false;

    friend struct STreeState;
};

}  // namespace velko::client::backup
