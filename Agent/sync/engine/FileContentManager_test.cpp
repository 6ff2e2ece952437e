// The file content manager: its extension filters, the items it marks for renditions, and the
// files put through it.
#include "Agent/sync/engine/FileContentManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::AddProject;
using testing::AddRoot;
using testing::CEngineFixture;
using testing::MakeConfig;
using testing::NewItem;
using Strings = std::vector<std::string>;

// Each row parses its own filter and asks for one name, so the rows do not depend on each other.
// The rows with "doc" disabled show that whole entries are compared: "report.doc" fails while
// "report.docx" still matches. The mixed-case rows need the case-insensitive sort, which puts
// "PDF,doc,Zip" in the order doc, PDF, Zip.
TEST(FileContentFilter, MatchesTheExtensionWithinTheWindowCaseInsensitively) {
    struct SCase {
        const char* targets;
        const char* disabled;
        const char* name;
        bool match;
    } cases[] = {
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "Budget.XLSX", true},
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "notes.txt", false},
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "docx", false},          // no "."
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, ".x", false},            // shorter than 3
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "report.", false},       // nothing after the "."
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "a.b.doc", true},
        {"docx,doc,xls,xlsx,ppt,pptx", nullptr, "archive.docx.backup", false},  // beyond the window
        {"docx,doc,xls,xlsx,ppt,pptx", "doc", "report.doc", false},
        {"docx,doc,xls,xlsx,ppt,pptx", "doc", "report.docx", true},
        {"docx,doc,xls,xlsx,ppt,pptx", "DOC", "report.doc", true},       // disabled entries compare bytewise
        {"PDF,doc,Zip", nullptr, "report.doc", true},  // mixed-case targets are still found
        {"PDF,doc,Zip", nullptr, "scan.pdf", true},
        {"PDF,doc,Zip", nullptr, "a.zIp", true},
        {"", nullptr, "report.doc", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.targets) + " / " + (c.disabled ? c.disabled : "-") + " / " + c.name);
        CFileContentManager::SFilter filter;
        const std::string disabled = c.disabled ? c.disabled : "";
        // A row without a disabled list passes a null pointer rather than an empty string, which
        // exercises the null check in FilterParse.
        FilterParse(filter, c.targets, c.disabled ? &disabled : nullptr);
        EXPECT_EQ(FilterMatch(filter, c.name), c.match);
    }
    CFileContentManager::SFilter filter;
    FilterParse(filter, "xlsx,doc,pptx", nullptr);
    // The list comes out in look-up order, not in the order it was given.
    EXPECT_EQ(filter._Targets, (Strings{"doc", "pptx", "xlsx"}));
    // "pptx" and "xlsx" have four characters each, so the window is 4.
    EXPECT_EQ(filter.longest, 4u);
}

// Runs a real core on a temporary folder with one project in it. A test calls StartWith first,
// since AddFile needs the m_Parent set there, and then touches the engine's objects through
// OnEngine or Read, because the manager belongs to the engine thread.
class FileContentTest : public ::testing::Test, public CEngineFixture {
protected:
    void StartWith(const std::map<std::string, std::string>& params) {
        CSyncConfigPtr config = MakeConfig(m_Folder.Path());
        // Set before the core is initialized, because the manager reads the lists when the worker
        // starts.
        config->SetParams(params);
        m_Core->Initialize(nullptr, &m_Projects, &m_Projects, config);
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        OnEngine([this] {
            // The project hangs below a root item and becomes the parent of the files that AddFile
            // makes.
            m_Parent = AddProject(Engine(), AddRoot(Engine(), m_Folder.Path() + "/root"), "P", "srv-P");
            // Renditions lie in the folder "renditions" as <id>.<kind's extension>.
            Engine().FileContentManager().SetContentPathSource([this](CSyncItem* item, const SContentReqType* type) {
                // The name is built from the id and the kind, so a test can place an old rendition
                // as soon as it knows an item's id.
                return m_Folder.Path() + "/renditions/" + std::to_string(item->id()) + "." + type->extension;
            });
        });
    }
    // The core has to stop before the members go: m_Projects belongs to this class and is
    // destroyed ahead of the base fixture that holds m_Core, which was given its address.
    void TearDown() override { m_Core->Halt(); }
    CFileContentManager& FCM() { return Engine().FileContentManager(); }

    // Stores the item through Create, which reaches the manager's empty OnItemPreCreate. Even a
    // file created as InSync therefore starts unmarked, and a test sees only what its own later
    // Update brings about.
    CSyncItemPtr AddFile(const std::string& name, ESyncItemStatus status, uint32_t contentFlags = 0) {
        CSyncItemPtr item;
        OnEngine([&] {
            item = NewItem(m_Parent->id(), ITEM_TYPE_FILE, name, PERM_PROJECT_UPDATE);
            item->set_status(status);
            item->set_content_flags(contentFlags);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        });
        return item;
    }
    // Asks the items table by id, so that the checks look at what was stored and not at the object
    // the test changed.
    CSyncItemPtr Reload(long long id) {
        return Read<CSyncItemPtr>([&] { return Engine().ItemsDb().Load(id); });
    }

    testing::CProjectAgent m_Projects;
    CSyncItemPtr m_Parent;
};

// Each row walks one file from AgentDirty to InSync with an old rendition lying ready, then looks
// at both effects: the flag on the item and the file on disk.
TEST_F(FileContentTest, FilesBecomingInSyncAreMarkedAndLoseTheirOldRendition) {
    // With no "convert_targets" key the default list is used, and "doc" is taken out of it, which
    // leaves the five extensions expected below.
    StartWith({{"disabled_convert_targets", "doc"}});
    EXPECT_EQ(Read<Strings>([this] { return FCM().Filter()._Targets; }),
              (Strings{"docx", "ppt", "pptx", "xls", "xlsx"}));
    struct SCase {
        const char* name;
        uint32_t contentFlags;
        bool marked;
        bool renditionRemoved;
    } cases[] = {
        {"Budget.XLSX", 0, true, true},
        {"notes.txt", 0, false, false},
        {"report.doc", 0, false, false},                    // disabled
        {"slides.pptx", CONTENT_FLAG_PDF, false, false},    // has its rendition already
        {"filtered.docx", CONTENT_FLAG_FILTER, false, false},  // filtered items are left alone
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Created as AgentDirty so that setting InSync is a change of status; without one the hook
        // would not call ProcessItem.
        CSyncItemPtr item = AddFile(c.name, AgentDirty, c.contentFlags);
        // Written after the item is created, since its name contains the item's id.
        const std::string rendition = m_Folder.Write("renditions/" + std::to_string(item->id()) + ".pdf", "old");
        OnEngine([&] {
            item->set_status(InSync);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
        EXPECT_EQ((Reload(item->id())->flags() & FLAG_NEED_CONVERT) != 0, c.marked);
        // access returns 0 for a file that exists, so a value other than 0 means the rendition is
        // gone.
        EXPECT_EQ(access(rendition.c_str(), F_OK) != 0, c.renditionRemoved);
    }
}

// The flags change to FLAG_UPLOAD, which takes the first branch of OnItemPreUpdate.
// CONTENT_FLAG_LINK is there to show that the mask removes the two rendition bits and no others.
TEST_F(FileContentTest, AnUploadClearsTheRenditionFlagsInTheSameUpdate) {
    StartWith({});
    CSyncItemPtr item = AddFile("Budget.xlsx", InSync, CONTENT_FLAG_PDF | CONTENT_FLAG_IMG | CONTENT_FLAG_LINK);
    OnEngine([&] {
        item->set_flags(FLAG_UPLOAD);
        item->set_status(AgentDirty);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    EXPECT_EQ(Reload(item->id())->content_flags(), uint32_t(CONTENT_FLAG_LINK));
}

// Starts with only the image key and then sends a configuration with only the other key, so each
// filter is seen once replaced and once left as it was.
TEST_F(FileContentTest, ConfigurationKeysReplaceTheFiltersOnlyWhenPresent) {
    StartWith({{"convert_targets_img", "heic,png"}});
    EXPECT_EQ(Read<Strings>([this] { return FCM().FilterImg()._Targets; }), (Strings{"heic", "png"}));
    CSyncConfigPtr next = MakeConfig(m_Folder.Path());
    // The image key is left out here, so "heic,png" from the first configuration has to survive.
    next->SetParams({{"convert_targets", "key"}});
    m_Core->UpdateConfiguration(next);
    // Lets the engine take in the new configuration before the filters are read.
    Settle();
    EXPECT_EQ(Read<Strings>([this] { return FCM().Filter()._Targets; }), Strings{"key"});
    EXPECT_EQ(Read<Strings>([this] { return FCM().FilterImg()._Targets; }), (Strings{"heic", "png"}));
    // An image target gets its picture rendition dropped.
    CSyncItemPtr photo = AddFile("photo.PNG", AgentDirty);
    // The image kind asks the source for a ".jpg" name, so this is the file that ProcessItem
    // should remove. The upper-case "PNG" of the photo also goes through the case-insensitive
    // look-up.
    const std::string rendition = m_Folder.Write("renditions/" + std::to_string(photo->id()) + ".jpg", "old");
    OnEngine([&] {
        photo->set_status(InSync);
        Engine().ItemsDb().Update(photo.Get(), NO_SYNC_OPERATION);
    });
    EXPECT_NE(Reload(photo->id())->flags() & FLAG_NEED_CONVERT, 0u);
    EXPECT_NE(access(rendition.c_str(), F_OK), 0);
}

// Goes through creation first, then updates with a matching lut, an older lut and an unknown item,
// and last a stopped engine. The steps share one project, and "taken.txt" is used again for the
// first update.
TEST_F(FileContentTest, PuttingAFile) {
    StartWith({});
    // "new content" is 11 bytes long, which is the size checked after each put that succeeds.
    const std::string content = m_Folder.Write("incoming/upload.bin", "new content");
    CSyncItemPtr live = AddFile("taken.txt", InSync);
    // This item is being deleted, so its name is free again and "going.txt" can be created
    // although the old item is still in the table.
    CSyncItemPtr deleting = AddFile("going.txt", PendingDelete);
    const long long parent = m_Parent->id();
    // A report reads "parent,item,path,status". The rows tie the last number to its cause: 3 is a
    // name already taken, 9 an unknown parent, 2 missing content and 10 a name that is not plain.
    // Only the taken name reports an item id, since only there an item exists.
    struct SCase {
        const char* name;
        long long parentId;
        std::string path;
        bool created;
        std::string reported;
    } cases[] = {
        {"taken.txt", parent, content, false,
         std::to_string(parent) + "," + std::to_string(live->id()) + "," + content + ",3"},
        {"going.txt", parent, content, true, ""},
        {"fresh.txt", parent, content, true, ""},
        {"orphan.txt", 987654, content, false, "987654,0," + content + ",9"},
        {"missing.txt", parent, m_Folder.Path() + "/nothing", false,
         std::to_string(parent) + ",0," + m_Folder.Path() + "/nothing,2"},
        {"../escape.txt", parent, content, false, std::to_string(parent) + ",0," + content + ",10"},
        {"..", parent, content, false, std::to_string(parent) + ",0," + content + ",10"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the request, because the reports pile up over the rows: a refusal must
        // add exactly one and a success none.
        const size_t reports = m_Projects.UpdatesProcessed().size();
        CSyncItemPtr item = Read<CSyncItemPtr>([&] { return FCM().RequestCreateFileItem(c.parentId, c.name, c.path); });
        EXPECT_EQ(bool(item), c.created);
        if (item) {
            CSyncItemPtr stored = Reload(item->id());
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->name(), c.name);
            // The rows that succeed all use the project as their parent, so the check can compare
            // with it directly.
            EXPECT_EQ(stored->parent_id(), parent);
            EXPECT_EQ(stored->size(), 11);
        }
        auto reported = m_Projects.UpdatesProcessed();
        const size_t expected = reports + (c.reported.empty() ? 0 : 1);
        ASSERT_EQ(reported.size(), expected);
        if (!c.reported.empty()) {
            EXPECT_EQ(reported.back(), c.reported);
        }
    }
    // New content for an existing file is a local update when it was made from the version the
    // item holds; an unknown item is reported.
    OnEngine([&] {
        // Gives the item a known version, so that the update below can name the same one.
        live->set_srv_lut("lut-1");
        Engine().ItemsDb().Update(live.Get(), NO_SYNC_OPERATION);
    });
    OnEngine([&] { FCM().RequestUpdateFile(live->id(), "lut-1", content); });
    // With matching luts the content goes onto the item itself, which turns dirty and takes the
    // size of the new file.
    EXPECT_EQ(Reload(live->id())->status(), AgentDirty);
    EXPECT_EQ(Reload(live->id())->size(), 11);
    // Made from an older version of an unchanged item: the content becomes a conflict item
    // beside it, and the item keeps what the service has.
    CSyncItemPtr stale = AddFile("stale.txt", InSync);
    OnEngine([&] {
        stale->set_srv_lut("lut-7");
        Engine().ItemsDb().Update(stale.Get(), NO_SYNC_OPERATION);
        // The item holds "lut-7" and the content was made from "lut-6", so it must not replace the
        // item's own state.
        FCM().RequestUpdateFile(stale->id(), "lut-6", content);
    });
    EXPECT_EQ(Reload(stale->id())->status(), InSync);
    EXPECT_EQ(Reload(stale->id())->flags(), uint32_t(FLAG_CONFLICT));
    CSyncItemPtr copy = Read<CSyncItemPtr>([&] {
        // The item and its conflict copy share name and parent, so the look-up finds both; the
        // loop picks the one whose id is not the original's.
        CChangeSet set = Engine().ItemsDb().FindItemsWithName(m_Parent->id(), "stale.txt");
        for (CSyncItem* i = set.First(); i; i = i->m_Next.Get())
            if (i->id() != stale->id()) return CSyncItemPtr(i);
        return CSyncItemPtr();
    });
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->status(), AgentDirty);
    // The copy is new local content that still has to go out, so it is dirty and carries the
    // notify flag, while the original above has only the conflict flag.
    EXPECT_EQ(copy->flags(), uint32_t(FLAG_NOTIFY_DIRTY | FLAG_CONFLICT));
    EXPECT_EQ(copy->size(), 11);
    OnEngine([&] { FCM().RequestUpdateFile(55555, "lut-2", content); });
    // No parent can be named for an unknown item, hence the leading 0; the status is the same 2 as
    // for missing content.
    EXPECT_EQ(m_Projects.UpdatesProcessed().back(), "0,55555," + content + ",2");
    // Nothing is put while the engine is stopped.
    OnEngine([this] { Engine().StopEngine(); });
    // Name, parent and content are all valid here, so the null result comes from the engine's
    // status alone.
    EXPECT_FALSE(Read<CSyncItemPtr>([&] { return FCM().RequestCreateFileItem(parent, "late.txt", content); }));
}

}  // namespace
}  // namespace velko::sync

namespace velko::sync {
namespace {

// Without a source of its own the manager asks the storage of the item's project folder.
class FileContentTraitsTest : public ::testing::Test, public CEngineFixture {
protected:
    // Sets no content path source, so ContentPath has to go through the command context and the
    // traits.
    void SetUp() override {
        m_Core->Initialize(nullptr, &m_Projects, &m_Projects, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    // As in the fixture above, the core must stop before m_Projects is destroyed.
    void TearDown() override { m_Core->Halt(); }
    CSyncItemPtr Reload(long long id) {
        return Read<CSyncItemPtr>([&] { return Engine().ItemsDb().Load(id); });
    }

    testing::CProjectAgent m_Projects;
};

// Runs the same change to InSync under two kinds of storage. The item is marked in both, but only
// the virtual one has a rendition path and so a file to remove.
TEST_F(FileContentTraitsTest, ARenditionRequestAnswersTheTraitsContentPath) {
    struct SCase {
        const char* name;
        EFsType fs;
        bool hasRendition;
    } cases[] = {
        {"regular", FS_TYPE_REGULAR, false},  // renditions are not kept beside the user's files
        {"virtual", FS_TYPE_VIRTUAL, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rootPath = m_Folder.MakeFolder(c.name);
        int64_t rootId = 0;
        OnEngine([&] { rootId = AddRoot(Engine(), rootPath, MASTER_PROJECT_FOLDER, c.fs); });
        // The project folder has to exist first: until then the null traits would answer with no
        // path, and the virtual row would fail.
        ASSERT_TRUE(WaitFor([&] { return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); }); }));
        CSyncItemPtr item;
        std::string rendition, expected, original;
        OnEngine([&] {
            CSyncItemPtr project = AddProject(Engine(), rootId, "P", std::string("srv-") + c.name);
            item = NewItem(project->id(), ITEM_TYPE_FILE, "Budget.xlsx", PERM_PROJECT_UPDATE);
            // Dirty at first, so that the later InSync counts as a change of status.
            item->set_status(AgentDirty);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
            CCommandContext context(&Engine(), item.Get());
            // Built the same way as in the manager's ContentPath, so the test places the old
            // rendition exactly where the manager will look.
            expected = context.Traits().ContentPath(context, REQ_TYPE_PDF);
            original = Engine().PathCache().Path(item.Get());
        });
        EXPECT_EQ(!expected.empty(), c.hasRendition) << expected;
        if (!expected.empty()) {
            // A prefix check that the path lies under this row's own root, made before anything is
            // written there.
            ASSERT_EQ(expected.compare(0, rootPath.size(), rootPath), 0) << expected;
            ASSERT_TRUE(os::RecursiveCreateFolder(RemoveLastPathComponent(expected)) == os::kSuccess);
            ASSERT_TRUE(velko::testing::WriteFile(expected, "old rendition"));
        }
        // The user's file is really put on disk, so that the last check can show it was not the
        // one removed.
        ASSERT_TRUE(os::RecursiveCreateFolder(RemoveLastPathComponent(original)) == os::kSuccess);
        ASSERT_TRUE(velko::testing::WriteFile(original, "the user's file"));
        OnEngine([&] {
            item->set_status(InSync);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
        // Expected for both rows: the mark depends on the extension, and an empty content path
        // only skips the removal.
        EXPECT_NE(Reload(item->id())->flags() & FLAG_NEED_CONVERT, 0u);
        if (!expected.empty()) {
            EXPECT_NE(access(expected.c_str(), F_OK), 0) << "old rendition removed";
        }
        EXPECT_EQ(access(original.c_str(), F_OK), 0) << "the file itself stays";
    }
}

}  // namespace
}  // namespace velko::sync
