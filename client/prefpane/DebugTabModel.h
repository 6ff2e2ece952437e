#pragma once
// The debug tab's logic: the agent's diagnostic settings of the first account's user_info.plist
// (trace level, printing, chunk sizes, bandwidth limits, traffic lines, rescan interval), the
// whole file as a key/value table, the last traffic line the agent reports, the accepted
// certificate fingerprints, restarting the agent (optionally rebuilding its share-info files),
// opening the agent's log and resetting everything.
//
// Saving writes only the keys whose value differs from the file (or its default) and tells the
// agent once, with the bits of everything that changed. The widget owns the controls; it hands
// the shown values to Save and takes them back from Values after Refresh or Reset.
//
// Main thread of the settings program; the notifier and the host outlive the model.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/AgentNotifier.h"

namespace velko::prefpane {

// The values the tab edits, in the file's terms.
struct SDebugValues {
    int32_t traceLevel = 3;
    bool printingEnabled = true;
    bool shareInfoDebug = false;
    int64_t maxBandwidthUpload = -1;
    int64_t maxBandwidthDownload = -1;
    int64_t tcpChunkSize = 64;
    int64_t fileChunkSize = -1;
    bool inboundTraffic = false;
    bool outboundTraffic = false;
    double fullRescanInterval = 3;

    bool operator==(const SDebugValues&) const = default;
};

// One row of the key table: its file key, the bit the agent is told when it changed, and its
// default (missing key) and reset value, both as text for the widget's hints.
struct SDebugKey {
    const char* key;
    unsigned hint;
    const char* defaultText;
    const char* resetText;
};
const std::vector<SDebugKey>& DebugKeys();

// The five numeric fields and the value a wrong entry puts back.
enum class ENumericField { kFileChunkSize, kTcpChunkSize, kMaxBandwidthUpload, kMaxBandwidthDownload, kRescanInterval };
const char* NumericFieldResetText(ENumericField field);
// Whole numbers only; negative ones are wrong, except -1 for the four integer fields.
bool IsValidNumericEntry(ENumericField field, const std::string& text);

// The trace-level choices (the pop-up's tags).
const std::vector<std::pair<int32_t, std::string>>& TraceLevelChoices();

// What the model asks of its window.
class IDebugTabHost {
public:
    virtual ~IDebugTabHost() = default;
    // An alert titled with the product name and one "OK" button; returns at once.
    virtual void ShowAlert(const std::string& text) = 0;
    // Hands the file to the desktop's opener; done(opened) runs later on the main thread.
    virtual void OpenFile(const std::string& path, std::function<void(bool opened)> done) = 0;
    // The model's values, log line, table or fingerprints changed: show them again.
    virtual void ModelChanged() = 0;
};

class CDebugTabModel {
public:
    struct SPlaces {
        std::string accountFolder;  // holds user_info.plist and finger_prints.plist
        std::string agentId = "1";
        std::string serverInfoPath;  // server_info.plist; empty: the configuration's
        std::string logPath;         // the agent's log; empty: the state folder's BrimoQuillfen.log
    };

    static constexpr const char* kInvalidIntegerText = "Incorrect value. The value must be integer number, greater than zero.";
    static constexpr const char* kNoLogText = "No log found.";

    CDebugTabModel(SPlaces places, IAgentNotifier& notifier, IDebugTabHost& host);

    // Takes the values from user_info.plist (defaults for missing keys), clears the traffic line,
    // reloads the table, the fingerprints and the server names. False, and nothing changed, when
    // the file cannot be read.
    bool Refresh();
    const SDebugValues& Values() const { return m_Values; }

    // Writes the shown values that differ from the file and tells the agent the combined bits
    // (nothing when none differ). Returns the bits.
    unsigned Save(const SDebugValues& shown);
    // A traffic box was switched: switching one off clears the traffic line. Then Save.
    unsigned TrafficBoxChanged(bool nowOn, const SDebugValues& shown);
    // A numeric field was left: a wrong entry shows the alert and answers the text to put back
    // (the caller then saves in every case).
    std::optional<std::string> CheckNumericField(ENumericField field, const std::string& text);

    // Every key and value of user_info.plist, values as text, in the file's order.
    const std::vector<std::pair<std::string, std::string>>& ClientInfo() const { return m_ClientInfo; }
    const std::string& TrafficLine() const { return m_TrafficLine; }
    const std::string& ClientServerName() const { return m_ClientServerName; }
    const std::string& WebServerName() const { return m_WebServerName; }
    const std::string& UpdateUrl() const { return m_UpdateUrl; }

    // --- Fingerprints
    const std::vector<std::string>& Fingerprints() const { return m_Fingerprints; }
    // Whether the add button may be pressed for this text (anything but white space).
    static bool CanAddFingerprint(const std::string& text);
    // The hex digits of the text, in the case typed.
    static std::string NormalizeFingerprint(const std::string& text);
    // Adds the text's hex digits unless already listed (or empty); either way the caller clears
    // the field. True when the list changed (stored; the agent is told 0x800).
    bool AddFingerprint(const std::string& text);
    void RemoveFingerprints(const std::vector<size_t>& rows);

    // Stops the agent (the status application starts it again), with rebuild the share-info XML
    // files of the account folder go ("shareinfo_*.xml", the top level only; the database stays),
    // then asks it to start.
    void RestartAgent(bool rebuildShareInfo);
    void OpenLog();
    // Every value to its reset value, the traffic line cleared, saved; then the debug tab itself
    // switched off for agent "1". Returns the bits of the first save.
    unsigned ResetAll();

    // A settings-changed notification arrived.
    void OnSettingsChanged(const std::string& agentId, unsigned hint);
    // An agent event arrived ("start_logging" carries the traffic line in "log").
    void OnAgentEvent(const std::string& eventName, const std::vector<std::pair<std::string, std::string>>& values);

private:
    std::string UserInfoPath() const;
    void LoadClientInfo();
    void LoadFingerprints();
    void LoadServerNames();
    void StoreFingerprints();

    SPlaces m_Places;
    IAgentNotifier& m_Notifier;
    IDebugTabHost& m_Host;
    SDebugValues m_Values;
    std::vector<std::pair<std::string, std::string>> m_ClientInfo;
    std::vector<std::string> m_Fingerprints;
    std::string m_TrafficLine;
    std::string m_ClientServerName, m_WebServerName, m_UpdateUrl;
};

}  // namespace velko::prefpane
