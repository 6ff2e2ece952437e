#include "Agent/lan/server/ServerServices.h"

namespace velko::fsa {

bool NormalizePeerMd5(std::string& md5) {
    if (md5.size() != 32) return false;
    std::string lower = md5;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    md5 = std::move(lower);
    return true;
}

}  // namespace velko::fsa
