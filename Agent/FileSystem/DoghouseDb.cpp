/*
 * Keeps rules that limit files by folder, both in the doghouses table and as a sorted list in
 * m_Rules, and tops up the files' allowance counters on a timer. Received rules are compared with
 * the list; a difference clears the old bindings, rewrites the table and reloads the list from it.
 * TimerTick counts its calls and passes each full round to TickRules, which writes the counters
 * through the mirror. Where both locks are needed, the database mutex is taken before m_RulesLock.
 * Methods holding m_RulesLock call others that take it again, so it must be re-entrant.
 */
#include "Agent/FileSystem/DoghouseDb.h"

#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <list>

#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

namespace {

const char kDoghouseDbSource[] = "Agent/FileSystem/DoghouseDb";
const char kDelete[] = "delete from doghouses";
const char kInsert[] = "insert into doghouses values(?,?,?,?,?,?)";
const char kSelect[] = "select id, path, maxAllowance, allowanceInc, cycleTime, allAllowedTime from doghouses";
// Calls of TimerTick per round of TickRules; a round lasts a minute only if the timer calls once a
// second.
constexpr int kTicksPerMinute = 60;

// "%lld" of the text: leading blanks, a sign and digits; nothing readable gives 0, and values
// beyond the range stop at its ends.
long long ParseLongLong(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    if (it == values.end()) return 0;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    // Text after the digits is ignored: "15min" gives 15.
    return end == text ? 0 : value;
}

// Parsed wide and then clamped, so that a large number is not cut to unrelated low bits:
// "3000000000" gives 2147483647.
int ParseInt(const std::map<std::string, std::string>& values, const char* key) {
    long long value = ParseLongLong(values, key);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

// Built at the first call and kept, so a later change of `path` would not reach it. There is no
// lock here; EvaluteDogHouseIdForPath calls it with m_RulesLock held.
const config::CWildcard& Doghouse::Matcher() {
    // FNM_PATHNAME | FNM_LEADING_DIR | FNM_CASEFOLD, bounded like every pattern from the service.
    if (!m_Matcher) m_Matcher = std::make_shared<config::CWildcard>(path, true, true);
    return *m_Matcher;
}

// Some keys differ from the fields they fill, such as "allowanceIncrease" for allowanceInc. A
// missing number becomes 0, and a missing path leaves the field at its default.
DoghousePtr DoghouseFromMap(const std::map<std::string, std::string>& values) {
    DoghousePtr rule(new Doghouse);
    rule->id = ParseLongLong(values, "ID");
    rule->maxAllowance = ParseInt(values, "maxAllowance");
    rule->allowanceInc = ParseInt(values, "allowanceIncrease");
    rule->cycleTime = ParseLongLong(values, "cyclePeriod");
    rule->allAllowedTime = ParseLongLong(values, "allSendPeriod");
    auto path = values.find("path");
    if (path != values.end()) rule->path = path->second;
    return rule;
}

CDoghouseDb::CDoghouseDb(CShareDb& shareDb) : m_ShareDb(shareDb) {}

CDoghouseDb::~CDoghouseDb() {
    m_Enabled = false;
}

// Without a configuration the rules already in the table are used, which CacheDoghouses loads. The
// counters are reset after that, from the maxAllowance values the table then holds.
void CDoghouseDb::Init(CConfiguration* configuration) {
    m_TickCount = 0;
    if (configuration) NotifyDoghouseRulesReceived(configuration->ReadDoghouseRules());
    CacheDoghouses();
    ResetAllAllowanceCounters();
    m_Enabled = true;
}

void CDoghouseDb::Halt() { m_Enabled = false; }

void CDoghouseDb::NotifyDoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& rules) {
    std::vector<DoghousePtr> list;
    list.reserve(rules.size());
    for (const auto& values : rules) list.push_back(DoghouseFromMap(values));
    ResolveDoghousesUpdated(list);
}

// An unchanged list leaves the table, the bindings and the running counters alone. Any difference
// replaces all rules, because bindings made under the old patterns may no longer fit.
void CDoghouseDb::ResolveDoghousesUpdated(const std::vector<DoghousePtr>& rules) {
    CMutexLock database(m_ShareDb.Mutex());
    CMutexLock lock(m_RulesLock);
    VLOG(3, "Doghouse: Doghouse rules received");
    m_Enabled = false;
    bool changed = false;
    if (rules.empty()) {
        changed = !m_Rules.empty();
    } else {
        for (const DoghousePtr& rule : rules) {
            DoghousePtr copy = rule;
            if (!DoghouseForId(rule->id) || DogHouseUpdated(copy)) {
                changed = true;
                break;
            }
        }
        // The loop finds new and altered rules but not removed ones. With rules 1 and 2 stored and
        // only 1 received, it sees no change, and the shorter length reveals the removal.
        if (!changed && rules.size() < m_Rules.size()) changed = true;
    }
    if (changed) {
        VLOG(3, "Doghouse: Resolved new doghouse rules: rules changed");
        UnbindAllFoldersFromDoghouses();
        UnbindAllFilesFromDoghouses();
        DeleteAllDoghouseRules();
        for (const DoghousePtr& rule : rules) {
            DoghousePtr copy = rule;
            InsertDoghouseRule(copy);
        }
        // InsertDoghouseRule writes only to the table, so the list emptied by
        // DeleteAllDoghouseRules has to be read back.
        CacheDoghouses();
    } else {
        VLOG(3, "Doghouse: Resolved new doghouse rules: rules unchanged");
    }
    m_Enabled = true;
}

void CDoghouseDb::CacheDoghouses() {
    CMutexLock lock(m_RulesLock);
    // Filled on the side and swapped in at the end, so a query that throws leaves the present
    // rules in place. The rule objects are new, so their cycle counters and allAllowed state start
    // afresh.
    std::vector<DoghousePtr> rules;
    {
        sqlite3x::sqlite3_command command(m_ShareDb.Connection(), kSelect);
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) rules.push_back(DbReadDoghouse(reader));
    }
    // Longest pattern first, because EvaluteDogHouseIdForPath takes the first match; equal lengths
    // keep the order the table gave.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const DoghousePtr& a, const DoghousePtr& b) { return a->path.size() > b->path.size(); });
    m_Rules.swap(rules);
}

// Returns false and keeps the stored row when the id already exists, so the first of two rules
// with one id wins. The insert names no columns, so the bind order must follow the table's column
// order.
bool CDoghouseDb::InsertDoghouseRule(DoghousePtr& rule) {
    sqlite3x::sqlite3_connection& connection = m_ShareDb.Connection();
    {
        sqlite3x::sqlite3_command exists(connection, "select count(*) from doghouses where id=?");
        exists.bind(1, rule->id);
        if (exists.executeint() != 0) return false;
    }
    sqlite3x::sqlite3_command command(connection, kInsert);
    command.bind(1, rule->id);
    command.bind(2, rule->path);
    command.bind(3, rule->maxAllowance);
    command.bind(4, rule->allowanceInc);
    command.bind(5, rule->cycleTime);
    command.bind(6, rule->allAllowedTime);
    command.executenonquery();
    return true;
}

void CDoghouseDb::DeleteAllDoghouseRules() {
    m_ShareDb.Connection().executenonquery(kDelete);
    CMutexLock lock(m_RulesLock);
    m_Rules.clear();
}

DoghousePtr CDoghouseDb::DoghouseForId(long long id) {
    CMutexLock lock(m_RulesLock);
    for (const DoghousePtr& rule : m_Rules)
        if (rule->id == id) return rule;
    return nullptr;
}

bool CDoghouseDb::DogHouseUpdated(DoghousePtr& rule) {
    DoghousePtr stored = DoghouseForId(rule->id);
    if (!stored) return true;
    return stored->path != rule->path || stored->maxAllowance != rule->maxAllowance ||
           stored->allowanceInc != rule->allowanceInc || stored->cycleTime != rule->cycleTime;
}

DoghousePtr CDoghouseDb::DbReadDoghouse(sqlite3x::sqlite3_reader& reader) {
    DoghousePtr rule(new Doghouse);
    // Column numbers start at 0 and follow the order in kSelect, unlike the bind positions, which
    // start at 1.
    rule->id = reader.getint64(0);
    rule->path = reader.getstring(1);
    rule->maxAllowance = reader.getint(2);
    rule->allowanceInc = reader.getint(3);
    rule->cycleTime = reader.getint64(4);
    rule->allAllowedTime = reader.getint64(5);
    return rule;
}

void CDoghouseDb::UnbindAllFoldersFromDoghouses() {
    VLOG(3, "Doghouse: Unbind All Folders from doghouses");
    m_ShareDb.Connection().executenonquery("update folders set doghouseId=-1");
    // The statement above changes rows behind the mirror's back; folders still cached would go on
    // showing their old doghouseId.
    m_ShareDb.ServerDb().ClearFolderCache();
}

// Sets each file's counter to -1, "not governed", and drops cached files for the same reason as
// with the folders.
void CDoghouseDb::UnbindAllFilesFromDoghouses() {
    VLOG(3, "Doghouse: Unbind All Files from doghouses");
    m_ShareDb.Connection().executenonquery("update files set allowanceCounter=-1");
    m_ShareDb.ServerDb().ClearFileCache();
}

// Returns -1 when there are no rules at all, 0 when there are rules but none matches, and
// otherwise the id of the first match. With patterns "/home/u/" and "/home/u/tmp/", the folder
// "/home/u/tmp" gets the second, which is longer and so is tried first.
long long CDoghouseDb::EvaluteDogHouseIdForPath(const std::string& path) {
    CMutexLock lock(m_RulesLock);
    if (m_Rules.empty()) return -1;
    std::string folder = path;
    // Patterns may end in a slash, so "/home/u" is matched as "/home/u/"; the root already has its
    // slash.
    if (folder.size() >= 2 && folder.back() != '/') folder += '/';
    for (const DoghousePtr& rule : m_Rules)
        if (rule->Matcher().Matches(folder)) return rule->id;
    return 0;
}

// An id that no rule carries gives -1, the value that marks a file as not governed.
int CDoghouseDb::GetMaxAllowanceForDoghouseId(long long id) {
    DoghousePtr rule = DoghouseForId(id);
    return rule ? rule->maxAllowance : -1;
}

bool CDoghouseDb::IsDoghouseInAllAllowed(long long id) {
    DoghousePtr rule = DoghouseForId(id);
    return rule && rule->allAllowed;
}

// Works on the rows directly. A counter that is NULL fails the comparison with -1, so it stays
// NULL just as -1 stays -1.
void CDoghouseDb::ResetAllAllowanceCounters() {
    // A governed file whose folder no longer names a rule goes back to "not governed" (-1), not
    // to NULL: a NULL counter would hold its changes back until the rules change.
    m_ShareDb.Connection().executenonquery(
        "update files set allowanceCounter = coalesce((select doghouses.maxAllowance from doghouses where "
        "doghouses.id = (select doghouseId from folders where folders.id = files.parentid)), -1) "
        "where files.allowanceCounter > -1");
    VLOG(4, "Doghouse: All allowances reset to maxAllowance");
}

// Clearing the flag also lets TickRules count towards the rule's next all-allowed period again,
// since it does not count while the flag is set.
void CDoghouseDb::ResetAllowedState() {
    CMutexLock lock(m_RulesLock);
    for (const DoghousePtr& rule : m_Rules) {
        rule->allAllowed = false;
        VLOG(3, "Doghouse: Allowed state reset for doghouse ID: " << rule->id);
    }
}

// The list is a copy, but its pointers lead to the same rule objects the timer changes.
std::vector<DoghousePtr> CDoghouseDb::Rules() {
    CMutexLock lock(m_RulesLock);
    return m_Rules;
}

void CDoghouseDb::TimerTick() {
    if (!m_Enabled) return;
    CMutexLock database(m_ShareDb.Mutex());
    {
        CMutexLock lock(m_RulesLock);
        if (m_Rules.empty()) return;
    }
    // 59 calls only count up from 0; the 60th resets the count and runs the round. Calls made
    // while there are no rules are not counted.
    if (m_TickCount < kTicksPerMinute - 1) {
        ++m_TickCount;
        return;
    }
    m_TickCount = 0;
    try {
        TickRules();
    } catch (const DbError& e) {
        VLOG(1, "DbError: " << kDoghouseDbSource << "(" << __LINE__ << "): " << e.what());
        m_ShareDb.SetDbError(e);
        if (m_StopWorker) m_StopWorker();
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "database_error: " << kDoghouseDbSource << "(" << __LINE__ << "): " << e.what());
        m_ShareDb.SetDbError(e);
        // A full disk is waited out; the next minute's tick tries again.
        if (m_StopWorker && !m_ShareDb.IsDiskFull(e)) m_StopWorker();
    } catch (const UpdateLogicException& e) {
        VLOG(1, "UpdateDbException: " << kDoghouseDbSource << "(" << __LINE__ << "): " << e.what());
        m_ShareDb.SetDbError(e);
        if (m_StopWorker) m_StopWorker();
    } catch (...) {
        VLOG(1, "unknown exception: " << kDoghouseDbSource << "(" << __LINE__ << "): " << CaughtException());
        if (m_StopWorker) m_StopWorker();
    }
}

void CDoghouseDb::TickRules() {
    CMutexLock lock(m_RulesLock);
    // All rules advance before any database work, so a write that throws for one rule does not
    // cost the others their count for this round.
    for (const DoghousePtr& rule : m_Rules) {
        ++rule->cycleCounter;
        if (!rule->allAllowed) ++rule->allAllowedCounter;
    }
    CServerDb& mirror = m_ShareDb.ServerDb();
    for (const DoghousePtr& rule : m_Rules) {
        if (rule->allAllowedCounter >= rule->allAllowedTime) {
            VLOG(3, "Doghouse: All allowed period end for doghouse ID: " << rule->id);
            rule->allAllowedCounter = 0;
            rule->allAllowed = true;
        }
        // A cycleTime of 0 or 1 tops up at every round, because the counter has already been
        // raised to at least 1.
        if (rule->cycleCounter >= rule->cycleTime) {
            rule->cycleCounter = 0;
            VLOG(3, "Doghouse: Cycle period end for doghouse ID: " << rule->id);
            std::list<long long> folders, files;
            mirror.GetFolderIdsForDoghouse(rule->id, folders);
            for (long long folderId : folders) {
                mirror.GetFileIds(folderId, files);
                for (long long fileId : files) {
                    CNodeFilePtr file = mirror.GetFileById(fileId);
                    // Files already at the maximum are skipped, which saves a write for each of
                    // them.
                    if (!file || file->allowanceCounter >= rule->maxAllowance) continue;
                    // With a maximum of 10 and an increase of 4, a counter of 3 becomes 7 and one
                    // of 8 stops at 10. A file at -1 was not governed before and starts with the
                    // full 10.
                    file->allowanceCounter =
                        file->allowanceCounter == -1
                            ? rule->maxAllowance
                            : std::min<long long>(rule->maxAllowance, file->allowanceCounter + rule->allowanceInc);
                    mirror.DbWrite(file);
                }
            }
        }
    }
}

}  // namespace velko
