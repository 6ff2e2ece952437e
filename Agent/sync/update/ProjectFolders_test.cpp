// Sync roots and projects on temporary trees: master project folders, the default root, root
// paths, external projects and a project's folder found at another path.
#include <gtest/gtest.h>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

// Helpers put folders on disk first and then make the matching rows, so an entry passed to the
// engine describes a real folder. Engine and database access goes through Read, or OnEngine where
// no value is wanted, and the assertions run on what comes back.
class ProjectFoldersTest : public CLocalUpdateFixture {
protected:
    // A failed load is reported but does not stop the test: the function returns a value, so
    // ASSERT_EQ cannot be used in it. The name is set by hand from the path; Subscribed passes it
    // on as the service's name too.
    CDirectoryEntry Entry(const std::string& path) {
        CDirectoryEntry entry;
        EXPECT_EQ(entry.Load(path), 0) << path;
        entry.m_Name = GetLastPathComponent(path);
        return entry;
    }
    // "<roots>/<projects>/<items>" and the roots' paths: what a refused request must leave alone.
    std::string Rows() {
        // Gives, for example, "2/1/5 /t/root /t/ext": two roots, one project row, five items, then
        // the root paths in traversal order. The counts show an added or removed row and the paths
        // a moved root; a changed column in an item row does not show here and needs its own
        // check.
        return Read<std::string>([this] {
            auto& db = Engine().SyncDb();
            std::string out = std::to_string(db.executeint64("select count(*) from sync_roots")) + "/" +
                              std::to_string(db.executeint64("select count(*) from sync_projects")) + "/" +
                              std::to_string(db.executeint64("select count(*) from sync_items"));
            Engine().ProjectsDb().TraverseRoots([&](CSyncRoot* root) { out += " " + root->path(); });
            return out;
        });
    }
    CSyncRootPtr RootOf(long long folderId) {
        return Read<CSyncRootPtr>([&] {
            CSyncRootPtr root = Engine().ProjectsDb().RootForFolderId(folderId);
            // A second object is built from the database by id, so the caller does not hold the
            // one that ProjectsDb handed out. Empty when the folder has no root.
            return root ? CSyncRootPtr(new CSyncRoot(Engine().SyncDb(), root->id())) : CSyncRootPtr();
        });
    }
    CSyncRootPtr LoadRoot(long long id) {
        return Read<CSyncRootPtr>([&] { return Engine().ProjectsDb().LoadRoot(id); });
    }
    // A project the service confirmed for a folder on disk.
    CSyncItemPtr Subscribed(long long rootId, const std::string& path, const std::string& id) {
        // MakeFolder takes a path relative to the temporary folder, so the prefix and its slash
        // are cut: with "/t" as the folder, "/t/root/M" becomes "root/M". The path given must lie
        // below m_Folder.
        m_Folder.MakeFolder(path.substr(m_Folder.Path().size() + 1));
        const CDirectoryEntry entry = Entry(path);
        return Read<CSyncItemPtr>([&] {
            CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(rootId);
            return Local().CreateSubscribedProject(entry, root.Get(), id, entry.m_Name, 42, PERM_DELETE);
        });
    }
    // The result is empty when the engine refuses the path, so callers assert on it before using
    // it. The encrypted message is empty here; tests that need one call CreateExternalProject
    // themselves.
    CSyncItemPtr External(const std::string& path, const std::string& name = std::string()) {
        m_Folder.MakeFolder(path.substr(m_Folder.Path().size() + 1));
        const CDirectoryEntry entry = Entry(path);
        return Read<CSyncItemPtr>([&] {
            return Local().CreateExternalProject(FS_TYPE_REGULAR, path, entry, name, "", PERM_DELETE);
        });
    }
};

// The cases run in order on one database: "new" adds the root that "new again" must find, and the
// folder "x/ext/F" is made while the table is being filled, before the first case runs. Paths are
// tried in both directions, since a new root may lie neither below an existing one nor above one.
TEST_F(ProjectFoldersTest, MasterProjectFolderIsCreatedOnceAndCollisionsAreRefused) {
    const std::string other = m_Folder.MakeFolder("mpf2");
    // An external project whose root records the folder above it.
    ASSERT_TRUE(External(m_Folder.Path() + "/x/ext/E"));
    struct SCase {
        const char* name;
        EFsType type;
        std::string path;
        bool makeDefault;
        bool result;
        bool existing;
        bool collision;
    } cases[] = {
        {"same type and path", FS_TYPE_REGULAR, m_Root, false, true, true, false},
        {"other type, same path", FS_TYPE_VIRTUAL, m_Root, false, false, false, true},
        {"below the root", FS_TYPE_REGULAR, m_Root + "/P", false, false, false, true},
        // A folder that holds a root would put that root's files under two roots.
        {"holding the root", FS_TYPE_REGULAR, m_Folder.Path(), false, false, false, true},
        {"holding an external project", FS_TYPE_REGULAR, m_Folder.Path() + "/x/ext", false, false, false, true},
        {"holding an external project further up", FS_TYPE_REGULAR, m_Folder.Path() + "/x", false, false, false,
         true},
        {"beside an external project", FS_TYPE_REGULAR, m_Folder.MakeFolder("x/ext/F"), false, true, false, false},
        {"new", FS_TYPE_REGULAR, other, true, true, false, false},
        {"new again", FS_TYPE_REGULAR, other, false, true, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Rows();
        m_Log.Clear();
        CSyncRootPtr root = Read<CSyncRootPtr>([&] { return Local().CreateMasterProjectFolder(c.type, c.path, c.makeDefault); });
        EXPECT_EQ(bool(root), c.result);
        if (c.existing || !c.result) {
            EXPECT_EQ(Rows(), before);
        }
        if (c.existing) {
            EXPECT_TRUE(root->path() == c.path);
        }
        EXPECT_EQ(m_Log.Count("Cannot create MPF, collision with ", 1), c.collision ? 1u : 0u);
        if (root && c.makeDefault) {
            EXPECT_TRUE(LoadRoot(root->id())->is_default());
        }
    }
}

// The expected default carries over from case to case: once "second" is the default, the refused
// ids 9999 and extRoot must leave it there. An external project's root is a real root with an id,
// so it has to be refused by its type and not by a failed lookup.
TEST_F(ProjectFoldersTest, DefaultRootMovesToMasterRootsOnly) {
    CSyncItemPtr ext = External(m_Folder.Path() + "/ext/E");
    ASSERT_TRUE(ext);
    const long long extRoot = RootOf(ext->id())->id();
    const long long second =
        Read<long long>([&] { return Local().CreateMasterProjectFolder(FS_TYPE_REGULAR, m_Folder.MakeFolder("m2"), false)->id(); });
    struct SCase {
        const char* name;
        long long id;
        bool result;
        long long defaultAfter;
        const char* line;
    } cases[] = {
        {"first", m_RootId, true, m_RootId, nullptr},
        {"the default again", m_RootId, true, m_RootId, nullptr},
        {"another master root", second, true, second, nullptr},
        {"unknown", 9999, false, second, ": root not found"},
        {"external", extRoot, false, second, ": root is not MPF"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Log.Clear();
        EXPECT_EQ(Read<bool>([&] { return Local().SetDefaultProjectFolder(c.id); }), c.result);
        EXPECT_EQ(Read<long long>([&] { return Engine().ProjectsDb().DefaultRoot()->id(); }), c.defaultAfter);
        // DefaultRoot and the row's own flag must agree: after the move to "second" the flag of
        // the first root has to be cleared, or two roots would count as the default.
        EXPECT_EQ(LoadRoot(m_RootId)->is_default(), c.defaultAfter == m_RootId);
        if (c.line) {
            EXPECT_EQ(m_Log.Count(c.line, 1), 1u);
        }
    }
}

// A master root's path is the folder passed in, while an external root records the folder above
// its project. For an external root the path is therefore split: ".../ext/E2" gives the root path
// ".../ext" and the project's item the name "E2".
TEST_F(ProjectFoldersTest, RootPathsFollowTheirFolders) {
    CSyncItemPtr ext = External(m_Folder.Path() + "/ext/E");
    ASSERT_TRUE(ext);
    const long long extRoot = RootOf(ext->id())->id();
    // Refused cases for the external root expect what the last accepted move left, "/other" and
    // "E2", so their place in the table matters. "E3" has no folder above it to serve as the root
    // path, and m_Root + "/X" would put the external root on the master root. The test creates
    // none of the new paths on disk.
    struct SCase {
        const char* name;
        long long id;
        std::string path;
        bool result;
        std::string rootPath;
        std::string folderName;
    } cases[] = {
        {"external, renamed in place", extRoot, m_Folder.Path() + "/ext/E2", true, m_Folder.Path() + "/ext", "E2"},
        {"external, moved", extRoot, m_Folder.Path() + "/other/E2", true, m_Folder.Path() + "/other", "E2"},
        {"external, no parent", extRoot, "E3", false, m_Folder.Path() + "/other", "E2"},
        {"collides with the master root", extRoot, m_Root + "/X", false, m_Folder.Path() + "/other", "E2"},
        {"master", m_RootId, m_Folder.Path() + "/moved", true, m_Folder.Path() + "/moved", ""},
        {"unknown", 9999, m_Folder.Path() + "/nowhere", false, "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read<bool>([&] { return Local().UpdateProjectFolderPath(c.id, c.path); }), c.result);
        CSyncRootPtr root = LoadRoot(c.id);
        if (c.rootPath.empty()) {
            EXPECT_FALSE(root);
            continue;
        }
        EXPECT_EQ(root->path(), c.rootPath);
        if (!c.folderName.empty()) {
            EXPECT_EQ(Reload(ext->id())->name(), c.folderName);
        }
    }
}

TEST_F(ProjectFoldersTest, ExternalProjectIsANewProjectOutsideEveryRoot) {
    m_Folder.MakeFolder("ext/Local");
    m_Folder.Write("ext/file", "x");
    const CDirectoryEntry fileEntry = Entry(m_Folder.Path() + "/ext/file");
    EXPECT_FALSE(Read<CSyncItemPtr>([&] {
        return Local().CreateExternalProject(FS_TYPE_REGULAR, m_Folder.Path() + "/ext/file", fileEntry, "", "", PERM_DELETE);
    }));
    EXPECT_EQ(m_Log.Count("Sync create external project failed, invalid path ", 1), 1u);

    CSyncItemPtr item = Read<CSyncItemPtr>([&] {
        CDirectoryEntry entry = Entry(m_Folder.Path() + "/ext/Local");
        entry.m_Name.clear();  // the facade loads the entry without its name
        // With the entry's name empty, the local name has to come from the path: the row below is
        // called "Local", while "Service name" is kept apart from it.
        return Local().CreateExternalProject(FS_TYPE_REGULAR, m_Folder.Path() + "/ext/Local", entry, "Service name",
                                             "secret-note", PERM_DELETE);
    });
    ASSERT_TRUE(item);
    CSyncItemPtr row = Reload(item->id());
    EXPECT_EQ(row->name(), "Local");
    EXPECT_EQ(row->server_name(), "Service name");
    EXPECT_EQ(row->original_name(), "Service name");
    // A new project is still to be reported to the service, so it is dirty with the notify flag,
    // and it has no parent item because it is the top of its tree.
    EXPECT_EQ(row->status(), AgentDirty);
    EXPECT_EQ(row->flags(), uint32_t(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(row->parent_id(), 0);
    EXPECT_EQ(row->srv_last_mod_user_id(), 42);
    CSyncRootPtr root = RootOf(item->id());
    EXPECT_EQ(root->root_type(), EXTERNAL_PROJECT_FOLDER);
    EXPECT_EQ(root->path(), m_Folder.Path() + "/ext");
    EXPECT_EQ(Read<std::string>([&] { return Engine().ProjectsDb().FindForRoot(item->id())->name(); }), "Service name");
    EXPECT_EQ(Read<std::string>([&] { return Items().Attribute(*item, "encrypted-message", std::string()); }), "secret-note");

    // The same folder again, and a folder inside it, belong to that root now.
    m_Log.Clear();
    const std::string before = Rows();
    m_Folder.MakeFolder("ext/Local/inner");
    // The folder itself and one below it are both tried, since an equality check on the path would
    // let the second through and its files would belong to two projects.
    for (const std::string& path : {m_Folder.Path() + "/ext/Local", m_Folder.Path() + "/ext/Local/inner"}) {
        const CDirectoryEntry entry = Entry(path);
        EXPECT_FALSE(Read<CSyncItemPtr>([&] {
            return Local().CreateExternalProject(FS_TYPE_REGULAR, path, entry, "", "", PERM_DELETE);
        }));
    }
    EXPECT_EQ(m_Log.Count("CreateExternalProject called for path belonging to root ", 1), 2u);
    EXPECT_EQ(Rows(), before);
}

// A project folder above a root would sync the root's projects (or the agent's own files) as
// its content.
TEST_F(ProjectFoldersTest, PathHoldingARootOrTheConfigurationIsRefused) {
    // The external root records ".../work/ext". Refusing ".../work" but taking the sibling
    // ".../work/ext/F" at the end shows that an external root claims its project folder and not
    // the whole folder it records.
    CSyncItemPtr ext = External(m_Folder.Path() + "/work/ext/E");
    ASSERT_TRUE(ext);
    struct SCase {
        const char* name;
        std::string path;
    } cases[] = {
        {"holds the master project folder", m_Folder.Path()},
        {"holds another external project", m_Folder.Path() + "/work"},
        {"is the configuration folder", m_ConfigFolder},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CDirectoryEntry entry = Entry(c.path);
        const std::string before = Rows();
        m_Log.Clear();
        EXPECT_FALSE(Read<CSyncItemPtr>([&] {
            return Local().CreateExternalProject(FS_TYPE_REGULAR, c.path, entry, "", "", PERM_DELETE);
        }));
        EXPECT_EQ(m_Log.Count("Sync create external project failed, path " + c.path + " holds ", 1), 1u) << m_Log.All();
        EXPECT_EQ(Rows(), before);
    }
    // A sibling of the external project is fine.
    EXPECT_TRUE(External(m_Folder.Path() + "/work/ext/F"));
}

// The note a new project is to be created with on the service stays with its folder: a change
// seen in the folder, or the folder found at another path, says nothing about the note.
TEST_F(ProjectFoldersTest, AProjectsEncryptedMessageSurvivesAChangeAndAMove) {
    const std::string path = m_Folder.MakeFolder("ext/S");
    CSyncItemPtr item = Read<CSyncItemPtr>([&] {
        return Local().CreateExternalProject(FS_TYPE_REGULAR, path, Entry(path), "", "secret", PERM_DELETE);
    });
    ASSERT_TRUE(item);
    const auto message = [&] {
        return Read<std::string>([&] { return Items().Attribute(*item, "encrypted-message", std::string()); });
    };
    ASSERT_EQ(message(), "secret");

    // An empty message is passed, as for a change noticed in the folder. It has to mean that
    // nothing is known about the note and leave the stored one, not overwrite it.
    CSyncItemPtr changed = Read<CSyncItemPtr>([&] {
        CSyncRootPtr root = Engine().ProjectsDb().RootForFolderId(item->id());
        CSyncItemPtr found = Items().Load(item->id());
        return Local().UpdateProject(root.Get(), found, Entry(path), "", "", PERM_DELETE);
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(message(), "secret");

    // UpdateProjectPath finds the project by the service's id, so the item gets one first.
    OnEngine([&] {
        CSyncItemPtr row = Items().Load(item->id());
        row->set_srv_file_id("p-s");
        Items().Update(row.Get(), NO_SYNC_OPERATION);
    });
    const std::string moved = m_Folder.MakeFolder("elsewhere/S");
    ASSERT_TRUE(Read<CSyncItemPtr>([&] { return Local().UpdateProjectPath("p-s", moved, Entry(moved)); }));
    EXPECT_EQ(message(), "secret");
}

// The cases build on one another. "p-m" leaves the master root in the first case and stays in
// "/out" through three refusals, and "p-o" is moved and then renamed where it landed. Reordering
// the table changes the roots the later cases expect.
TEST_F(ProjectFoldersTest, ProjectFolderMovesByTheMoveRules) {
    const std::string root = m_Root;
    const std::string base = m_Folder.Path();
    CSyncItemPtr inMaster = Subscribed(m_RootId, root + "/M", "p-m");
    CSyncItemPtr ext = External(base + "/ext1/E");
    CSyncItemPtr other = External(base + "/ext2/O");
    ASSERT_TRUE(inMaster && ext && other);
    OnEngine([&] {
        ext->set_srv_file_id("p-e");
        Items().Update(ext.Get(), NO_SYNC_OPERATION);
        other->set_srv_file_id("p-o");
        Items().Update(other.Get(), NO_SYNC_OPERATION);
    });
    m_Folder.MakeFolder("root/P/sub");  // inside the project "P" of the fixture
    // Remembered before the move: afterwards RootOf gives the master root for this item, and the
    // old id is needed to show that the external root was removed.
    const long long ext1Root = RootOf(ext->id())->id();
    // rootType and rootPath describe the project after the case, also when the move is refused. An
    // empty rootPath, for the unknown project, skips these checks, so its rootType has no effect.
    struct SCase {
        const char* name;
        const char* projectId;
        std::string path;
        bool moved;
        const char* refusal;
        ESyncRootType rootType;  // of the project's root afterwards
        std::string rootPath;
    } cases[] = {
        {"master to outside every root: a new external root", "p-m", base + "/out/M", true, nullptr,
         EXTERNAL_PROJECT_FOLDER, base + "/out"},
        {"external into the master project folder", "p-e", root + "/E", true, nullptr, MASTER_PROJECT_FOLDER, root},
        {"into a synced folder", "p-m", root + "/P/sub/M", false, "new path cannot be embedded",
         EXTERNAL_PROJECT_FOLDER, base + "/out"},
        {"into another external project", "p-m", base + "/ext2/O/M", false, "new path cannot be embedded",
         EXTERNAL_PROJECT_FOLDER, base + "/out"},
        {"above the master project folder", "p-m", base, false, "holds ", EXTERNAL_PROJECT_FOLDER, base + "/out"},
        {"external moves along", "p-o", base + "/elsewhere/O", true, nullptr, EXTERNAL_PROJECT_FOLDER,
         base + "/elsewhere"},
        {"renamed in place keeps its root", "p-o", base + "/elsewhere/O2", true, nullptr, EXTERNAL_PROJECT_FOLDER,
         base + "/elsewhere"},
        {"unknown project", "p-x", base + "/out/X", false, "project ID p-x not found", MASTER_PROJECT_FOLDER, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary folder itself already exists, and its path has no part after base:
        // substr(base.size() + 1) would start past the end and throw std::out_of_range.
        if (c.path != base) m_Folder.MakeFolder(c.path.substr(base.size() + 1));
        const CDirectoryEntry entry = Entry(c.path);
        const std::string before = Rows();
        m_Log.Clear();
        CSyncItemPtr result = Read<CSyncItemPtr>([&] { return Local().UpdateProjectPath(c.projectId, c.path, entry); });
        EXPECT_EQ(bool(result), c.moved) << m_Log.All();
        if (c.refusal) {
            EXPECT_EQ(m_Log.Count(c.refusal, 1), 1u) << m_Log.All();
            EXPECT_EQ(Rows(), before);
        }
        if (c.rootPath.empty()) continue;
        // Looked up by the service's id and not taken from result, which is empty when the move
        // was refused.
        CSyncItemPtr folder = Read<CSyncItemPtr>([&] { return Items().FindItemWithFileId(c.projectId, ""); });
        CSyncRootPtr after = RootOf(folder->id());
        EXPECT_EQ(after->root_type(), c.rootType);
        EXPECT_EQ(after->path(), c.rootPath);
        if (c.moved) {
            EXPECT_EQ(folder->name(), GetLastPathComponent(c.path));
            // The path cache is checked as well as the row, because a path cached before the move
            // would still point to the old place.
            EXPECT_EQ(Read<std::string>([&] { return Engine().PathCache().Path(folder.Get()); }), c.path);
        }
    }
    // The external root the project left for the master project folder is gone.
    EXPECT_FALSE(LoadRoot(ext1Root));
}

// This UpdateProject takes no item: it has to find out by itself whether the entry is already a
// project of the root. The first call creates one, the second must return the same id and not add
// a duplicate.
TEST_F(ProjectFoldersTest, ProjectFolderInTheMasterRootIsCreatedOrUpdated) {
    m_Folder.MakeFolder("root/New");
    const CDirectoryEntry entry = Entry(m_Root + "/New");
    CSyncItemPtr created = Read<CSyncItemPtr>([&] {
        CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
        return Local().UpdateProject(root.Get(), entry, "Taken by the service", "", PERM_DELETE);
    });
    ASSERT_TRUE(created);
    CSyncItemPtr row = Reload(created->id());
    EXPECT_EQ(row->name(), "New");
    EXPECT_EQ(row->server_name(), "Taken by the service");
    EXPECT_EQ(row->original_name(), "Taken by the service");
    // Found again at the same place: the existing item, its server name following the service's.
    CSyncItemPtr again = Read<CSyncItemPtr>([&] {
        CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
        return Local().UpdateProject(root.Get(), entry, "Renamed by the service", "note", PERM_DELETE);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), created->id());
    EXPECT_EQ(Reload(created->id())->server_name(), "Renamed by the service");
    EXPECT_EQ(Read<std::string>([&] { return Items().Attribute(*again, "encrypted-message", std::string()); }), "note");
    // Not a folder: nothing.
    m_Folder.Write("root/file", "x");
    const CDirectoryEntry file = Entry(m_Root + "/file");
    EXPECT_FALSE(Read<CSyncItemPtr>([&] {
        CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
        return Local().UpdateProject(root.Get(), file, "", "", PERM_DELETE);
    }));
    EXPECT_EQ(m_Log.Count("Sync update local project, entry is not folder", 1), 1u);
}

TEST_F(ProjectFoldersTest, SubscribedProjectKeepsTheServiceNameAsOriginal) {
    CSyncItemPtr same = Subscribed(m_RootId, m_Root + "/Alpha", "s-1");
    m_Folder.MakeFolder("root/beta");
    const CDirectoryEntry entry = Entry(m_Root + "/beta");
    CSyncItemPtr mapped = Read<CSyncItemPtr>([&] {
        CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
        return Local().CreateSubscribedProject(entry, root.Get(), "s-2", "Gamma", 7, PERM_RESTRICTED_LIST);
    });
    CSyncItemPtr a = Reload(same->id()), b = Reload(mapped->id());
    // The service already knows a subscribed project, so nothing is left to report, unlike an
    // external one that starts as AgentDirty.
    EXPECT_EQ(a->status(), InSync);
    EXPECT_FALSE(a->has_original_name());
    EXPECT_EQ(a->node_id(), static_cast<long long>(Entry(m_Root + "/Alpha").m_Inode));
    EXPECT_EQ(b->original_name(), "Gamma");
    EXPECT_EQ(b->srv_last_mod_user_id(), 7);
    EXPECT_EQ(b->permissions(), PERM_RESTRICTED_LIST);
    // The user id passed in ends up twice: on the item as last modifier and on the project row as
    // owner.
    EXPECT_EQ(Read<long long>([&] { return Engine().ProjectsDb().FindForRoot(b->id())->owner_id(); }), 7);
}

// The facade's operations reach the project folder operations.
TEST_F(ProjectFoldersTest, TheFacadesOperationsReachThem) {
    const long long mpf = m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, m_Folder.File("facade"), true);
    ASSERT_GT(mpf, 0);
    EXPECT_TRUE(LoadRoot(mpf)->is_default());
    // The same path gives the same id, and false does not turn the request into a second root.
    EXPECT_EQ(m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, m_Folder.File("facade"), false), mpf);

    m_Folder.MakeFolder("away");
    // The test made "away" but not "X", and the path ends in a slash; the item must still be found
    // under the path without it.
    m_Core->CreateExternalProject(FS_TYPE_REGULAR, m_Folder.File("away/X") + "/", "X on the service", "");
    Settle();
    CSyncItemPtr x = Read<CSyncItemPtr>([&] { return Engine().PathCache().FindItem(m_Folder.File("away/X")); });
    ASSERT_TRUE(x) << m_Log.All();
    EXPECT_EQ(x->server_name(), "X on the service");

    // A folder holding the master project folder: refused, nothing written.
    const std::string before = Rows();
    m_Log.Clear();
    m_Core->CreateExternalProject(FS_TYPE_REGULAR, m_Folder.Path(), "", "");
    Settle();
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(m_Log.Count("Sync create external project failed, path " + m_Folder.Path() + " holds ", 1), 1u);

    // The trailing slash must not reach the stored path: the check below compares text, and
    // "facade2/" is not "facade2".
    m_Core->UpdateProjectFolderPath(mpf, m_Folder.File("facade2") + "/");
    Settle();
    EXPECT_EQ(LoadRoot(mpf)->path(), m_Folder.File("facade2"));
}

}  // namespace
}  // namespace velko::sync
