#pragma once
// The hold-back of deletes of vanished items. When local files or folders vanish, their deletes
// on the service wait until 5 s after the latest vanish or folder scan in a regular sync root, so
// that a burst of vanishes (a folder moved away piece by piece, an application replacing its
// files) settles before anything is deleted on the service. One hold-back time serves every
// item: each new event in a regular root moves it to 5 s from that moment. Events in virtual
// roots, and items no project holds, never move it, though their deletes still wait for it.
//
// Time: the monotonic clock (the injectable one); the hold-back time is never stored or sent.
// Engine thread only; nothing is locked. The host must outlive the object.
#include <cstdint>

namespace velko::sync {

class CSyncItem;
class CSyncRoot;
class IChangesHost;

class CObsoleteItems {
public:
    // Deletes wait this long after the latest vanish or scan.
    static constexpr double kHoldBack = 5.0;
    // A delete goes out this long after the hold-back time has passed.
    static constexpr double kAfterHoldBack = 0.1;

    explicit CObsoleteItems(IChangesHost& host) : m_Host(host) {}
    CObsoleteItems(const CObsoleteItems&) = delete;
    CObsoleteItems& operator=(const CObsoleteItems&) = delete;

    // Nothing is held when the engine starts.
    void OnNotifyEngineStarted() { m_HoldBackUntil = 0; }

    // An item found vanished (or loaded vanished when the scheduler starts).
    void Add(CSyncItem* item) { RequestUpdateCounts(item); }
    // A scan of the item's folder ran.
    void PostponeProject(CSyncItem* item) { RequestUpdateCounts(item); }
    // A vanish or scan in the root (null: nothing happens).
    void PostponeRoot(CSyncRoot* root);
    // Moves the hold-back time when a project in a regular root holds the item.
    void RequestUpdateCounts(CSyncItem* item);

    // Seconds the item's delete waits: 0 when nothing is held (or holding back is switched off),
    // else the time left plus a tenth of a second.
    double ComputeItemDelay(const CSyncItem* item);

    // The monotonic time deletes wait for; 0 when nothing is held.
    double HoldBackUntil() const { return m_HoldBackUntil; }

private:
    void HoldBack();

    IChangesHost& m_Host;
    double m_HoldBackUntil = 0;
};

}  // namespace velko::sync
