/*
 * Keeps three property-list files in step with lists held in memory and posts a settings-changed
 * notification after a successful store. The printer class combines the queues reported by the
 * print system with the check marks saved earlier, and writes its whole list out whenever a mark
 * is set. The adapter and fingerprint classes hold a plist array instead: callers load it, edit it
 * in memory and then call store(), since their setters touch no file. A failed load leaves the
 * previous array in place. Their storeToSpecificPath() writes without notifying anyone.
 */
#include "client/common/DeviceSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/notify/Notifications.h"
#include "common/print/Printers.h"

namespace velko::client {

namespace {

// A null or non-string node gives an empty string, so callers cannot tell a missing key from an
// empty value. plist_get_string_val hands out a heap copy, which is copied once more and freed
// here.
std::string StringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::string();
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string value = text ? text : "";
    free(text);
    return value;
}

// Accepts a real boolean or an integer, where nonzero means true: an integer node of 1 reads as
// true, 0 as false. Null and nodes of other types read as false.
bool BoolOf(plist_t node) {
    if (!node) return false;
    if (plist_get_node_type(node) == PLIST_BOOLEAN) {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return flag != 0;
    }
    return plist_get_node_type(node) == PLIST_UINT && IntegerOfNode(node) != 0;
}

}  // namespace

// --- Printers ----------------------------------------------------------------------------------

std::string PrintErrorText(const SSettingsError& error) {
    std::string text;
    switch (error.domain) {
        case SSettingsError::kPosix:
            // The description gets a full stop and a line of its own ahead of the errno text:
            // "Cannot write" with code 13 gives "Cannot write." and then a line starting with
            // "Error 13: ".
            if (!error.description.empty()) text += error.description + ".\n";
            text += FormatLocalized("Printers.Error", "Error %d: %s", error.code, strerror(error.code));
            break;
        case SSettingsError::kAgentSettings:
            text += error.description;
            break;
        case SSettingsError::kOther:
            text += FormatLocalized("Printers.UnknownError", "Unknown error: domain %s, code %d, info: %s",
                                    error.domainName.c_str(), error.code, error.info.c_str());
            break;
    }
    // Applies to every domain. The line break comes from the format text itself, so the path
    // starts on a new line whatever was added above.
    if (!error.path.empty()) text += FormatLocalized("Printers.FilePath", "\nPath: %s", error.path.c_str());
    return text;
}

std::string PrintErrorTitle(const std::string& applicationLongName) {
    return FormatLocalized("Printers.Title", "%s Settings", applicationLongName.c_str());
}

// m_Path has to be settled before the body runs, because building the list already looks there for
// saved marks. No error sink can be installed yet at this point, so read failures during
// construction go to the log.
zmr_PrintersSettings::zmr_PrintersSettings(std::string path) : m_Path(path.empty() ? defaultFilename() : std::move(path)) {
    createListOfPrinters(false);
}

std::string zmr_PrintersSettings::defaultFilename() { return GetConfigurationNsPath("printer_info.plist"); }

// m_Built, not the size of the list, tells whether it was made, so a computer without printers is
// not queried again on each call. A rebuild takes the marks afresh from the file or the default
// printer; a mark that could not be stored is lost then.
void zmr_PrintersSettings::createListOfPrinters(bool rebuild) {
    if (rebuild) {
        m_Printers.clear();
        m_Built = false;
    }
    if (m_Built) return;
    m_Printers = getArrayOfPrinters();
    m_Built = true;
}

// Returns a fresh list and leaves m_Printers alone, but the lookups in the file refill
// m_FilePrinters as a side effect.
std::vector<SPrinterEntry> zmr_PrintersSettings::getArrayOfPrinters() {
    std::vector<SPrinterEntry> out;
    const std::vector<print::SPrinterInfo> printers = print::ListPrinters();
    // Tested once, so all printers take their marks from the same source. With a file, a printer
    // it does not list comes out unchecked, even if it is the default one.
    const bool fromFile = isTherePrintersPropertyList();
    for (const auto& printer : printers) {
        SPrinterEntry entry{printer.id, printer.name, false};
        entry.userCheck = fromFile ? isThisPrinterCheckedInPropertyList(printer.id) : printer.isDefault;
        out.push_back(std::move(entry));
    }
    return out;
}

// Writes m_Printers as an XML array of dictionaries with the same three keys that readFromData()
// looks up; both have to change together. One id or name that SetString refuses fails the whole
// export, so a list with an entry missing is never stored.
std::optional<std::string> zmr_PrintersSettings::getData() const {
    CPlist list(plist_new_array());
    for (const auto& p : m_Printers) {
        CSettingsDictionary entry;
        if (!entry.SetString("printer_id", p.printerId) || !entry.SetString("printer_name", p.printerName)) {
            VLOG(1, "Printers Settings getData failed with a printer name that is not UTF-8");
            return std::nullopt;
        }
        entry.SetBool("user_check", p.userCheck);
        // The array takes ownership of the node it is given, so it gets a deep copy and entry
        // keeps its own node.
        plist_array_append_item(list.Get(), plist_copy(entry.Node()));
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(list.Get(), &xml, &length);
    if (!xml) {
        VLOG(1, "Printers Settings getData failed with no XML form");
        return std::nullopt;
    }
    std::string data(xml, length);
    free(xml);
    return data;
}

// The hint goes to agent "1" whatever path is given. If the write or the chmod fails, the error
// goes to printError() and no notification is sent; after a failed chmod the new content is
// already in the file.
bool zmr_PrintersSettings::storeData(const std::string& data, const std::string& path, unsigned accessRights) {
    // The store's atomic replace creates the file 0600; other rights are set after it.
    bool ok = StoreDataToFile(path, data.data(), data.size());
    if (ok && accessRights != 0600) ok = chmod(path.c_str(), accessRights) == 0;
    if (!ok) {
        SSettingsError error;
        error.code = errno;
        error.path = path;
        printError(error);
        return false;
    }
    NotifyAgentSettingsChanged(std::string("1"), kHintPrinterList);
    return true;
}

// When getData() fails nothing is written, so the earlier file stays as it was.
bool zmr_PrintersSettings::store() {
    std::optional<std::string> data = getData();
    return data && storeData(*data, m_Path, 0600);
}

std::string zmr_PrintersSettings::printersNameAtIndex(size_t index) const {
    return index < m_Printers.size() ? m_Printers[index].printerName : std::string();
}

// The list is cached but the state is not: each call asks the print system again. A printer that
// is no longer found gives "unknown", like an index past the end.
std::string zmr_PrintersSettings::printersStatusAtIndex(size_t index) const {
    if (index >= m_Printers.size()) return "unknown";
    std::optional<print::SPrinterInfo> printer = print::FindPrinter(m_Printers[index].printerId);
    return printer ? print::StateText(printer->state) : "unknown";
}

// The mark changes in memory first and stays changed if the store fails. A false result therefore
// means either a bad index, with nothing changed, or a mark that was not saved.
bool zmr_PrintersSettings::setUserCheck(bool value, size_t index) {
    if (index >= m_Printers.size()) return false;
    m_Printers[index].userCheck = value;
    return store();
}

std::optional<std::string> zmr_PrintersSettings::readDataFromFile(const std::string& path, bool reportNotFound) {
    std::string data;
    if (LoadDataFromFile(path, data)) return data;
    // Copied at once, before another call can change errno.
    const int code = errno;
    if (reportNotFound && code != ENOENT && code != ENOTDIR) {
        SSettingsError error;
        error.code = code;
        error.path = path;
        printError(error);
    }
    return std::nullopt;
}

// m_FilePrinters is replaced only after the data has parsed to an array, so a false result leaves
// the older entries in place. Items that are not dictionaries are skipped, while a dictionary
// lacking a key is kept with an empty or false value.
bool zmr_PrintersSettings::readFromData(const std::string& data) {
    plist_t parsed = nullptr;
    if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
    CPlist list(parsed);
    if (!list || plist_get_node_type(list.Get()) != PLIST_ARRAY) {
        VLOG(1, "Shared Folders Settings load: failed with no list of printers");
        return false;
    }
    m_FilePrinters.clear();
    for (uint32_t i = 0, n = plist_array_get_size(list.Get()); i < n; ++i) {
        plist_t item = plist_array_get_item(list.Get(), i);
        if (plist_get_node_type(item) != PLIST_DICT) continue;
        m_FilePrinters.push_back({StringOf(plist_dict_get_item(item, "printer_id")),
                                  StringOf(plist_dict_get_item(item, "printer_name")),
                                  BoolOf(plist_dict_get_item(item, "user_check"))});
    }
    return true;
}

// An empty file counts as no list, as does a folder or other non-regular file at that path, so the
// marks then follow the default printer.
bool zmr_PrintersSettings::isTherePrintersPropertyList() const {
    struct stat st {};
    return stat(m_Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Reads and parses the file again for each printer asked about. If the file has gone in the
// meantime, the entries loaded last still answer. The first entry with the id decides, and an id
// that is not listed is unchecked.
bool zmr_PrintersSettings::isThisPrinterCheckedInPropertyList(const std::string& printerId) {
    if (isTherePrintersPropertyList()) {
        std::optional<std::string> data = readDataFromFile(m_Path, true);
        // A file that cannot be parsed counts as absent for the lookups that follow.
        if (!data || !readFromData(*data)) m_FilePrinters.clear();
    }
    for (const auto& p : m_FilePrinters)
        if (p.printerId == printerId) return p.userCheck;
    return false;
}

// An installed sink replaces the log line; an error goes to one of the two, not both.
void zmr_PrintersSettings::printError(const SSettingsError& error) {
    if (m_ErrorSink) {
        m_ErrorSink(error);
        return;
    }
    VLOG(1, "ERROR: " << PrintErrorText(error));
}

// --- Network adapters --------------------------------------------------------------------------

zmr_RoutingAdapterSettings::zmr_RoutingAdapterSettings(std::string path)
    : m_Entries(plist_new_array()), m_Path(path.empty() ? defaultFilename() : std::move(path)) {}

std::string zmr_RoutingAdapterSettings::defaultFilename() { return GetConfigurationNsPath("network_adapters.plist"); }

bool zmr_RoutingAdapterSettings::loadFromSpecificPath(const std::string& path) {
    CPlist list(LoadArrayFromFile(path));
    if (!list) return false;
    m_Entries = std::move(list);
    return true;
}

bool zmr_RoutingAdapterSettings::store() {
    if (!storeToSpecificPath(m_Path)) return false;
    // Posted after the write, so an agent that rereads the file on this hint finds the new
    // entries.
    NotifyAgentSettingsChanged(std::string("1"), kHintAdapterConfiguration);
    return true;
}

bool zmr_RoutingAdapterSettings::storeToSpecificPath(const std::string& path) {
    if (StoreArrayToFile(path, m_Entries.Get())) return true;
    VLOG(1, "ERROR: cannot store " << path << ": " << strerror(errno));
    return false;
}

// The node still belongs to m_Entries, so callers must not free it or keep it across a load, which
// replaces the array.
plist_t zmr_RoutingAdapterSettings::findAdaperInfoForId(const std::string& id) const {
    for (uint32_t i = 0, n = plist_array_get_size(m_Entries.Get()); i < n; ++i) {
        plist_t entry = plist_array_get_item(m_Entries.Get(), i);
        if (plist_get_node_type(entry) == PLIST_DICT && StringOf(plist_dict_get_item(entry, "id")) == id) return entry;
    }
    return nullptr;
}

plist_t zmr_RoutingAdapterSettings::adapterInfo(const std::string& key, const std::string& id) const {
    plist_t entry = findAdaperInfoForId(id);
    return entry ? plist_dict_get_item(entry, key.c_str()) : nullptr;
}

void zmr_RoutingAdapterSettings::setAdapterInfo(const std::string& key, plist_t value, const std::string& id) {
    plist_t entry = findAdaperInfoForId(id);
    if (!entry) {
        entry = plist_new_dict();
        plist_dict_set_item(entry, "id", plist_new_string(id.c_str()));
        // From here the array owns entry. The pointer stays valid for the set below, which adds
        // the key or replaces its old value.
        plist_array_append_item(m_Entries.Get(), entry);
    }
    plist_dict_set_item(entry, key.c_str(), value);
}

// Only the id is replaced, so the adapter's other settings move to the new name with it. newId is
// not compared with other entries; if one has it already, lookups find whichever comes first.
bool zmr_RoutingAdapterSettings::changeIdentifier(const std::string& oldId, const std::string& newId) {
    plist_t entry = findAdaperInfoForId(oldId);
    if (!entry) return false;
    plist_dict_set_item(entry, "id", plist_new_string(newId.c_str()));
    return true;
}

// A missing adapter and a missing key both give the default silently; only a value of the wrong
// type is logged. The default is not added to the entry.
int32_t zmr_RoutingAdapterSettings::Int(const std::string& id, const char* key, int32_t defaultValue) const {
    plist_t node = adapterInfo(key, id);
    if (!node) return defaultValue;
    if (!IsNumberNode(node)) {
        VLOG(1, "WARNING: adapter setting \"" << key << "\" is not a number; its default is used");
        return defaultValue;
    }
    return static_cast<int32_t>(IntegerOfNode(node));
}

bool zmr_RoutingAdapterSettings::Bool(const std::string& id, const char* key, bool defaultValue) const {
    plist_t node = adapterInfo(key, id);
    if (!node) return defaultValue;
    const plist_type type = plist_get_node_type(node);
    // Types are checked before BoolOf() because it turns an unsuitable node into false, which
    // would be the wrong answer where the default is true, as for "use_fastest_speed".
    if (type != PLIST_BOOLEAN && type != PLIST_UINT) {
        VLOG(1, "WARNING: adapter setting \"" << key << "\" is not a boolean; its default is used");
        return defaultValue;
    }
    return BoolOf(node);
}

// --- Fingerprints ------------------------------------------------------------------------------

zmr_FingerprintSettings::zmr_FingerprintSettings(const std::string& accountFolder)
    : m_Fingerprints(plist_new_array()), m_Path(accountFolder + "/finger_prints.plist") {}

bool zmr_FingerprintSettings::load() { return !m_Path.empty() && loadFromSpecificPath(m_Path); }

bool zmr_FingerprintSettings::loadFromSpecificPath(const std::string& path) {
    CPlist list(LoadArrayFromFile(path));
    if (!list) return false;
    m_Fingerprints = std::move(list);
    return true;
}

bool zmr_FingerprintSettings::store() {
    if (m_Path.empty() || !storeToSpecificPath(m_Path)) return false;
    // The agent is derived from the path of the file: a store below the folder account_2 is
    // announced to agent "2".
    std::optional<std::string> agentId = ExtractAgentID(m_Path);
    // The file has been written by now, so a path without an agent is only logged and the store
    // still counts as successful.
    if (!agentId) {
        VLOG(1, "WARNING: no agent owns " << m_Path << "; nobody is told of the new fingerprints");
        return true;
    }
    NotifyAgentSettingsChanged(*agentId, kHintFingerprints);
    return true;
}

bool zmr_FingerprintSettings::storeToSpecificPath(const std::string& path) {
    if (StoreArrayToFile(path, m_Fingerprints.Get())) return true;
    VLOG(1, "ERROR: cannot store " << path << ": " << strerror(errno));
    return false;
}

// Items that are not strings are left out, so the result can be shorter than the array in the
// file.
std::vector<std::string> zmr_FingerprintSettings::getFingerprintsArray() const {
    std::vector<std::string> out;
    for (uint32_t i = 0, n = plist_array_get_size(m_Fingerprints.Get()); i < n; ++i) {
        plist_t item = plist_array_get_item(m_Fingerprints.Get(), i);
        if (plist_get_node_type(item) == PLIST_STRING) out.push_back(StringOf(item));
    }
    return out;
}

// Replaces the whole set instead of adding to it; an empty vector leaves an empty array. The new
// array is built aside and then moved in.
void zmr_FingerprintSettings::setFingerprintsArray(const std::vector<std::string>& fingerprints) {
    CPlist list(plist_new_array());
    for (const auto& f : fingerprints) plist_array_append_item(list.Get(), plist_new_string(f.c_str()));
    m_Fingerprints = std::move(list);
}

}  // namespace velko::client
