/*
 * Holds three server names, loads them from a property list and merges them back into it.
 * Construction fills in the defaults first, so settings() still returns a filled object when the
 * file is absent or malformed. A load checks the file before it assigns the first member, so a
 * failed load changes none of the names. A scheme is added only when a getter reads a name, so a
 * store writes the names as they were set.
 */
#include "client/common/UpdateSettings.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "client/common/SettingsDictionary.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"

namespace velko::client {

const char* const zmrUpdateSettings::kDefaultWebServer = "www.brimo.com";
const char* const zmrUpdateSettings::kDefaultUpdateServer = "update.brimo.com";

zmrUpdateSettings::zmrUpdateSettings()
    : m_Web(kDefaultWebServer), m_Api(kDefaultApiServerHost), m_Update(kDefaultUpdateServer) {}

std::string zmrUpdateSettings::defaultFilename() { return GetConfigurationNsPath("server_info.plist"); }

zmrUpdateSettings zmrUpdateSettings::settings() {
    zmrUpdateSettings s;
    s.loadSettings();
    return s;
}

bool zmrUpdateSettings::loadSettingsFromFile(const std::string& path) {
    CResult<plist_t> loaded = LoadProperties(path);
    if (!loaded) {
        // A missing file gets no warning: the object just keeps the names it had.
        if (loaded.Error().code != ENOENT) VLOG(2, "WARNING: " << loaded.Error().Text());
        return false;
    }
    CSettingsDictionary dict;
    if (!dict.Adopt(*loaded)) {
        VLOG(1, "WARNING: " << path << " holds no dictionary");
        return false;
    }
    m_Web = dict.GetString("web_server").value_or(kDefaultWebServer);
    m_Api = dict.GetString("api_server").value_or(kDefaultApiServerHost);
    m_Update = dict.GetString("update_server").value_or(kDefaultUpdateServer);
    return true;
}

bool zmrUpdateSettings::storeToSpecificPath(const std::string& path) {
    CSettingsDictionary dict;
    if (!dict.SetString("web_server", m_Web) || !dict.SetString("api_server", m_Api) ||
        !dict.SetString("update_server", m_Update))
        return false;
    if (!ChangePropertiesInFile(path, dict.Node())) {
        VLOG(1, "ERROR: cannot store " << path << ": " << strerror(errno));
        return false;
    }
    return true;
}

bool zmrUpdateSettings::HasScheme(const std::string& text) {
    // The cast keeps bytes above 127 from reaching isalpha as negative values, which would be
    // undefined behaviour.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    // For "localhost:8080" the scan stops at i = 9, where ":80" differs from "://". i is at most
    // text.size(), a position compare accepts.
    return text.compare(i, 3, "://") == 0;
}

std::string zmrUpdateSettings::WithScheme(const std::string& field) {
    return HasScheme(field) ? field : "https://" + field;
}

}  // namespace velko::client
