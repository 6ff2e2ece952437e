// The local scheduling predicates as one table: which command kind is due for an item.
#include "Agent/sync/update/LocalPredicates.h"

#include <gtest/gtest.h>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;
using Predicate = bool (*)(CCommandContext&);

// Names the parent that a case's item is planted under. The loop turns it into a parent id: the
// project row, one of the three special folders, or 0 for a top-level item.
enum EWhere { IN_PROJECT, UNDER_OBSOLETE, UNDER_PENDING_DELETE, TOP_LEVEL, OUTSIDE_PROJECTS };

class LocalPredicatesTest : public CLocalUpdateFixture {};

// Runs one predicate per case and checks two things: its answer, and whether it got as far as
// looking up the project folder. The second keeps the order of the tests inside the predicates
// from changing unnoticed.
TEST_F(LocalPredicatesTest, EachKindIsDueExactlyWhenItsConditionsHold) {
    const uint32_t ND = FLAG_NOTIFY_DIRTY, NR = FLAG_NOTIFY_RENAME, C = FLAG_CONFLICT;
    const ESyncItemType FILE = ITEM_TYPE_FILE, FOLDER = ITEM_TYPE_FOLDER;
    // Where due is false but projectFolderLookedUp is true, as in "missing outside projects",
    // every other test passed and the look-up itself said no. In "missing, sync disabled" both are
    // false, because an earlier test ended the predicate.
    struct SCase {
        const char* name;
        Predicate predicate;
        ESyncItemType type;
        EWhere where;
        ESyncItemStatus status;
        uint32_t flags;
        bool srvFileId;
        bool serverName;
        EItemPermissions permissions;
        bool syncEnabled;
        bool due;
        bool projectFolderLookedUp;
    } cases[] = {
        // create folder
        {"new folder", &IsFolderCreateUpdate, FOLDER, IN_PROJECT, AgentDirty, ND, false, false, PERM_UPDATE, true, true, false},
        {"renamed folder gets a rename", &IsFolderCreateUpdate, FOLDER, IN_PROJECT, AgentDirty, NR, true, true, PERM_UPDATE, true, false, false},
        {"renamed, never created", &IsFolderCreateUpdate, FOLDER, IN_PROJECT, AgentDirty, NR | ND, false, true, PERM_UPDATE, true, true, false},
        {"conflict folder", &IsFolderCreateUpdate, FOLDER, IN_PROJECT, AgentDirty, ND | C, false, false, PERM_UPDATE, true, false, false},
        {"folder under an obsolete folder", &IsFolderCreateUpdate, FOLDER, UNDER_OBSOLETE, AgentDirty, ND, false, false, PERM_UPDATE, true, false, false},
        {"folder under a deleted folder", &IsFolderCreateUpdate, FOLDER, UNDER_PENDING_DELETE, AgentDirty, ND, false, false, PERM_UPDATE, true, true, false},
        {"file is no folder", &IsFolderCreateUpdate, FILE, IN_PROJECT, AgentDirty, ND, false, false, PERM_UPDATE, true, false, false},
        {"create needs no project folder", &IsFolderCreateUpdate, FOLDER, OUTSIDE_PROJECTS, AgentDirty, ND, false, false, PERM_UPDATE, true, true, false},
        // unsubscribe
        {"obsolete project folder", &IsUnsubscribeUpdate, FOLDER, TOP_LEVEL, AgentObsolete, 0, true, false, PERM_UPDATE, true, true, false},
        {"obsolete inner folder", &IsUnsubscribeUpdate, FOLDER, IN_PROJECT, AgentObsolete, 0, true, false, PERM_UPDATE, true, false, false},
        {"send-unsubscribe", &IsUnsubscribeUpdate, FOLDER, IN_PROJECT, PendingDelete, FLAG_SEND_UNSUBSCRIBE, true, false, PERM_UPDATE, true, true, false},
        {"pending delete alone", &IsUnsubscribeUpdate, FOLDER, TOP_LEVEL, PendingDelete, 0, true, false, PERM_UPDATE, true, false, false},
        // delete
        {"obsolete uploaded file", &IsItemDeleteUpdate, FILE, IN_PROJECT, AgentObsolete, FLAG_UPLOAD, true, false, PERM_UPDATE, true, true, false},
        {"obsolete never uploaded, upload set", &IsItemDeleteUpdate, FILE, IN_PROJECT, AgentObsolete, FLAG_UPLOAD, false, false, PERM_UPDATE, true, false, false},
        {"obsolete never uploaded", &IsItemDeleteUpdate, FILE, IN_PROJECT, AgentObsolete, 0, false, false, PERM_UPDATE, true, true, false},
        {"obsolete folder", &IsItemDeleteUpdate, FOLDER, IN_PROJECT, AgentObsolete, 0, true, false, PERM_UPDATE, true, true, false},
        {"obsolete project folder is unsubscribed", &IsItemDeleteUpdate, FOLDER, TOP_LEVEL, AgentObsolete, 0, true, false, PERM_UPDATE, true, false, false},
        // missing
        {"missing", &IsItemMissingUpdate, FILE, IN_PROJECT, ServerDirty, FLAG_MISSING, true, false, PERM_ACCESS, true, true, true},
        {"missing, sync disabled", &IsItemMissingUpdate, FILE, IN_PROJECT, ServerDirty, FLAG_MISSING, true, false, PERM_ACCESS, false, false, false},
        {"missing, view only", &IsItemMissingUpdate, FILE, IN_PROJECT, AgentDirty, FLAG_MISSING, true, false, PERM_VIEW, true, false, false},
        {"missing, level without the subscribed bit", &IsItemMissingUpdate, FILE, IN_PROJECT, AgentDirty, FLAG_MISSING, true, false, PERM_PROJECT_ACCESS, true, true, true},
        {"missing, no server id", &IsItemMissingUpdate, FILE, IN_PROJECT, AgentDirty, FLAG_MISSING, false, false, PERM_ACCESS, true, false, false},
        {"missing outside projects", &IsItemMissingUpdate, FILE, OUTSIDE_PROJECTS, AgentDirty, FLAG_MISSING, true, false, PERM_ACCESS, true, false, true},
        // rename
        {"renamed", &IsItemRenameUpdate, FILE, IN_PROJECT, AgentDirty, NR, true, true, PERM_UPDATE, true, true, false},
        {"renamed and dirty", &IsItemRenameUpdate, FILE, IN_PROJECT, AgentDirty, NR | ND, true, true, PERM_UPDATE, true, false, false},
        {"renamed in conflict", &IsItemRenameUpdate, FILE, IN_PROJECT, AgentDirty, NR | C, true, true, PERM_UPDATE, true, false, false},
        {"renamed without a server name", &IsItemRenameUpdate, FILE, IN_PROJECT, AgentDirty, NR, true, false, PERM_UPDATE, true, false, false},
        {"renamed, never sent", &IsItemRenameUpdate, FILE, IN_PROJECT, AgentDirty, NR, false, true, PERM_UPDATE, true, false, false},
        // upload
        {"dirty file", &IsFileUploadUpdate, FILE, IN_PROJECT, AgentDirty, ND, false, false, PERM_UPDATE, true, true, true},
        {"dirty file, sync disabled", &IsFileUploadUpdate, FILE, IN_PROJECT, AgentDirty, ND, false, false, PERM_UPDATE, false, true, true},
        {"disabled", &IsFileUploadUpdate, FILE, IN_PROJECT, AgentDirty, ND | FLAG_DISABLED, false, false, PERM_UPDATE, true, false, false},
        {"file under an obsolete folder", &IsFileUploadUpdate, FILE, UNDER_OBSOLETE, AgentDirty, ND, false, false, PERM_UPDATE, true, false, false},
        {"file under a deleted folder", &IsFileUploadUpdate, FILE, UNDER_PENDING_DELETE, AgentDirty, ND, false, false, PERM_UPDATE, true, true, true},
        {"file outside projects", &IsFileUploadUpdate, FILE, OUTSIDE_PROJECTS, AgentDirty, ND, false, false, PERM_UPDATE, true, false, true},
        {"rename only", &IsFileUploadUpdate, FILE, IN_PROJECT, AgentDirty, NR, true, true, PERM_UPDATE, true, false, false},
        // conflict
        {"conflict file, committed", &IsConflictUpdate, FILE, IN_PROJECT, AgentDirty, C, true, false, PERM_UPDATE, true, true, true},
        {"conflict file, content pending", &IsConflictUpdate, FILE, IN_PROJECT, AgentDirty, C | ND, false, false, PERM_UPDATE, true, false, false},
        {"conflict folder, content pending", &IsConflictUpdate, FOLDER, IN_PROJECT, AgentDirty, C | ND, false, false, PERM_UPDATE, true, true, true},
        {"conflict, rejected", &IsConflictUpdate, FILE, IN_PROJECT, DirtyRejected, C, true, false, PERM_UPDATE, true, true, true},
        {"conflict, sync disabled", &IsConflictUpdate, FILE, IN_PROJECT, AgentDirty, C, true, false, PERM_UPDATE, false, false, false},
        {"conflict, in sync", &IsConflictUpdate, FILE, IN_PROJECT, InSync, C, true, false, PERM_UPDATE, true, false, false},
    };
    // Items planted below this folder must get neither a create nor an upload, since
    // NotUnderObsoleteFolder fails for them.
    CSyncItemPtr obsolete = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "gone", AgentObsolete, 0, "srv-gone");
    // The counterpart to the obsolete folder: a PendingDelete parent does not hold its children
    // back, so both a create and an upload stay due below it.
    CSyncItemPtr deleted = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "deleted", PendingDelete, 0, "srv-deleted");
    // Items below this folder have no project folder to be found. That stops an upload or a
    // missing request, but not a folder's creation, which does not ask for one.
    CSyncItemPtr stray = Plant(0, ITEM_TYPE_FOLDER, "stray", InSync, 0, "srv-stray");  // no project row
    Settle();
    // The cases that end in a successful look-up need the root's project folder to be there.
    // Checking it once here gives one clear failure instead of many wrong rows.
    ASSERT_TRUE(HasProjectFolder(m_RootId));
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // IN_PROJECT needs no branch of its own, because it is the default that the tests below
        // override.
        long long parent = m_Project->id();
        if (c.where == UNDER_OBSOLETE) parent = obsolete->id();
        if (c.where == UNDER_PENDING_DELETE) parent = deleted->id();
        if (c.where == TOP_LEVEL) parent = 0;
        if (c.where == OUTSIDE_PROJECTS) parent = stray->id();
        // The rows of earlier cases stay in the table, so a running number (i1, i2 and so on)
        // keeps the names apart under a shared parent.
        const std::string name = "i" + std::to_string(++n);
        // Planted and asked in one engine call: nothing else runs on the engine between.
        OnEngine([&] {
            // The columns are filled in before the row is created, so the item appears in the
            // table with its final state and no half-prepared version is ever stored.
            CSyncItemPtr item = testing::NewItem(parent, c.type, name, c.permissions);
            item->set_status(c.status);
            item->set_flags(c.flags);
            if (c.srvFileId) item->set_srv_file_id("srv-" + name);
            if (c.serverName) item->set_server_name("old-" + name);
            Items().Create(item.Get(), NO_SYNC_OPERATION);
            // Set for each case, although only the missing and conflict predicates read it. "dirty
            // file, sync disabled" proves that an upload stays due without it.
            Engine().UpdateScheduler().SetSyncEnabled(c.syncEnabled);
            // A new context for each case is needed because it remembers a project folder once
            // looked up; a shared one would make projectFolderLookedUp true for later cases.
            CCommandContext context(&Engine(), item->id());
            EXPECT_EQ(c.predicate(context), c.due)
                << context.Item()->Dump() << " project folder of the root: "
                << bool(Engine().ProjectFolders().ProjectFolder(m_RootId));
            // The slot holds a special invalid value until the first look-up. A look-up that finds
            // no folder replaces it too, which is why the cases outside projects expect true.
            EXPECT_EQ(context.ProjectFolderSlot() != CCommandContext::InvalidProjectFolder(), c.projectFolderLookedUp);
            // Switched back on within the same engine call, so other engine work does not see
            // synchronisation disabled.
            Engine().UpdateScheduler().SetSyncEnabled(true);
        });
    }
    // A row that is gone makes no command due.
    OnEngine([&] {
        // No row with this id was planted, so the context yields no item and the predicates have
        // to answer before reading a column.
        CCommandContext context(&Engine(), 999999);
        // The list names all seven predicates, so a newly added one has to be entered here by hand
        // to be covered for a vanished row.
        for (Predicate p : {&IsFolderCreateUpdate, &IsUnsubscribeUpdate, &IsItemDeleteUpdate, &IsItemMissingUpdate,
                            &IsItemRenameUpdate, &IsFileUploadUpdate, &IsConflictUpdate})
            EXPECT_FALSE(p(context));
    });
}

}  // namespace
}  // namespace velko::sync
