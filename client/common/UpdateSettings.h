#pragma once
// zmrUpdateSettings: the web front-end, web-API and update server names of the account's
// "server_info.plist" (the agent reads "api_server" and "web_server" from the same file).
// Names are kept as stored (host names without scheme); the getters give full URLs.
//
// Main thread of the calling program.
#include <string>

namespace velko::client {

class zmrUpdateSettings {
public:
    // The deployment's default hosts.
    static const char* const kDefaultWebServer;
    static const char* const kDefaultUpdateServer;

    zmrUpdateSettings();
    // GetConfigurationNsPath("server_info.plist").
    static std::string defaultFilename();
    // A new object, loaded from defaultFilename.
    static zmrUpdateSettings settings();

    bool loadSettings() { return loadSettingsFromFile(defaultFilename()); }
    // False (fields unchanged) when the file cannot be read as a dictionary; otherwise each field
    // takes the file's value, or its default when the key is missing or holds no text.
    bool loadSettingsFromFile(const std::string& path);
    bool store() { return storeToSpecificPath(defaultFilename()); }
    // Merges the three keys into the file (its other keys stay).
    bool storeToSpecificPath(const std::string& path);

    // The field when it already names a scheme ("http://..."); else "https://" + field.
    std::string webServerName() const { return WithScheme(m_Web); }
    std::string apiServerName() const { return WithScheme(m_Api); }
    std::string updateServerName() const { return WithScheme(m_Update); }
    void setWebServerName(const std::string& v) { m_Web = v; }
    void setApiServerName(const std::string& v) { m_Api = v; }
    void setUpdateServerName(const std::string& v) { m_Update = v; }

    // Whether text starts with a URL scheme and "://"; a bare "host:port" has none.
    static bool HasScheme(const std::string& text);
    static std::string WithScheme(const std::string& field);

private:
    std::string m_Web, m_Api, m_Update;
};

}  // namespace velko::client
