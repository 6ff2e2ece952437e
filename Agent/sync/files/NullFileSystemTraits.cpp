/*
 * Implements the storage interface for items that have no local storage: the operations log the
 * call at trace level and do nothing else. Status results are failures, yes/no answers are false,
 * and paths and maps come back empty. Output parameters stay as the caller passed them, so they
 * carry no result after a call. SharedNullTraits() hands out one instance to its callers.
 */
#include "Agent/sync/files/NullFileSystemTraits.h"

#include "Agent/sync/files/CommandContext.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// One level serves both the VLOG lines and the LogEnabled test in CommitItemCached, so the test
// and the line it guards switch together.
constexpr int kTrace = 4;

}  // namespace

void CNullFileSystemTraits::AddScanRequest(const std::string& path, bool recursive) {
    VLOG(kTrace, "NullFS: scan request " << LogText(path) << " recursive=" << (recursive ? 1 : 0));
}

os::EStatusCode CNullFileSystemTraits::CreateFolder(CCommandContext& context, std::string&) {
    VLOG(kTrace, "NullFS: CreateFolder ID " << context.m_ItemId);
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::CreateProjectFolder(CSyncRoot* root, const std::string& name,
                                                           const std::string&, bool, bool, CDirectoryEntry&, bool&) {
    // A null root is accepted and logged as id 0.
    VLOG(kTrace, "NullFS: CreateProjectFolder " << (root ? root->id() : 0) << " name=" << LogText(name));
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::RemoveItem(CCommandContext& context, bool, std::string&) {
    VLOG(kTrace, "NullFS: RemoveItem ID " << context.m_ItemId);
    return os::kFailure;
}

// False tells the caller that the rename must wait, so a server rename never gets its go-ahead
// from these traits.
bool CNullFileSystemTraits::ResolveLocalRenameConflict(CCommandContext& context, bool) {
    VLOG(kTrace, "NullFS: ResolveLocalRenameConflict ID " << context.m_ItemId);
    return false;
}

os::EStatusCode CNullFileSystemTraits::ResolveConflictItem(CCommandContext& context, const std::string& newName) {
    VLOG(kTrace, "NullFS: ResolveConflictItem ID " << context.m_ItemId << " name=" << LogText(newName));
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::RenameItem(CCommandContext& context) {
    VLOG(kTrace, "NullFS: RenameItem ID " << context.m_ItemId);
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::LockItem(CCommandContext& context, CFileLock*, ELockRequestType type) {
    VLOG(kTrace, "NullFS: LockItem ID " << context.m_ItemId << " reqType=" << EnumString(type));
    return os::kFailure;
}

// Fails without calling RevertToServer, so the item's row is not touched.
os::EStatusCode CNullFileSystemTraits::RevertItem(CCommandContext& context, const std::string&) {
    VLOG(kTrace, "NullFS: RevertItem ID " << context.m_ItemId);
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::MoveItem(CCommandContext& context, const std::string& folderPath, bool) {
    VLOG(kTrace, "NullFS: MoveItem ID " << context.m_ItemId << " folder=" << LogText(folderPath));
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::DeleteItem(CCommandContext& context) {
    VLOG(kTrace, "NullFS: DeleteItem ID " << context.m_ItemId);
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::MoveToSystemTrash(CCommandContext& context) {
    VLOG(kTrace, "NullFS: MoveToSystemTrash ID " << context.m_ItemId);
    return os::kFailure;
}

EPlaceFileResult CNullFileSystemTraits::PlaceFile(CCommandContext& context, const SContentReqType* type) {
    VLOG(kTrace, "NullFS: PlaceFile ID " << context.m_ItemId << " reqtype=" << ReqTypeName(type));
    // The choice of RETRY over NO_CONTENT matters: after NO_CONTENT a download reported complete
    // is committed anyway, although nothing was stored here.
    return PLACE_FILE_RETRY;
}

bool CNullFileSystemTraits::ResolveLocally(CCommandContext& context) {
    VLOG(kTrace, "NullFS: ResolveLocally ID " << context.m_ItemId);
    return false;
}

std::string CNullFileSystemTraits::NewContentPath(CCommandContext& context) {
    VLOG(kTrace, "NullFS: NewContentPath ID " << context.m_ItemId);
    return std::string();
}

// The path is logged and then forgotten; NewContentPath still returns an empty string afterwards.
void CNullFileSystemTraits::SetNewContentPath(CCommandContext& context, const std::string& path) {
    VLOG(kTrace, "NullFS: SetNewContentPath ID " << context.m_ItemId << " path " << LogText(path));
}

std::string CNullFileSystemTraits::ContentPath(CCommandContext& context, const SContentReqType* type) {
    VLOG(kTrace, "NullFS: ContentPath ID " << context.m_ItemId << " reqtype=" << ReqTypeName(type));
    return std::string();
}

TParameterMap CNullFileSystemTraits::RequestCacheFile(CCommandContext& context) {
    VLOG(kTrace, "NullFS: RequestCacheFile ID " << context.m_ItemId);
    return TParameterMap();
}

os::EStatusCode CNullFileSystemTraits::CommitItemCached(CCommandContext& context, TParameterMap& params,
                                                        os::EStatusCode snapshotStatus) {
    // The text is built only when the trace level is on, which spares the loop and its string work
    // otherwise.
    if (LogEnabled(kTrace)) {
        std::string joined;
        for (const auto& [key, value] : params) {
            // Puts a space between pairs but not before the first: a=1 and b=2 give "a=1 b=2", in
            // key order because the map is sorted.
            if (!joined.empty()) joined += ' ';
            joined += key + "=" + value;
        }
        VLOG(kTrace, "NullFS: CommitItemCached ID " << context.m_ItemId << " params " << LogText(joined)
                                                     << " status=" << os::EnumString(snapshotStatus));
    }
    // The result is a failure whatever snapshotStatus says, even after a successful snapshot.
    return os::kFailure;
}

os::EStatusCode CNullFileSystemTraits::ListFolderEntries(CLinkedList<CDirectoryEntry>&, const std::string& folder) {
    VLOG(kTrace, "NullFS: ListFolderEntries " << LogText(folder));
    return os::kFailure;
}

bool CNullFileSystemTraits::IsPathValid(CCommandContext& context, bool) {
    VLOG(kTrace, "NullFS: IsPathValid ID " << context.m_ItemId);
    // The answer is the same for the item and for its parent, as the flag that chooses between
    // them is ignored.
    return false;
}

void CNullFileSystemTraits::NotifyFilterChanged() { VLOG(kTrace, "NullFS: NotifyFilterChanged"); }

}  // namespace velko::sync

namespace velko::sync {

// Built on the first call and shared by later ones; the language makes that first construction
// thread-safe. Engines can share the object because the methods here keep no data between calls.
// Callers get a reference and must not delete it.
CFileSystemTraits& SharedNullTraits() {
    static CNullFileSystemTraits traits;
    return traits;
}

}  // namespace velko::sync
