/*
 * Supplies the ports for connection attempts, either a built-in list or one read from a
 * comma-separated setting, keeping the order of the entries; a text that yields no pieces gives an
 * empty list, not the built-in one.
 */
#include "common/config/ConnectionSettings.h"

#include <climits>

#include "common/text/Strings.h"

namespace velko {

std::vector<SConnectionSettings> DefaultConnectionPorts() { return {{443, true}, {80, true}, {4833, true}}; }

std::vector<SConnectionSettings> ParseConnectionPorts(const std::string& text) {
    std::vector<std::string> pieces;
    SplitString(text, ",", pieces);
    std::vector<SConnectionSettings> ports;
    for (const auto& piece : pieces) {
        uint32_t port = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            port = port > UINT32_MAX / 10 ? UINT32_MAX : port * 10 + static_cast<uint32_t>(c - '0');
        }
        ports.push_back({port, true});
    }
    return ports;
}

}  // namespace velko
