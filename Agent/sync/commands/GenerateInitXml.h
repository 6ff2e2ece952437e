#pragma once
// The agent's view of one project's tree ("cl_sync_resp_init", type 166), which the service
// compares with its own to bring the two in step: folders and files with their server ids,
// names, sizes, dates, MD5s, versions, locks and whether they carry local changes. Built on the
// service's request ("srv_sync_req_init", 155: answered "cl_ok" at once, then the tree follows
// as a request of its own) or by the agent commands that need it (the recovery check, the
// connect, sync-sequence recovery and import commands), which take Text() and send it themselves.
//
// Items that say nothing the service can use are left out: placeholders, items pending delete,
// obsolete items whose delete awaits its answer, local conflict copies and unapplied renames of
// the service. With "purge-input" the service's own changes that never reached the disk are
// dropped first: a pending delete is taken back, an unapplied rename or update forgotten, and an
// item that exists only on the service is deleted after the document is written (one
// transaction; if it fails the rows stay and are simply listed next time). A download under way
// keeps its state.
//
// Every text attribute is escaped (XML entities; blanks, control bytes and "%" as "%<HEX>;"), the
// project id element too: ids come from the service, and the document must stay well-formed
// whatever they hold.
//
// A stack object for one document, engine thread only. A generation that meets an item under
// recovery while abort-on-recovery is set (the recovery check) ends without a document;
// recovery items already obsolete are counted instead of written.
#include <cstdint>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Agent/sync/store/SyncItem.h"
#include "common/data/Xml.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncProject;

// Ends a generation that met an item under recovery (abort-on-recovery set).
class CInitXmlAborted : public std::exception {
public:
    const char* what() const noexcept override { return "init xml aborted"; }
};

class CGenerateInitXml {
public:
    static constexpr uint16_t kInitResponseType = 166;

    CGenerateInitXml(CUpdateEngine* engine, bool abortOnRecovery);
    CGenerateInitXml(const CGenerateInitXml&) = delete;
    CGenerateInitXml& operator=(const CGenerateInitXml&) = delete;

    // srv_sync_req_init: "projectid" (the project's top folder's server id), "fullscan" and
    // "purge-input" ("true" exactly).
    void Process(uint32_t msgId, const std::map<std::string, std::string>& params);
    // Writes the document of the project whose top folder is the item; true when it was
    // completed (Text() then holds it).
    bool Process(CSyncItem* rootFolder);

    std::string Text() const { return m_Buffer.str(); }
    // Recovery-marked obsolete items left out by the last generation.
    int64_t LeftOutRecoveryItems() const { return m_LeftOutRecoveryItems; }
    void SetPurgeInput(bool purge) { m_PurgeInput = purge; }

    // Whether the item is written (false also when PurgeInputQueue purged it).
    bool ProcessItem(CSyncItem* item);
    // Drops the service's changes not yet applied locally; true when the item is to be left
    // out and deleted after the document.
    bool PurgeInputQueue(CSyncItem* item);

private:
    void WriteProject(CSyncProject& project);
    void WriteFolder(CSyncItem* folder);
    void WriteItem(CSyncItem* item);
    void WriteCommonAttributes(CSyncItem* item);
    void Purge();

    CUpdateEngine* m_Engine;
    bool m_AbortOnRecovery;
    bool m_PurgeInput = false;
    std::ostringstream m_Buffer;
    XmlWriter m_Writer;
    std::vector<long long> m_PurgeList;
    int64_t m_LeftOutRecoveryItems = 0;
    // Folders already listed: a parent cycle in a damaged database must not loop for ever.
    std::vector<long long> m_FolderPath;
};

}  // namespace velko::sync
