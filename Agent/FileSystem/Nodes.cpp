#include "Agent/FileSystem/Nodes.h"

#include <sstream>

#include "common/base/Logger.h"

namespace velko {

namespace {

const char* ThumbWord(int32_t state) {
    switch (state) {
        case 0: return "none";
        case 1: return "generate_attempt";
        case 2: return "generated";
        case 3: return "server_error";
        default: return "";
    }
}

}  // namespace

std::string NodeIdText(const void* nodeId) {
    std::ostringstream s;
    s << "0x" << std::hex << static_cast<uint64_t>(reinterpret_cast<uintptr_t>(nodeId));
    return s.str();
}

std::string CSerial::Str() const {
    return std::to_string(m_Serial);
}

std::string CNodeStorage::Str() const {
    std::ostringstream s;
    s << "CNodeStorage id=" << id << " root=" << root << " name=" << name
      << " status=" << (status == 0 ? "online" : status == 1 ? "offline" : "");
    return s.str();
}

std::string CNodeFolder::Str() const {
    std::ostringstream s;
    s << "CNodeFolder id=" << id << " parent=" << parentId << " storage=" << storageId << " name=" << name
      << " path=" << path << " node=" << NodeIdText(nodeId) << " serial=" << serial.Str() << " mtime=" << mtime
      << " doghouseId=" << doghouseId;
    return s.str();
}

std::string CNodeFile::Str() const {
    std::ostringstream s;
    s << "CNodeFile id=" << id << " parent=" << parentId << " mtime=" << mtime << " name=" << name
      << " path=" << path << " thumb=" << ThumbWord(thumbStatus) << " size=" << size << " node=" << NodeIdText(nodeId)
      << " serial=" << serial.Str() << " lastBackupTime=" << lastBackupTime << " flags=" << flags
      << " allowanceCounter=" << allowanceCounter;
    return s.str();
}

bool CNodeFile::DecrementAllowanceCounter() {
    if (allowanceCounter <= 0) return false;
    if (--allowanceCounter == 0) VLOG(4, "Doghouse file:" << path << " reached 0 allowance");
    return true;
}

}  // namespace velko
