/*
 * Runs each operation of the null traits once and compares the result, as text, with the one trace
 * line it must write. The calls sit in a table of lambdas that share the locals declared before
 * it, so the checks after the loop can tell whether any call wrote to an argument it was given to
 * fill. The engine behind the context throws on nearly any access, which proves that the traits
 * work from the id alone. A second test pins the names and fields of the result and request type
 * constants.
 */
#include "Agent/sync/files/NullFileSystemTraits.h"

#include <gtest/gtest.h>

#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

// The null traits read nothing but the context's id: an engine that is never reached.
class CUnreachableEngine : public IEngineServices {
public:
    // An exception that leaves a test body is reported by gtest as a failure, so a null operation
    // that starts to use the database or the path cache is noticed here. The text names the
    // service that was reached.
    CItemsDb& Items() override { throw std::logic_error("Items"); }
    CPathCache& Paths() override { throw std::logic_error("Paths"); }
    const CSyncConfig& Config() override { throw std::logic_error("Config"); }
    CFileSystemTraits* ProjectFolderTraits(const CSyncItem&) override { throw std::logic_error("traits"); }
    CFileSystemTraits& NullTraits() override { throw std::logic_error("null traits"); }
    void CommitUpdateCommand(long long, const std::string&) override { throw std::logic_error("commit"); }
    void NotifyConflictResolved(const SConflictResolvedNotification&) override { throw std::logic_error("notify"); }
    // Returns a value instead of throwing, so a call to it would go unnoticed by these tests.
    long Random() override { return 0; }
};

// The ids 42 (context) and 7 (root) are chosen to reappear in the expected lines, which shows that
// the trace takes them from the arguments.
TEST(NullFileSystemTraits, EveryOperationTracesAndReportsNothingDone) {
    CMemoryLogger log(4);
    CUnreachableEngine engine;
    CCommandContext context(&engine, 42);
    CNullFileSystemTraits traits;
    EXPECT_EQ(traits.Kind(), FS_TYPE_NULL);
    std::string path = "unchanged";
    CDirectoryEntry entry;
    bool merged = false;
    CSyncRoot root(FS_TYPE_NULL, MASTER_PROJECT_FOLDER, "/r", false);
    root.set_id(7);
    TParameterMap params{{"cached-path", "/c"}, {"md5", "ab"}};
    CLinkedList<CDirectoryEntry> entries;

    // Results of different types are turned into text so that one loop can compare them: "-"
    // stands for a void call, "0" for false or an empty map, and "[]" makes an empty string
    // visible.
    struct SCase {
        std::function<std::string()> call;  // the result as text
        std::string result;
        std::string line;
    };
    auto status = [](os::EStatusCode s) { return std::string(os::EnumString(s)); };
    // The lambdas capture by reference and run later in the loop, so the locals they use must be
    // declared before the table and outlive it.
    const SCase cases[] = {
        {[&] { traits.AddScanRequest("/r/a", true); return std::string("-"); }, "-", "NullFS: scan request /r/a recursive=1"},
        {[&] { return status(traits.CreateFolder(context, path)); }, "FAILURE", "NullFS: CreateFolder ID 42"},
        {[&] { return status(traits.CreateProjectFolder(&root, "Alpha", "o", true, false, entry, merged)); }, "FAILURE",
         "NullFS: CreateProjectFolder 7 name=Alpha"},
        {[&] { return status(traits.RemoveItem(context, true, path)); }, "FAILURE", "NullFS: RemoveItem ID 42"},
        {[&] { return std::to_string(traits.ResolveLocalRenameConflict(context, true)); }, "0",
         "NullFS: ResolveLocalRenameConflict ID 42"},
        {[&] { return status(traits.ResolveConflictItem(context, "n (U)")); }, "FAILURE",
         "NullFS: ResolveConflictItem ID 42 name=n (U)"},
        {[&] { return status(traits.RenameItem(context)); }, "FAILURE", "NullFS: RenameItem ID 42"},
        {[&] { return status(traits.LockItem(context, nullptr, LOCK_REQ_UNLOCK_FOR_UPDATE)); }, "FAILURE",
         "NullFS: LockItem ID 42 reqType=LOCK_REQ_UNLOCK_FOR_UPDATE"},
        {[&] { return status(traits.RevertItem(context, "/f")); }, "FAILURE", "NullFS: RevertItem ID 42"},
        {[&] { return status(traits.MoveItem(context, "/f", false)); }, "FAILURE", "NullFS: MoveItem ID 42 folder=/f"},
        {[&] { return status(traits.DeleteItem(context)); }, "FAILURE", "NullFS: DeleteItem ID 42"},
        {[&] { return status(traits.MoveToSystemTrash(context)); }, "FAILURE", "NullFS: MoveToSystemTrash ID 42"},
        {[&] { return std::string(EnumString(traits.PlaceFile(context, REQ_TYPE_PDF))); }, "PLACE_FILE_RETRY",
         "NullFS: PlaceFile ID 42 reqtype=PDF"},
        {[&] { return std::to_string(traits.ResolveLocally(context)); }, "0", "NullFS: ResolveLocally ID 42"},
        {[&] { return "[" + traits.NewContentPath(context) + "]"; }, "[]", "NullFS: NewContentPath ID 42"},
        {[&] { traits.SetNewContentPath(context, "/n"); return std::string("-"); }, "-",
         "NullFS: SetNewContentPath ID 42 path /n"},
        {[&] { return "[" + traits.ContentPath(context, REQ_TYPE_ORIGINAL) + "]"; }, "[]",
         "NullFS: ContentPath ID 42 reqtype=ORIGINAL_FILE"},
        {[&] { return std::to_string(traits.RequestCacheFile(context).size()); }, "0", "NullFS: RequestCacheFile ID 42"},
        {[&] { return status(traits.CommitItemCached(context, params, os::kIoError)); }, "FAILURE",
         "NullFS: CommitItemCached ID 42 params cached-path=/c md5=ab status=IO_ERROR"},
        {[&] { return status(traits.ListFolderEntries(entries, "/r")); }, "FAILURE", "NullFS: ListFolderEntries /r"},
        {[&] { return std::to_string(traits.IsPathValid(context, true)); }, "0", "NullFS: IsPathValid ID 42"},
        {[&] { return std::to_string(traits.IsPathValid(context, false)); }, "0", "NullFS: IsPathValid ID 42"},
        {[&] { traits.NotifyFilterChanged(); return std::string("-"); }, "-", "NullFS: NotifyFilterChanged"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Without clearing, lines of earlier cases would add up and the count of one would fail
        // from the second case on.
        log.Clear();
        EXPECT_EQ(c.call(), c.result);
        const auto lines = log.Lines();
        // ASSERT rather than EXPECT: it leaves the test when there is no line, before lines[0] is
        // read.
        ASSERT_EQ(lines.size(), 1u);
        // A substring search, so text that the logger puts around the message does not matter.
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    // Nothing given to fill was touched.
    EXPECT_EQ(path, "unchanged");
    EXPECT_FALSE(merged);
    EXPECT_TRUE(entries.IsEmpty());
    EXPECT_EQ(params.size(), 2u);

    // The base commit of a delete says nothing; below trace level nothing is written at all.
    log.Clear();
    // The null class does not override this method, so the call runs the base version.
    traits.CommitItemDeleted(context);
    EXPECT_TRUE(log.Lines().empty());
    // Level 3 is just below the level 4 of the trace lines, the closest setting at which they must
    // disappear.
    CMemoryLogger quiet(3);
    traits.RenameItem(context);
    traits.NotifyFilterChanged();
    traits.CommitItemCached(context, params, os::kSuccess);
    EXPECT_TRUE(quiet.Lines().empty());
}

TEST(NullFileSystemTraits, ResultAndRequestTypeNames) {
    EXPECT_STREQ(EnumString(PLACE_FILE_DONE), "PLACE_FILE_DONE");
    EXPECT_STREQ(EnumString(PLACE_FILE_NO_CONTENT), "PLACE_FILE_NO_CONTENT");
    // No enumerator has the value 9, so this covers the fallback for values outside the enum.
    EXPECT_STREQ(EnumString(static_cast<EPlaceFileResult>(9)), "<UNKNOWN>");
    EXPECT_STREQ(ReqTypeName(ALL_REQ_TYPES), "ALL");
    EXPECT_STREQ(ReqTypeName(nullptr), "(none)");
    EXPECT_EQ(REQ_TYPE_IMG->contentFlag, 0x20u);
    EXPECT_STREQ(REQ_TYPE_PDF->extension, "pdf");
    EXPECT_EQ(REQ_TYPE_ORIGINAL->extension, nullptr);
}

}  // namespace
}  // namespace velko::sync
