/*
 * Keeps one folder_status row per folder, with its pending download count and the local and upload
 * figures of its whole subtree. As a row already contains the sums of its subfolders, a change is
 * carried up the parent links until parent 0. CFolderStatusDb loads a row, creating a missing one,
 * changes it through marked columns and writes it with Update, which tells the clients before and
 * after. Download climbs stop once the parent is not affected; size climbs go to the top, and
 * recompute a subtree from the items when a figure turns negative.
 */
#include "Agent/sync/store/FolderStatusDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_set>

#include "Agent/sync/store/ConsistencyError.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

namespace {

// A climb writes one row per level: outside a caller's transaction the rows go in together, in
// one commit instead of one per level, and a climb that fails half-way (a parent cycle, a
// database error) leaves no level counted. Inside one, the caller's commit covers the climb.
class CClimbTransaction {
public:
    explicit CClimbTransaction(sqlite3x::sqlite3_connection& connection) {
        // Autocommit is on just when no transaction is open. SQLite refuses a BEGIN inside another
        // transaction, so a nested climb joins the open one.
        if (connection.db() && sqlite3_get_autocommit(connection.db())) m_Transaction.emplace(connection);
    }
    void Commit() {
        // Does nothing when the climb joined an outer transaction, which its owner commits.
        if (m_Transaction) m_Transaction->commit();
    }

private:
    // Destroyed without a commit, for instance by an exception, the transaction rolls back.
    std::optional<sqlite3x::sqlite3_transaction> m_Transaction;
};

// A size climb commits whole or not at all. Its errors are swallowed, as a size is recomputed
// from the items later, except a parent cycle, which the caller must hear of.
template <class Climb>
void RunSizeClimb(sqlite3x::sqlite3_connection& connection, const char* what, Climb&& climb) {
    try {
        // Declared inside the try block, so unwinding ends the transaction before a handler below
        // runs.
        CClimbTransaction transaction(connection);
        climb();
        transaction.Commit();
    } catch (const CConsistencyError& e) {
        // Compares Message() because what() has the item appended, as in "Sync item parent cycle
        // [itemId=7 path=]". The text must stay equal to the one thrown by CWalkGuard::Enter.
        if (e.Message() == "Sync item parent cycle") throw;
        LogSwallowedException(what);
    } catch (...) {
        LogSwallowedException(what);
    }
}

// Every walk along parent links or into subfolders keeps one of these: a database whose parent
// links form a cycle must end the walk, not loop forever.
class CWalkGuard {
public:
    void Enter(long long id) {
        // insert().second is false for an id already met. Use a new guard for each walk, since ids
        // are not removed. The path is left empty, as just the id is known here.
        if (!m_Seen.insert(id).second) throw CConsistencyError("Sync item parent cycle", id, std::string());
    }

private:
    std::unordered_set<long long> m_Seen;
};

}  // namespace

// --- CFolderStatus ---

void CFolderStatus::Load(const sqlite3x::sqlite3_reader& reader) {
    record_ops::Load(*this, reader);
    // Keeps the counts as read beside the live ones. Update does not renew them, so old and new
    // can still be compared after a write.
    m_LoadedDownloadCount = m_DownloadCount;
    m_LoadedUploadCount = m_UploadCount;
}

void CFolderStatus::Create(sqlite3x::sqlite3_connection& connection) {
    // No column list: the values must follow the column order of the table.
    SqliteExecute(connection, "insert into folder_status values (?,?,?,?,?,?,?,?)", m_FolderId, m_ParentId,
                  m_DownloadCount, m_UploadCount, m_UploadSize, m_CountSetTime, m_LocalCount, m_LocalSize);
    m_ChangedColumns = 0;
}

void CFolderStatus::Update(sqlite3x::sqlite3_connection& connection) {
    // Needed as well as quick: with no changed column the set clause below would be empty and the
    // SQL invalid.
    if (m_ChangedColumns == 0) return;
    std::string sql = "update folder_status set ";
    CSqliteUpdateColumnVisitor columns(sql);
    Visit(columns);
    sql += " where folder_id=?";
    sqlite3x::sqlite3_command command(connection, sql);
    // A second pass over the same Visit, so the values are bound in the order in which the columns
    // were named. The marks must not change between the two passes.
    CSqlitePutUpdateVisitor values(command);
    Visit(values);
    command.bind(values.NextIndex(), m_FolderId);
    command.executenonquery();
    // A missing row is reported as an inconsistency, not as a database_error, so the handler in
    // CFolderStatusDb::Update does not log it.
    if (connection.changes() == 0)
        throw CConsistencyError("update of non-existent folder_status", m_FolderId, std::string());
    m_ChangedColumns = 0;
}

bool CFolderStatus::IsValid() const {
    // The figures are kept up by adding differences, so a negative one proves that they have
    // drifted from the items. The size climbs then recompute them.
    return m_DownloadCount >= 0 && m_UploadCount >= 0 && m_UploadSize >= 0 && m_LocalCount >= 0 && m_LocalSize >= 0;
}

std::string CFolderStatus::Dump() const {
    std::ostringstream s;
    auto field = [&](const char* label, int column, const auto& value) {
        s << label;
        if (IsPresent(column)) s << value;
        else s << "<n/a>";
    };
    field(" folder_id=", COL_FOLDER_ID, m_FolderId);
    field(" parent_id=", COL_PARENT_ID, m_ParentId);
    field(" download_count=", COL_DOWNLOAD_COUNT, m_DownloadCount);
    field(" upload_count=", COL_UPLOAD_COUNT, m_UploadCount);
    field(" upload_size=", COL_UPLOAD_SIZE, m_UploadSize);
    field(" count_set_time=", COL_COUNT_SET_TIME, m_CountSetTime);
    field(" local_count=", COL_LOCAL_COUNT, m_LocalCount);
    field(" local_size=", COL_LOCAL_SIZE, m_LocalSize);
    return s.str();
}

// --- rows ---

void CFolderStatusDb::RemoveClient(CFolderStatusDbClient* client) {
    m_Clients.erase(std::remove(m_Clients.begin(), m_Clients.end(), client), m_Clients.end());
}

CFolderStatusPtr CFolderStatusDb::TryLoad(long long folderId) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from folder_status where folder_id=?");
    command.bind(1, folderId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // No row gives a null pointer; it is Load that creates one.
    if (!reader.read()) return CFolderStatusPtr();
    return CFolderStatusPtr(new CFolderStatus(reader));
}

CFolderStatusPtr CFolderStatusDb::Load(long long folderId) {
    if (CFolderStatusPtr status = TryLoad(folderId)) return status;
    // The item supplies the parent link for a new row, so a folder's first status needs its item
    // in the database.
    CSyncItemPtr item = m_Items->StrictLoad(folderId);
    CFolderStatusPtr status(new CFolderStatus());
    // Each column goes through Set, zeros included, so that all of them count as present in the
    // new record.
    status->Set(CFolderStatus::COL_FOLDER_ID, status->m_FolderId, folderId);
    status->Set(CFolderStatus::COL_PARENT_ID, status->m_ParentId, item->parent_id());
    status->Set(CFolderStatus::COL_DOWNLOAD_COUNT, status->m_DownloadCount, 0L);
    status->Set(CFolderStatus::COL_UPLOAD_COUNT, status->m_UploadCount, 0L);
    status->Set(CFolderStatus::COL_UPLOAD_SIZE, status->m_UploadSize, 0LL);
    status->Set(CFolderStatus::COL_COUNT_SET_TIME, status->m_CountSetTime, 0L);
    status->Set(CFolderStatus::COL_LOCAL_COUNT, status->m_LocalCount, 0L);
    status->Set(CFolderStatus::COL_LOCAL_SIZE, status->m_LocalSize, 0LL);
    status->Create(m_Connection);
    return status;
}

void CFolderStatusDb::Update(CFolderStatus* status) {
    if (status->m_ChangedColumns == 0) return;
    // Runs before the write, so a client may still change the record and have its changes stored
    // by the same statement. Clients must not be added or removed from a callback, as both loops
    // walk m_Clients itself.
    for (CFolderStatusDbClient* c : m_Clients) c->OnFolderStatusPreUpdate(status);
    try {
        status->Update(m_Connection);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "Sync db update exception: [" << e.code() << ": " << e.what() << "] folder " << status->Dump());
        throw;
    }
    // Reached after a successful write. By now the marks of changed columns are cleared.
    for (CFolderStatusDbClient* c : m_Clients) c->OnFolderStatusPostUpdate(status);
}

// --- download counters ---

void CFolderStatusDb::UpdateDownloadCount(long long folderId, long count, long time) {
    CFolderStatusPtr status = Load(folderId);
    if (count == status->m_DownloadCount && time == status->m_CountSetTime) return;
    VLOG(3, "Update download count folderId=" << folderId << " count=" << count);
    status->Set(CFolderStatus::COL_DOWNLOAD_COUNT, status->m_DownloadCount, count);
    // A time other than 0 marks the count as set explicitly. A count of 0 drops the mark: (5, 100)
    // is stored as 5 and 100, (0, 100) as 0 and 0, and UpdateParentDownloadCountUp may count the
    // folder again.
    status->Set(CFolderStatus::COL_COUNT_SET_TIME, status->m_CountSetTime, count != 0 ? time : 0L);
    Update(status.Get());
}

long CFolderStatusDb::GetDownloadCount(long long folderId) {
    sqlite3x::sqlite3_command command(m_Connection, "select download_count from folder_status where folder_id=?");
    command.bind(1, folderId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // A folder without a row has 0 pending downloads; asking does not create the row.
    return reader.read() ? static_cast<long>(reader.getint64(0)) : 0;
}

bool CFolderStatusDb::UpdateParentDownloadCountUp(long long folderId) {
    // A folder counts its pending downloads plus its subfolders that have some: the climb goes on
    // only while a count turns from 0 to 1, and a count set explicitly stops it.
    if (folderId == 0) return false;
    CClimbTransaction transaction(m_Connection);
    CWalkGuard guard;
    bool counted = false;
    // With folders 10 > 20 > 30 all at 0, the first call for 30 sets all three to 1. A second call
    // makes 30 hold 2 and stops there, since 20 already counts 30 as a subfolder with downloads.
    while (folderId != 0) {
        guard.Enter(folderId);
        CFolderStatusPtr status = Load(folderId);
        // Tested before the increment, so an explicit count keeps its value and the folders above
        // it are not touched.
        if (status->m_CountSetTime != 0) break;
        status->Set(CFolderStatus::COL_DOWNLOAD_COUNT, status->m_DownloadCount, status->m_DownloadCount + 1);
        Update(status.Get());
        counted = true;
        if (status->m_DownloadCount != 1) break;
        folderId = status->m_ParentId;
    }
    transaction.Commit();
    return counted;
}

// The reverse of UpdateParentDownloadCountUp: the climb goes on while a count falls from 1 to 0.
// With 10 > 20 > 30 at 1, 1 and 2, the first call leaves 30 at 1 and stops; the next one brings
// all three to 0.
bool CFolderStatusDb::UpdateParentDownloadCountDown(long long folderId) {
    if (folderId == 0) return false;
    CClimbTransaction transaction(m_Connection);
    CWalkGuard guard;
    bool counted = false;
    while (folderId != 0) {
        guard.Enter(folderId);
        CFolderStatusPtr status = Load(folderId);
        // Nothing left to take off: the count must not become negative, and the parent is left
        // alone.
        if (status->m_DownloadCount <= 0) break;
        const bool last = status->m_DownloadCount == 1;
        status->Set(CFolderStatus::COL_DOWNLOAD_COUNT, status->m_DownloadCount, status->m_DownloadCount - 1);
        // With the count at 0 the explicit mark goes too, otherwise later downloads would not be
        // counted here.
        if (last) status->Set(CFolderStatus::COL_COUNT_SET_TIME, status->m_CountSetTime, 0L);
        Update(status.Get());
        counted = true;
        if (!last) break;
        folderId = status->m_ParentId;
    }
    transaction.Commit();
    return counted;
}

void CFolderStatusDb::ExecuteResetCountersCommand(sqlite3x::sqlite3_command& select) {
    // The ids are read to the end and the reader closed before the rows are updated, as the
    // updates change the very columns the query filters on.
    std::set<long long> ids;
    {
        sqlite3x::sqlite3_reader reader = select.executereader();
        while (reader.read()) ids.insert(reader.getint64(0));
    }
    for (long long id : ids) {
        CFolderStatusPtr status = Load(id);
        // Each row is reset by itself without a climb, so the parents change just when the query
        // selected them too.
        status->Set(CFolderStatus::COL_DOWNLOAD_COUNT, status->m_DownloadCount, 0L);
        status->Set(CFolderStatus::COL_COUNT_SET_TIME, status->m_CountSetTime, 0L);
        Update(status.Get());
    }
}

void CFolderStatusDb::UpdatesComplete() {
    VLOG(4, "Folder status updates complete");
    // Opens its transaction unconditionally, so it must not be called while another one is open on
    // the connection. All the resets are committed together.
    sqlite3x::sqlite3_transaction transaction(m_Connection);
    sqlite3x::sqlite3_command select(m_Connection, "select folder_id from folder_status where download_count>0");
    ExecuteResetCountersCommand(select);
    transaction.commit();
}

void CFolderStatusDb::ResetDownloadCounters(long time) {
    VLOG(4, "Folder status reset download counts for t < " << time);
    // Counts built by the climbs have a set time of 0 and match as well. For a time of 100, rows
    // set at 0 or 99 are reset, one set at 100 stays.
    sqlite3x::sqlite3_command select(m_Connection,
                                     "select folder_id from folder_status where download_count>0 and count_set_time<?");
    select.bind(1, static_cast<long long>(time));
    ExecuteResetCountersCommand(select);
}

// --- local and upload figures ---

namespace {

void SumPair(sqlite3x::sqlite3_connection& connection, const char* sql, long long id, long long& a, long long& b) {
    sqlite3x::sqlite3_command command(connection, sql);
    command.bind(1, id);
    sqlite3x::sqlite3_reader reader = command.executereader();
    // Cleared first, because sum() over no rows still returns one row, whose values are NULL.
    // Folders without subfolders thus give 0.
    a = b = 0;
    if (!reader.read()) return;
    if (reader.gettype(0) != SQLITE_NULL) a = reader.getint64(0);
    if (reader.gettype(1) != SQLITE_NULL) b = reader.getint64(1);
}

}  // namespace

void CFolderStatusDb::GetLocalSize(long long folderId, long long& count, long long& size) {
    // Uses TryLoad, so that a query adds no row; an unknown folder reports zeros.
    CFolderStatusPtr status = TryLoad(folderId);
    count = status ? status->m_LocalCount : 0;
    size = status ? status->m_LocalSize : 0;
}

void CFolderStatusDb::GetLocalSize(long long& count, long long& size) {
    // The rows under parent 0 are enough for the total, as each contains its subtree. Adding up
    // all rows would count deep folders several times.
    SumPair(m_Connection, "select sum(local_count), sum(local_size) from folder_status where parent_id=?", 0, count,
            size);
}

void CFolderStatusDb::GetSubFoldersUploadSize(long long folderId, long long& count, long long& size) {
    SumPair(m_Connection, "select sum(upload_count), sum(upload_size) from folder_status where parent_id=?", folderId,
            count, size);
}

void CFolderStatusDb::GetUploadSize(long long folderId, long long& count, long long& size, bool wholeSubtree) {
    CFolderStatusPtr status = TryLoad(folderId);
    count = size = 0;
    if (!status) return;
    count = status->m_UploadCount;
    size = status->m_UploadSize;
    // The row covers the subtree; taking off the direct subfolders leaves the folder's own files.
    // With 7 uploads of 500 bytes in the row and 5 of 420 in the subfolders, 2 of 80 remain.
    if (wholeSubtree) return;
    long long subCount = 0, subSize = 0;
    GetSubFoldersUploadSize(folderId, subCount, subSize);
    count -= subCount;
    size -= subSize;
}

void CFolderStatusDb::GetUploadSize(long long& count, long long& size) { GetSubFoldersUploadSize(0, count, size); }

void CFolderStatusDb::ComputeLocalFolderSize(long long folderId, SFolderFigures& f) {
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select sum(local_count), sum(local_size), sum(upload_count), sum(upload_size) "
                                      "from folder_status where parent_id=?");
    command.bind(1, folderId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return;
    // Must match the order of the four sums in the query. The values are added to what f holds,
    // which lets Compute put them on top of the figures of the files.
    long long* out[] = {&f.m_LocalCount, &f.m_LocalSize, &f.m_UploadCount, &f.m_UploadSize};
    for (int i = 0; i < 4; ++i) {
        if (reader.gettype(i) != SQLITE_NULL) *out[i] += reader.getint64(i);
    }
}

SFolderFigures CFolderStatusDb::Compute(long long folderId) {
    SFolderFigures f;
    // First the files directly in the folder, then the stored rows of its direct subfolders. The
    // result is therefore as good as those rows, which is why a full recalculation works from the
    // bottom up.
    m_Items->ComputeLocalFileSize(folderId, f.m_LocalCount, f.m_LocalSize, f.m_UploadCount, f.m_UploadSize);
    ComputeLocalFolderSize(folderId, f);
    return f;
}

// Marks just the figures that differ and tells whether there was one, so callers can skip the
// write and the climb.
bool CFolderStatusDb::Apply(CFolderStatus& s, const SFolderFigures& f) {
    bool changed = false;
    if (s.m_LocalCount != f.m_LocalCount) {
        s.Set(CFolderStatus::COL_LOCAL_COUNT, s.m_LocalCount, static_cast<long>(f.m_LocalCount));
        changed = true;
    }
    if (s.m_LocalSize != f.m_LocalSize) {
        s.Set(CFolderStatus::COL_LOCAL_SIZE, s.m_LocalSize, f.m_LocalSize);
        changed = true;
    }
    if (s.m_UploadCount != f.m_UploadCount) {
        s.Set(CFolderStatus::COL_UPLOAD_COUNT, s.m_UploadCount, static_cast<long>(f.m_UploadCount));
        changed = true;
    }
    if (s.m_UploadSize != f.m_UploadSize) {
        s.Set(CFolderStatus::COL_UPLOAD_SIZE, s.m_UploadSize, f.m_UploadSize);
        changed = true;
    }
    return changed;
}

// Compute is evaluated before the climb starts, so its errors reach the caller and are not
// swallowed by RunSizeClimb.
void CFolderStatusDb::RecalculateLocalSize(long long folderId) { UpdateLocalFolderSize(folderId, Compute(folderId)); }

void CFolderStatusDb::UpdateLocalFolderSize(long long folderId, const SFolderFigures& figures) {
    RunSizeClimb(m_Connection, "CFolderStatusDb::UpdateLocalFolderSize",
                 [&] { UpdateLocalFolderSizeClimb(folderId, figures); });
}

void CFolderStatusDb::UpdateLocalFolderSizeClimb(long long folderId, const SFolderFigures& figures) {
    {
        CFolderStatusPtr status = Load(folderId);
        // Copied before Apply overwrites the record, as the parents need the difference between
        // old and new.
        const SFolderFigures old{status->m_LocalCount, status->m_LocalSize, status->m_UploadCount,
                                 status->m_UploadSize};
        if (!Apply(*status, figures)) return;
        if (!status->IsValid()) {
            VLOG(2, "UpdateLocalFolderSize - invalid state - recalculate: " << status->Dump());
            // The invalid record is dropped unwritten; the recalculation loads the row anew.
            RecalculateLocalSizeTree(folderId);
            return;
        }
        Update(status.Get());
        if (status->m_ParentId != 0) {
            // Going from {3, 300, 1, 100} to {5, 450, 0, 0} passes {2, 150, -1, -100} up, so a
            // parent at {10, 1000, 1, 100} ends at {12, 1150, 0, 0}. The nested climb finds a
            // transaction open and starts none.
            UpdateLocalFolderSizeDiff(status->m_ParentId,
                                      {figures.m_LocalCount - old.m_LocalCount, figures.m_LocalSize - old.m_LocalSize,
                                       figures.m_UploadCount - old.m_UploadCount,
                                       figures.m_UploadSize - old.m_UploadSize});
        }
    }
}

void CFolderStatusDb::UpdateLocalFolderSizeDiff(long long folderId, const SFolderFigures& diff) {
    RunSizeClimb(m_Connection, "CFolderStatusDb::UpdateLocalFolderSizeDiff",
                 [&] { UpdateLocalFolderSizeDiffClimb(folderId, diff); });
}

void CFolderStatusDb::UpdateLocalFolderSizeDiffClimb(long long folderId, const SFolderFigures& diff) {
    {
        CWalkGuard guard;
        while (folderId != 0) {
            guard.Enter(folderId);
            CFolderStatusPtr s = Load(folderId);
            // Figures with a difference of 0 are not marked, which keeps them out of the update
            // statement.
            if (diff.m_LocalCount)
                s->Set(CFolderStatus::COL_LOCAL_COUNT, s->m_LocalCount, static_cast<long>(s->m_LocalCount + diff.m_LocalCount));
            if (diff.m_LocalSize) s->Set(CFolderStatus::COL_LOCAL_SIZE, s->m_LocalSize, s->m_LocalSize + diff.m_LocalSize);
            if (diff.m_UploadCount)
                s->Set(CFolderStatus::COL_UPLOAD_COUNT, s->m_UploadCount,
                       static_cast<long>(s->m_UploadCount + diff.m_UploadCount));
            if (diff.m_UploadSize)
                s->Set(CFolderStatus::COL_UPLOAD_SIZE, s->m_UploadSize, s->m_UploadSize + diff.m_UploadSize);
            // Checked before the write, so a negative figure from this step is not stored; the
            // subtree is computed afresh instead.
            if (!s->IsValid()) {
                VLOG(2, "UpdateLocalFolderSizeDiff - invalid state - recalculate: " << s->Dump());
                RecalculateLocalSizeTree(folderId);
                return;
            }
            Update(s.Get());
            folderId = s->m_ParentId;
        }
    }
}

// Brings a record up to date just before its caller writes it: the figures are set on status but
// not stored here, while the parents get the difference at once.
void CFolderStatusDb::RecalculateLocalSizePreUpdate(CFolderStatus* status) {
    const SFolderFigures f = Compute(status->m_FolderId);
    VLOG(4, "Calculated local size pre-update: ID=" << status->m_FolderId << " local-count=" << f.m_LocalCount
                                                    << " local-size=" << f.m_LocalSize << " upload-count="
                                                    << f.m_UploadCount << " upload-size=" << f.m_UploadSize);
    const SFolderFigures old{status->m_LocalCount, status->m_LocalSize, status->m_UploadCount, status->m_UploadSize};
    // Equal figures leave the record unmarked and spare the climb.
    if (old == f) return;
    status->Set(CFolderStatus::COL_LOCAL_COUNT, status->m_LocalCount, static_cast<long>(f.m_LocalCount));
    status->Set(CFolderStatus::COL_LOCAL_SIZE, status->m_LocalSize, f.m_LocalSize);
    status->Set(CFolderStatus::COL_UPLOAD_COUNT, status->m_UploadCount, static_cast<long>(f.m_UploadCount));
    status->Set(CFolderStatus::COL_UPLOAD_SIZE, status->m_UploadSize, f.m_UploadSize);
    if (status->m_ParentId != 0) {
        UpdateLocalFolderSizeDiff(status->m_ParentId,
                                  {f.m_LocalCount - old.m_LocalCount, f.m_LocalSize - old.m_LocalSize,
                                   f.m_UploadCount - old.m_UploadCount, f.m_UploadSize - old.m_UploadSize});
    }
}

void CFolderStatusDb::RecalculateLocalSizeTree(long long folderId) {
    // Bottom-up over the subtree with an explicit stack: deep trees must not exhaust the stack.
    struct SFrame {
        long long m_Id;
        std::vector<long long> m_Children;
        size_t m_Next = 0;
    };
    // Lists the direct subfolders of a folder, leaving out items that are obsolete or new
    // placeholders. When the query fails, the folder is treated as having just the children read
    // so far and the walk goes on.
    auto children = [&](long long id) {
        std::vector<long long> ids;
        try {
            sqlite3x::sqlite3_command command(
                m_Connection, "select id from sync_items where parent_id=? and item_type=? and status not in (?,?)");
            command.bind(1, id);
            command.bind(2, static_cast<int>(ITEM_TYPE_FOLDER));
            command.bind(3, static_cast<int>(AgentObsolete));
            command.bind(4, static_cast<int>(NewPlaceholder));
            sqlite3x::sqlite3_reader reader = command.executereader();
            while (reader.read()) ids.push_back(reader.getint64(0));
        } catch (const sqlite3x::database_error&) {
            LogSwallowedException("CFolderStatusDb::RecalculateLocalSizeTree (children)");
        }
        return ids;
    };
    CWalkGuard guard;
    // The starting folder is entered too, so a link from below back to it is noticed.
    guard.Enter(folderId);
    std::vector<SFrame> stack;
    stack.push_back({folderId, children(folderId)});
    // A folder is computed after all its children: for A with B and C, and D inside B, the order
    // is D, B, C, A.
    while (!stack.empty()) {
        SFrame& top = stack.back();
        if (top.m_Next < top.m_Children.size()) {
            // The id is copied and m_Next advanced before the push, which may move the frames and
            // leave `top` dangling. Nothing may use `top` after the push.
            const long long child = top.m_Children[top.m_Next++];
            // Stands outside the try block below, so a cycle ends the whole walk and reaches the
            // caller.
            guard.Enter(child);
            stack.push_back({child, children(child)});
            continue;
        }
        // Copied because pop_back destroys the frame that `top` refers to.
        const long long id = top.m_Id;
        stack.pop_back();
        // Parent 0 has no row of its own; starting from it recomputes all the folders beneath.
        if (id == 0) continue;
        // A folder that fails keeps its stored figures and the walk goes on with the others.
        try {
            const SFolderFigures f = Compute(id);
            CFolderStatusPtr status = Load(id);
            if (Apply(*status, f)) Update(status.Get());
        } catch (...) {
            LogSwallowedException("CFolderStatusDb::RecalculateLocalSizeTree");
        }
    }
}

}  // namespace velko::sync
