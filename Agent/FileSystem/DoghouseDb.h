#pragma once
// Doghouse (backup-delay) rules: the service grants the files of matching folders a number of
// sends per cycle. A file that used up its allowance is held out of update documents until its
// rule's cycle ends or its all-send period has passed.
//
// The rules are stored in the table doghouses and kept in memory, longest pattern first. Folders
// of the mirror are bound to a rule by path (doghouseId: -1 not evaluated, 0 none, else the id);
// files keep their sends left (allowanceCounter: -1 not governed). Patterns come from the
// service, so they are matched as path wildcards ("*" and "?" stop at "/", a pattern also covers
// the folders below, case ignored) under the wildcard matcher's work limits.
//
// Threads: everything runs on the share-info worker, which owns the database: the rules the
// service sends reach it through the worker's call queue (the file-system module receives them
// for the settings object), and Init reads the rules saved meanwhile. Every operation runs under
// the share database's mutex (rule replacement and the timer take it themselves); the rule list
// has its own recursive lock, always taken after it.
// Failures: database errors of the replacement, the unbinding, the reset and the lookups pass to
// the caller; TimerTick handles its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/Configuration.h"
#include "common/config/Wildcard.h"
#include "common/data/Sqlite3x.h"

namespace velko {

class CShareDb;

class Doghouse : public CReferenceCounted {
public:
    long long id = 0;
    std::string path;
    int maxAllowance = 0;
    int allowanceInc = 0;
    long long cycleTime = 0;       // minutes
    long long allAllowedTime = 0;  // minutes
    long long cycleCounter = 0;
    long long allAllowedCounter = 0;
    bool allAllowed = false;

    // The compiled pattern (made on first use).
    const config::CWildcard& Matcher();

private:
    std::shared_ptr<config::CWildcard> m_Matcher;
};

using DoghousePtr = CSmartPtr<Doghouse*>;

class CDoghouseDb final {
public:
    explicit CDoghouseDb(CShareDb& shareDb);
    ~CDoghouseDb();

    // Applies the rules saved by the settings object (may be null), loads the list, resets the
    // allowances and enables the timer work.
    void Init(CConfiguration* configuration);
    void Halt();

    void NotifyDoghouseRulesReceived(const std::vector<std::map<std::string, std::string>>& rules);
    void ResolveDoghousesUpdated(const std::vector<DoghousePtr>& rules);
    void CacheDoghouses();
    bool InsertDoghouseRule(DoghousePtr& rule);
    void DeleteAllDoghouseRules();
    DoghousePtr DoghouseForId(long long id);
    bool DogHouseUpdated(DoghousePtr& rule);
    static DoghousePtr DbReadDoghouse(sqlite3x::sqlite3_reader& reader);
    void UnbindAllFoldersFromDoghouses();
    void UnbindAllFilesFromDoghouses();

    // The rule id for a folder: -1 without rules, 0 when none matches.
    long long EvaluteDogHouseIdForPath(const std::string& path);
    // -1 when there is no such rule.
    int GetMaxAllowanceForDoghouseId(long long id);
    bool IsDoghouseInAllAllowed(long long id);
    void ResetAllAllowanceCounters();
    void ResetAllowedState();
    // Once a second; acts on every 60th call.
    void TimerTick();

    // What the share-info worker does when a tick fails: stop its loop. Set by the worker.
    void SetStopWorker(std::function<void()> stop) { m_StopWorker = std::move(stop); }
    bool Enabled() const { return m_Enabled; }
    std::vector<DoghousePtr> Rules();

private:
    void TickRules();

    std::vector<DoghousePtr> m_Rules;  // guarded by m_RulesLock; longest path first
    CMutex m_RulesLock;
    CShareDb& m_ShareDb;
    std::atomic<bool> m_Enabled{false};
    int m_TickCount = 0;
    std::function<void()> m_StopWorker;
};

// A rule map from the settings object as a record (missing or unreadable numbers give 0).
DoghousePtr DoghouseFromMap(const std::map<std::string, std::string>& values);

}  // namespace velko
