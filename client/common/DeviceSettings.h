#pragma once
// Three settings files the desktop programs edit and the agent rereads when told so, each
// posting its own settings-changed notification after a successful write:
//
//   zmr_PrintersSettings        "printer_info.plist"    the printers offered for printing from
//                                                       the service; hint kHintPrinterList to "1"
//   zmr_RoutingAdapterSettings  "network_adapters.plist" per network adapter: backup mode, speed
//                                                       limit, roaming, full-speed window;
//                                                       hint kHintAdapterConfiguration to "1"
//   zmr_FingerprintSettings     "finger_prints.plist"   accepted certificate fingerprints;
//                                                       hint kHintFingerprints to the agent of
//                                                       the file's folder
//
// Every write replaces the file atomically (mode 0600). Main thread of the calling program.
// The printer list talks to CUPS and blocks while the scheduler answers.
#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/SettingsDictionary.h"

namespace velko::client {

// A failure the printer settings show the user (the widgets turn it into an alert).
struct SSettingsError {
    enum EDomain { kPosix, kAgentSettings, kOther };
    EDomain domain = kPosix;
    std::string domainName;   // for kOther
    int code = 0;             // errno for kPosix
    std::string description;  // a localised description, may be empty
    std::string info;         // further information for kOther
    std::string path;         // the file concerned, may be empty
};
// The alert's message and title texts.
std::string PrintErrorText(const SSettingsError& error);
std::string PrintErrorTitle(const std::string& applicationLongName);

struct SPrinterEntry {
    std::string printerId;
    std::string printerName;
    bool userCheck = false;
};

class zmr_PrintersSettings {
public:
    using ErrorSink = std::function<void(const SSettingsError&)>;

    // Builds the list of this computer's printers (path: defaultFilename unless given).
    explicit zmr_PrintersSettings(std::string path = std::string());
    static std::string defaultFilename();

    // With rebuild, drops the current list; builds it unless one exists.
    void createListOfPrinters(bool rebuild);
    // The system's printers in its order; "user_check" from the file when it exists and is not
    // empty, else whether the printer is the default one.
    std::vector<SPrinterEntry> getArrayOfPrinters();

    // Writes the current list (0600) and tells agent "1".
    bool store();
    std::optional<std::string> getData() const;
    bool storeData(const std::string& data, const std::string& path, unsigned accessRights);

    const std::vector<SPrinterEntry>& printerInfoDictionaries() const { return m_Printers; }
    size_t count() const { return m_Printers.size(); }
    const std::vector<SPrinterEntry>& tempPrinterInfoDictionaries() const { return m_FilePrinters; }
    size_t count2() const { return m_FilePrinters.size(); }
    bool userCheckAtIndex(size_t index) const { return index < m_Printers.size() && m_Printers[index].userCheck; }
    std::string printersNameAtIndex(size_t index) const;
    // "ready", "processing", "stopped", else "unknown".
    std::string printersStatusAtIndex(size_t index) const;
    // Changes the entry and stores at once.
    bool setUserCheck(bool value, size_t index);

    std::optional<std::string> readDataFromFile(const std::string& path, bool reportNotFound);
    bool readFromData(const std::string& data);
    bool isTherePrintersPropertyList() const;
    bool isThisPrinterCheckedInPropertyList(const std::string& printerId);

    // Where failures go (the widgets show them); by default they are logged.
    void SetErrorSink(ErrorSink sink) { m_ErrorSink = std::move(sink); }
    void printError(const SSettingsError& error);

private:
    std::string m_Path;
    std::vector<SPrinterEntry> m_Printers;
    bool m_Built = false;
    std::vector<SPrinterEntry> m_FilePrinters;
    ErrorSink m_ErrorSink;
};

class zmr_RoutingAdapterSettings {
public:
    explicit zmr_RoutingAdapterSettings(std::string path = std::string());
    static std::string defaultFilename();

    bool load() { return loadFromSpecificPath(m_Path); }
    // False (entries unchanged) when the file holds no array.
    bool loadFromSpecificPath(const std::string& path);
    // Writes the entries and tells agent "1".
    bool store();
    bool storeToSpecificPath(const std::string& path);

    // The first entry with that "id" (borrowed), or null.
    plist_t findAdaperInfoForId(const std::string& id) const;
    plist_t adapterInfo(const std::string& key, const std::string& id) const;
    // Sets key in the adapter's entry, appending {"id", key} when there is none. Takes value.
    void setAdapterInfo(const std::string& key, plist_t value, const std::string& id);
    // Gives the first entry with oldId the new id; false when there is none.
    bool changeIdentifier(const std::string& oldId, const std::string& newId);

    int32_t modeForId(const std::string& id) const { return Int(id, "mode", -1); }
    void setModeForId(const std::string& id, int32_t mode) { setAdapterInfo("mode", NewIntegerNode(mode), id); }
    int32_t uploadSpeedForId(const std::string& id) const { return Int(id, "upload_speed", -1); }
    void setUploadSpeed(int32_t speed, const std::string& id) { setAdapterInfo("upload_speed", NewIntegerNode(speed), id); }
    bool backupWhenRoamingForId(const std::string& id) const { return Bool(id, "backup_in_roaming", false); }
    void setBackupWhenRoaming(bool v, const std::string& id) { setAdapterInfo("backup_in_roaming", plist_new_bool(v), id); }
    bool useFastestSpeedForId(const std::string& id) const { return Bool(id, "use_fastest_speed", true); }
    void setUseFastestSpeed(bool v, const std::string& id) { setAdapterInfo("use_fastest_speed", plist_new_bool(v), id); }
    int32_t fastFromTimeForId(const std::string& id) const { return Int(id, "fast_from_time", 0); }
    void setFastFromTime(int32_t t, const std::string& id) { setAdapterInfo("fast_from_time", NewIntegerNode(t), id); }
    int32_t fastToTimeForId(const std::string& id) const { return Int(id, "fast_to_time", 28800); }
    void setFastToTime(int32_t t, const std::string& id) { setAdapterInfo("fast_to_time", NewIntegerNode(t), id); }

    plist_t Entries() const { return m_Entries.Get(); }

private:
    int32_t Int(const std::string& id, const char* key, int32_t defaultValue) const;
    bool Bool(const std::string& id, const char* key, bool defaultValue) const;

    CPlist m_Entries;
    std::string m_Path;
};

class zmr_FingerprintSettings {
public:
    // path = folder + "/finger_prints.plist".
    explicit zmr_FingerprintSettings(const std::string& accountFolder);

    bool load();
    bool loadFromSpecificPath(const std::string& path);
    // Writes the fingerprints and tells the agent whose folder holds the file.
    bool store();
    bool storeToSpecificPath(const std::string& path);

    std::vector<std::string> getFingerprintsArray() const;
    void setFingerprintsArray(const std::vector<std::string>& fingerprints);

private:
    CPlist m_Fingerprints;
    std::string m_Path;
};

}  // namespace velko::client
