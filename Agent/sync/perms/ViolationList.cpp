/*
 * Holds violations in memory, merges a fresher list into them and moves them to and from the colon
 * text. Serialize writes total, limit and count, then the violations through operator<<;
 * Unserialize reads them back in that order through operator>>. Refresh matches violations by id
 * and leaves the field work to CViolation::Update, while ProcessNotification takes single ones
 * out. The total also counts violations the limit kept out, so it may exceed the number held.
 */
#include "Agent/sync/perms/ViolationList.h"

#include "Agent/sync/encoding/TextEncoding.h"

namespace velko::sync::perms {

// No default case, so compilers can warn when an enumerator is missing here.
const char* EnumString(EActionType value) {
    switch (value) {
        case ACTION_NONE: return "ACTION_NONE";
        case ACTION_DELETE: return "ACTION_DELETE";
        case ACTION_RENAME: return "ACTION_RENAME";
        case ACTION_MOVE: return "ACTION_MOVE";
        case ACTION_CREATE: return "ACTION_CREATE";
        case ACTION_DELETE_DOWNLOAD: return "ACTION_DELETE_DOWNLOAD";
        case ACTION_MOVE_DOWNLOAD: return "ACTION_MOVE_DOWNLOAD";
    }
    return "<UNKNOWN>";
}

namespace {

// The field order is the text form and must match operator>> below.
CTextEncoder& operator<<(CTextEncoder& e, const CViolation& v) {
    return e << static_cast<long long>(v.m_Id) << v.m_Path << v.m_FileId << v.m_Perms << v.m_Reason << v.m_Actions
             << v.m_Param << v.m_Selected;
}

}  // namespace

// A new object per violation, stored only once it is whole: the violations read before a failing
// one stay in the list and no slot is left empty.
CTextDecoder& operator>>(CTextDecoder& d, CViolationPtr& violation) {
    CViolationPtr v(new CViolation);
    // int64_t is plain long on some platforms, which a long long reference cannot bind to, so the
    // id is read through a local.
    long long id = 0;
    d >> id >> v->m_Path >> v->m_FileId >> v->m_Perms >> v->m_Reason >> v->m_Actions >> v->m_Param >> v->m_Selected;
    v->m_Id = id;
    violation = v;
    return d;
}

bool CViolation::Update(const CViolation& other) {
    bool changed = false;
    auto copy = [&changed](auto& to, const auto& from) {
        if (to != from) {
            to = from;
            changed = true;
        }
    };
    copy(m_Path, other.m_Path);
    copy(m_FileId, other.m_FileId);
    copy(m_Perms, other.m_Perms);
    copy(m_Reason, other.m_Reason);
    // Fixes, parameter and selection travel together. With {MOVE, DELETE} held and DELETE picked,
    // a fresh {MOVE, DELETE} with MOVE selected changes nothing here; a fresh {DELETE, MOVE}
    // replaces all three, since vectors compare in order.
    if (m_Actions != other.m_Actions) {
        m_Actions = other.m_Actions;
        m_Param = other.m_Param;
        m_Selected = other.m_Selected;
        changed = true;
    }
    return changed;
}

bool CViolationList::Refresh(const CViolationList& fresh) {
    bool changed = false;
    std::vector<CViolationPtr> merged;
    merged.reserve(fresh.m_Violations.size());
    std::vector<bool> used(m_Violations.size(), false);
    for (const CViolationPtr& next : fresh.m_Violations) {
        size_t found = m_Violations.size();
        for (size_t i = 0; i < m_Violations.size(); ++i) {
            // An item listed twice in the fresh list gets the existing object once.
            if (!used[i] && m_Violations[i]->m_Id == next->m_Id) {
                found = i;
                break;
            }
        }
        if (found == m_Violations.size()) {
            // The object is now shared with the fresh list, not copied.
            merged.push_back(next);
            changed = true;
            continue;
        }
        used[found] = true;
        if (m_Violations[found]->Update(*next)) changed = true;
        // A changed order changes the rows just as much.
        if (found != merged.size()) changed = true;
        // Appended only after the comparison above, which reads merged.size() as the new index:
        // with [A, B] held and [B, A] fresh, B is found at 1 but goes to 0.
        merged.push_back(m_Violations[found]);
    }
    // Catches drops at the end: [A, B] refreshed with an equal [A] passes the loop without a
    // change, but 1 differs from 2.
    if (merged.size() != m_Violations.size()) changed = true;
    m_Violations = std::move(merged);
    // A new limit or total alone does not make the result true.
    m_Limit = fresh.m_Limit;
    m_Total = fresh.m_Total;
    return changed;
}

int CViolationList::ProcessNotification(int64_t itemId, int32_t status, int32_t operation) {
    // The item statuses of the agent's sync items and the client-side rename operation.
    enum : int32_t { kInSync = 0, kAgentDirty = 1, kServerDirty = 2, kPendingDelete = 6, kPendingUpdate = 7 };
    constexpr int32_t kClientFileRename = 2;
    for (auto it = m_Violations.begin(); it != m_Violations.end(); ++it) {
        if ((*it)->m_Id != itemId) continue;
        switch (status) {
            case kInSync:
            case kAgentDirty:
            case kServerDirty:
            case kPendingDelete:
            case kPendingUpdate:
                // Erasing invalidates the iterator, so the method must return without another loop
                // step.
                m_Violations.erase(it);
                // A list that was read may claim total 0 and still hold violations; the unsigned
                // total must not wrap.
                if (m_Total > 0) --m_Total;
                return kViolationRemoved;
            default:
                return kFetchViolations;
        }
    }
    return operation == kClientFileRename && status == kPendingDelete ? kFetchViolations : kNothingToDo;
}

void CViolationList::Add(CViolationPtr violation) {
    if (m_Limit == 0 || m_Violations.size() < m_Limit) m_Violations.push_back(std::move(violation));
    ++m_Total;
}

void CViolationList::Clear() {
    m_Total = 0;
    m_Violations.clear();
}

void CViolationList::Serialize(std::ostream& stream) const {
    CTextEncoder e(stream);
    e << m_Total << m_Limit << static_cast<unsigned long>(m_Violations.size());
    for (const CViolationPtr& v : m_Violations) e << *v;
}

void CViolationList::Unserialize(std::istream& stream) {
    CTextDecoder d(stream);
    // Cleared before the first read, so a text that fails in its total or limit leaves no old
    // violations behind.
    m_Violations.clear();
    d >> m_Total >> m_Limit;
    // The count is checked against the bytes that follow before anything is reserved.
    d >> m_Violations;
}

std::string CViolationList::Dump(size_t maxLength) const {
    std::string text = "violations: total=" + std::to_string(m_Total) + " limit=" + std::to_string(m_Limit) +
                       " size=" + std::to_string(m_Violations.size()) + "\n";
    for (const CViolationPtr& v : m_Violations) {
        // Checked before each line, so at most one line past the length is built, however long the
        // list.
        if (text.size() > maxLength) break;
        text += "\tid=" + std::to_string(v->m_Id) + " path=" + v->m_Path + " fileId=" + v->m_FileId +
                " perms=" + sync::EnumString(v->m_Perms) + " reason=" + sync::EnumString(v->m_Reason) + " actions={";
        for (size_t i = 0; i < v->m_Actions.size(); ++i) {
            if (i) text += ' ';
            text += EnumString(v->m_Actions[i]);
        }
        text += std::string("} param=") + v->m_Param + " selected=" + EnumString(v->m_Selected) + "\n";
    }
    if (text.size() > maxLength) {
        text.resize(maxLength);
        text += "...";
    }
    return text;
}

}  // namespace velko::sync::perms
