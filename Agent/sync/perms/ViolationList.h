#pragma once
// The local changes the user's rights do not allow, each with the fixes offered for it. The agent
// builds a list, the desktop program shows it, the user picks a fix per violation and the list
// comes back to the agent, always in the colon text form (Agent/sync/encoding):
//
//   total: limit: N: then per violation
//   id: path fileId perms: reason: actionCount: action:... param selected:
//
// (strings are "<bytes>:<bytes>"). Both programs read and write this text, so its bytes never
// change. Reading trusts nothing: any program on the session bus may send one.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/base/RefCounted.h"

namespace velko {
class CTextDecoder;
}

namespace velko::sync::perms {

enum EActionType : int32_t {
    ACTION_NONE = 0,
    ACTION_DELETE = 1,
    ACTION_RENAME = 2,
    ACTION_MOVE = 3,
    ACTION_CREATE = 4,
    ACTION_DELETE_DOWNLOAD = 5,
    ACTION_MOVE_DOWNLOAD = 6,
};
// "<UNKNOWN>" for a value outside the table (a list that came back may hold anything).
const char* EnumString(EActionType value);

class CViolation : public CReferenceCounted {
public:
    CViolation() = default;
    CViolation(int64_t id, std::string path, std::string fileId, EItemPermissions perms, EPermissionsDenied reason)
        : m_Id(id), m_Path(std::move(path)), m_FileId(std::move(fileId)), m_Perms(perms), m_Reason(reason) {}

    // Appends a fix; the first one offered is also the one selected.
    void AddAction(EActionType action) {
        if (m_Actions.empty()) m_Selected = action;
        m_Actions.push_back(action);
    }

    // Brings this violation up to date with a fresher report of the same item: path, file id,
    // permission level and reason are copied; the fixes offered, the parameter and the selected
    // fix are taken only when the fixes offered differ, so the user's choice survives a refresh
    // that offers the same fixes. True when anything was copied.
    bool Update(const CViolation& other);

    int64_t m_Id = 0;
    std::string m_Path;
    // The service's file id; empty when the item has none.
    std::string m_FileId;
    EItemPermissions m_Perms = PERM_NONE;
    EPermissionsDenied m_Reason = NO_PERMISSIONS_DENIED;
    std::vector<EActionType> m_Actions;
    // A rename's name to go back to, a move's destination folder (empty: the request's default).
    std::string m_Param;
    EActionType m_Selected = ACTION_NONE;
};
using CViolationPtr = CSmartPtr<CViolation*>;
// Reads one violation into a new object (the list's reading finds it by argument-dependent
// look-up). Throws CTextDecodingException.
CTextDecoder& operator>>(CTextDecoder& d, CViolationPtr& violation);

class CViolationList : public CReferenceCounted {
public:
    // limit 0: no limit.
    explicit CViolationList(unsigned long limit = 0) : m_Limit(limit) {}

    // Counts every violation, keeps it only below the limit.
    void Add(CViolationPtr violation);
    // Forgets the violations and the total; the limit stays.
    void Clear();

    unsigned long Limit() const { return m_Limit; }
    unsigned long Total() const { return m_Total; }
    const std::vector<CViolationPtr>& Violations() const { return m_Violations; }
    bool IsEmpty() const { return m_Violations.empty(); }

    // Merges a freshly read list into this one (the desktop program's copy): the result holds the
    // fresh list's violations in its order, each one the existing violation of that item id
    // brought up to date (Update) when there is one, else the fresh one; violations the fresh list
    // lacks are dropped; limit and total are the fresh list's. True when a violation was added,
    // dropped, changed or moved.
    bool Refresh(const CViolationList& fresh);

    // What an item's status report means for the list (the agent's "sync_item": item id, status,
    // operation). The statuses InSync, AgentDirty, ServerDirty, PendingDelete and PendingUpdate
    // resolve a listed item's violation: it is removed, the total counted down, and the answer is
    // kViolationRemoved; any other status of a listed item asks for the list again
    // (kFetchViolations). For an unlisted item only a rename (operation 2) reported as pending
    // delete (status 6) asks for the list; anything else is kNothingToDo.
    enum ENotificationResult : int { kNothingToDo = 0, kViolationRemoved = 1, kFetchViolations = 2 };
    int ProcessNotification(int64_t itemId, int32_t status, int32_t operation);

    void Serialize(std::ostream& stream) const;
    // Replaces total, limit and violations with the text's. Throws CTextDecodingException on a
    // text that does not decode; the list then holds total, limit and the violations read before
    // the failing one (no empty position). A count the text cannot hold fails before any
    // violation is read.
    void Unserialize(std::istream& stream);

    // The log's text, cut to maxLength followed by "...".
    std::string Dump(size_t maxLength) const;

private:
    unsigned long m_Limit = 0;
    unsigned long m_Total = 0;
    std::vector<CViolationPtr> m_Violations;
};
using CViolationListPtr = CSmartPtr<CViolationList*>;

}  // namespace velko::sync::perms
