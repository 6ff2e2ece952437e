#include "Agent/sync/perms/ViolationList.h"

#include "Agent/sync/encoding/TextEncoding.h"

namespace velko::sync::perms {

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

CTextEncoder& operator<<(CTextEncoder& e, const CViolation& v) {
    return e << static_cast<long long>(v.m_Id) << v.m_Path << v.m_FileId << v.m_Perms << v.m_Reason << v.m_Actions
             << v.m_Param << v.m_Selected;
}

}  // namespace

// A new object per violation, stored only once it is whole: the violations read before a failing
// one stay in the list and no slot is left empty.
CTextDecoder& operator>>(CTextDecoder& d, CViolationPtr& violation) {
    CViolationPtr v(new CViolation);
    long long id = 0;
    d >> id >> v->m_Path >> v->m_FileId >> v->m_Perms >> v->m_Reason >> v->m_Actions >> v->m_Param >> v->m_Selected;
    v->m_Id = id;
    violation = v;
    return d;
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
    m_Violations.clear();
    d >> m_Total >> m_Limit;
    // The count is checked against the bytes that follow before anything is reserved.
    d >> m_Violations;
}

std::string CViolationList::Dump(size_t maxLength) const {
    std::string text = "violations: total=" + std::to_string(m_Total) + " limit=" + std::to_string(m_Limit) +
                       " size=" + std::to_string(m_Violations.size()) + "\n";
    for (const CViolationPtr& v : m_Violations) {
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
