/*
 * Writes one project's item tree as an XML document in a single depth-first walk over the database
 * rows. The request handler answers first, then runs the generation and sends the text; other
 * callers use the generation alone. WriteFolder() and WriteItem() call each other down the tree,
 * and ProcessItem() decides before each element whether the item appears. Rows to be deleted are
 * gathered in m_PurgeList during the walk and removed after it. Ordinary exceptions are logged at
 * the level where they occur, while CInitXmlAborted passes through every level and ends the
 * generation.
 */
#include "Agent/sync/commands/GenerateInitXml.h"

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncProject.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace {

bool HasServerIdColumn(const CSyncItem& item) { return item.has_srv_file_id(); }

// An item without a server id counts as dirty whatever its status: an InSync file that has none is
// still written with dirty="Y".
bool IsDirtyForService(const CSyncItem& item) {
    return item.status() == AgentDirty || item.status() == DirtyRejected || !HasServerIdColumn(item);
}

// Permissions as the service knows them: the subscription bit is the agent's own.
long long ServicePermissions(const CSyncItem& item) {
    // Going through uint32_t keeps the written number from turning negative when the top bit is
    // set.
    return static_cast<long long>(static_cast<uint32_t>(item.permissions()) & ~uint32_t(PERM_SUBSCRIBED));
}

// Tests the raw permissions, subscription bit included, so the result can't be worked out from the
// perm attribute, where that bit is masked out.
bool OnSubpath(const CSyncItem& item) { return static_cast<uint32_t>(item.permissions()) <= 1023; }

}  // namespace

// The writer holds on to m_Buffer, which must stay declared before it so that it is constructed
// first and destroyed last.
CGenerateInitXml::CGenerateInitXml(CUpdateEngine* engine, bool abortOnRecovery)
    : m_Engine(engine), m_AbortOnRecovery(abortOnRecovery), m_Writer(m_Buffer, XmlWriter::Utf8) {}

void CGenerateInitXml::Process(uint32_t msgId, const std::map<std::string, std::string>& params) {
    VLOG(3, "Sync init xml request: " << RequestLogText(params));
    CSyncItemPtr item;
    std::string projectId;
    bool fullScan = false;
    bool answered = false;
    // The callback returns an error code for the refusal or null for success. The flag is set just
    // before the null return, so it stays false after an early return or an exception.
    AnswerRequest(m_Engine, msgId, "CGenerateInitXml", __LINE__, [&]() -> const char* {
        const std::string* id = FindParam(params, "projectid");
        if (!id) return RESPONSE_INVALID_PARAMETER;
        projectId = *id;
        const std::string* scan = FindParam(params, "fullscan");
        // Compared exactly: "TRUE" or a missing parameter means no scan.
        fullScan = scan && *scan == "true";
        const std::string* purge = FindParam(params, "purge-input");
        m_PurgeInput = purge && *purge == "true";
        item = m_Engine->ItemsDb().FindItemWithFileId(projectId, std::string());
        if (!item) return RESPONSE_FILE_NOT_FOUND;
        answered = true;
        return nullptr;
    });
    // Once "cl_ok" went out nothing but the tree follows: a failed generation sends nothing.
    if (!answered) return;
    VELKO_SYNC_GUARD(m_Engine, "CGenerateInitXml", __LINE__, false, {
        if (!Process(item.Get())) {
            VLOG(3, "CGenerateInitXml::Process, xml generation failed: " << LogText(projectId));
            return;
        }
        const std::string text = Text();
        m_Engine->SendAwaitedRequest(kInitResponseType, text);
        if (fullScan) {
            CCommandContext context(m_Engine, item.Get());
            const std::string path = m_Engine->PathCache().Path(item.Get());
            VLOG(3, "Starting full scan of projectid " << LogText(projectId) << ": " << path);
            context.Traits().AddScanRequest(path, true);
        }
    })
}

// False means that no project belongs to the folder, or that the generation was aborted or threw.
// A root that ProcessItem() leaves out still gives true, with an empty parameters element.
bool CGenerateInitXml::Process(CSyncItem* rootFolder) {
    VLOG(3, "Sync init xml request: " << rootFolder->Dump());
    try {
        CSyncProjectPtr project = m_Engine->ProjectsDb().FindForRoot(rootFolder->id());
        if (!project) return false;
        // With false the start tag stays open for attributes until WriteCloseElement(); with true,
        // as for "parameters", it is closed at once.
        m_Writer.WriteStartElement("request", false);
        m_Writer.WriteAttribute("id", std::string("cl_sync_resp_init"));
        m_Writer.WriteCloseElement();
        m_Writer.WriteStartElement("parameters", true);
        WriteProject(*project);
        m_Writer.WriteEndElement();
        m_Writer.WriteEndElement();
        return true;
    } catch (const CInitXmlAborted&) {
        return false;
    } catch (...) {
        // Throws the caught exception again inside the guard, so it is handled there like one
        // raised in a guarded body.
        VELKO_SYNC_GUARD(m_Engine, "CGenerateInitXml", __LINE__, false, throw)
        return false;
    }
}

void CGenerateInitXml::WriteProject(CSyncProject& project) {
    try {
        CSyncItemPtr root = m_Engine->ItemsDb().StrictLoad(project.folder_id());
        if (ProcessItem(root.Get())) {
            // A root without a server id gives an empty projectid and an empty id attribute,
            // unlike a child, whose id attribute is left out.
            const std::string id = HasServerIdColumn(*root) ? root->srv_file_id() : std::string();
            // Element text is escaped here by the caller, whereas attribute values are handed to
            // the writer raw and come out escaped.
            m_Writer.WriteElementWithText("projectid", EscapeString(id, true));
            m_Writer.WriteStartElement("project", false);
            m_Writer.WriteAttribute("id", id);
            m_Writer.WriteAttribute("name", project.name());
            m_Writer.WriteAttribute("perm", ServicePermissions(*root));
            if (OnSubpath(*root)) m_Writer.WriteAttribute("onsubpath", "Y");
            m_Writer.WriteCloseElement();
            // An abort leaves WriteFolder() without popping its entry, so the path starts empty
            // for each walk.
            m_FolderPath.clear();
            WriteFolder(root.Get());
            m_Writer.WriteEndElement();
        }
        // Runs also when the root itself was left out, since it may be the very row to delete. An
        // abort or another exception above skips it, and the rows stay.
        Purge();
    } catch (const CInitXmlAborted&) {
        throw;
    } catch (const std::exception& e) {
        VLOG(1, "CGenerateInitXml::WriteProject exception: " << e.what());
    } catch (...) {
        VLOG(1, "CGenerateInitXml::WriteProject exception: " << CaughtException());
    }
}

// Deletes the gathered rows all together or not at all. Each row is loaded again because it may be
// gone by now, and the list is emptied only after the commit.
void CGenerateInitXml::Purge() {
    if (m_PurgeList.empty()) return;
    CItemsDb& items = m_Engine->ItemsDb();
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    for (long long id : m_PurgeList) {
        CSyncItemPtr item = items.Load(id);
        if (item) items.Delete(item.Get(), NO_SYNC_OPERATION);
    }
    transaction.commit();
    m_PurgeList.clear();
}

// Lists the children of a folder whose start tag is already written. m_FolderPath holds the chain
// from the root down to the current folder, not every folder seen: with 1, 2, 3 on it, meeting
// folder 1 again is logged and its element stays empty, while siblings don't disturb each other.
void CGenerateInitXml::WriteFolder(CSyncItem* folder) {
    for (long long id : m_FolderPath) {
        if (id == folder->id()) {
            VLOG(1, "CGenerateInitXml::WriteFolder exception: parent cycle at " << folder->Dump());
            return;
        }
    }
    m_FolderPath.push_back(folder->id());
    try {
        // The rows first: items are rewritten (purged input) while the folder is listed.
        std::vector<long long> children;
        m_Engine->ItemsDb().TraverseFolder(folder->id(), [&](CSyncItem* child) { children.push_back(child->id()); });
        for (long long id : children) {
            // Loaded again by id, so the item is judged by its present row, and one deleted since
            // the listing is skipped.
            CSyncItemPtr child = m_Engine->ItemsDb().Load(id);
            if (child && ProcessItem(child.Get())) WriteItem(child.Get());
        }
    } catch (const CInitXmlAborted&) {
        // CInitXmlAborted derives from std::exception; without this handler the next one would log
        // it and the walk would go on.
        throw;
    } catch (const std::exception& e) {
        VLOG(1, "CGenerateInitXml::WriteFolder exception: " << e.what());
    } catch (...) {
        VLOG(1, "CGenerateInitXml::WriteFolder exception: " << CaughtException());
    }
    m_FolderPath.pop_back();
}

void CGenerateInitXml::WriteCommonAttributes(CSyncItem* item) {
    if (HasServerIdColumn(*item)) m_Writer.WriteAttribute("id", item->srv_file_id());
    // The server's name wins over the local one: a file "local.txt" with the server name
    // "Server.txt" is written as "Server.txt".
    m_Writer.WriteAttribute("name", item->has_server_name() ? item->server_name() : item->name());
}

void CGenerateInitXml::WriteItem(CSyncItem* item) {
    // Both recovery cases are settled before an element is opened, so a skipped item leaves no
    // half-written tag. The obsolete case comes first: such an item is counted and never aborts,
    // even with m_AbortOnRecovery set.
    if (item->HasFlag(FLAG_RECOVERY)) {
        if (item->status() == AgentObsolete) {
            ++m_LeftOutRecoveryItems;
            return;
        }
        if (m_AbortOnRecovery) {
            VLOG(3, "Sync init xml aborted: " << item->Dump());
            throw CInitXmlAborted();
        }
    }
    try {
        const bool dirty = IsDirtyForService(*item);
        if (item->IsFolder()) {
            m_Writer.WriteStartElement("folder", false);
            WriteCommonAttributes(item);
            m_Writer.WriteAttribute("date", static_cast<long long>(item->mtime()));
            m_Writer.WriteAttribute("perm", ServicePermissions(*item));
            if (OnSubpath(*item)) m_Writer.WriteAttribute("onsubpath", "Y");
            if (item->has_original_name()) m_Writer.WriteAttribute("servername", item->original_name());
            if (item->has_lock_id()) m_Writer.WriteAttribute("lid", item->lock_id());
            if (dirty) m_Writer.WriteAttribute("dirty", "Y");
            m_Writer.WriteCloseElement();
            // Recurses between the start and end tags, so the children are nested in this element.
            WriteFolder(item);
            m_Writer.WriteEndElement();
            return;
        }
        m_Writer.WriteStartElement("file", false);
        WriteCommonAttributes(item);
        m_Writer.WriteAttribute("size", item->size());
        m_Writer.WriteAttribute("date", static_cast<long long>(item->mtime()));
        if (item->has_original_name()) m_Writer.WriteAttribute("servername", item->original_name());
        if (item->has_md5()) m_Writer.WriteAttribute("md5", item->md5());
        if (item->has_srv_lut()) m_Writer.WriteAttribute("lut", item->srv_lut());
        if (item->has_lock_id()) m_Writer.WriteAttribute("lid", item->lock_id());
        if (dirty) m_Writer.WriteAttribute("dirty", "Y");
        CDirectoryEntry original;
        // The cache is asked only for a pending update. The plain size and date come from the
        // item's row, the unapplied ones from the cached original.
        if (item->status() == PendingUpdate && m_Engine->FileCache().GetFileInfo(item, REQ_TYPE_ORIGINAL, original)) {
            m_Writer.WriteAttribute("unapplied_size", static_cast<long long>(original.m_Size));
            m_Writer.WriteAttribute("unapplied_date", static_cast<long long>(original.m_ModificationTime));
        }
        m_Writer.WriteEmptyCloseElement();
    } catch (const CInitXmlAborted&) {
        throw;
    } catch (const std::exception& e) {
        VLOG(1, "CGenerateInitXml::WriteItem exception: " << e.what());
    } catch (...) {
        VLOG(1, "CGenerateInitXml::WriteItem exception: " << CaughtException());
    }
}

bool CGenerateInitXml::ProcessItem(CSyncItem* item) {
    // The purge must come first: it changes the item in place, and the switch then sees the new
    // status. A pending delete with a server id becomes InSync here and is written, where without
    // the purge it would be left out.
    if (m_PurgeInput && PurgeInputQueue(item)) return false;
    switch (item->status()) {
        case NewPlaceholder:
        case PendingDelete:
            return false;
        case AgentObsolete:
            return !m_Engine->UpdateScheduler().HasPendingResponse(item->id());
        case AgentDirty:
        case DirtyRejected:
            return !item->HasFlag(FLAG_CONFLICT);
        case ServerDirty:
            // A folder is written in any case, so its children aren't lost with it. A file needs
            // the rename flag; one that only waits for new content is left out.
            return item->IsFolder() || item->HasFlag(FLAG_REQ_RENAME);
        default:
            return true;
    }
}

bool CGenerateInitXml::PurgeInputQueue(CSyncItem* item) {
    CItemsDb& items = m_Engine->ItemsDb();
    switch (item->status()) {
        case PendingDelete:
            // The service still knows an item with an id, so the delete is taken back and the row
            // is kept. Without an id there is nothing to return to, and the row is queued for
            // Purge().
            if (HasServerIdColumn(*item)) {
                item->set_status(InSync);
                item->set_flags(0);
                items.Update(item, NO_SYNC_OPERATION);
                return false;
            }
            m_PurgeList.push_back(item->id());
            return true;
        case ServerDirty: {
            if (item->HasFlag(FLAG_REQ_RENAME)) {
                item->ClearFlag(FLAG_REQ_RENAME);
                // Forgets the new name by putting the local one in its place. This lasts only if a
                // running download keeps the row as it is; the branch further down sets the server
                // name to null.
                if (item->has_name()) item->set_server_name(item->name());
            }
            // The status and FLAG_REQ_UPDATE stay, so the transfer can finish. False only means
            // "not purged": with the rename flag gone, ProcessItem() still leaves this file out of
            // the document.
            if (!item->IsFolder() && item->HasFlag(FLAG_REQ_UPDATE) &&
                m_Engine->FileCache().InTransfer(item, REQ_TYPE_ORIGINAL)) {
                items.Update(item, NO_SYNC_OPERATION);
                return false;
            }
            item->ClearFlag(FLAG_REQ_UPDATE);
            // With a local name the row becomes InSync; without one it has never been given a
            // place here and goes to the purge list.
            if (item->has_name()) {
                item->set_server_name_null();
                item->set_status(InSync);
                item->set_flags(0);
                items.Update(item, NO_SYNC_OPERATION);
                return false;
            }
            // The flags cleared above aren't stored, so the row keeps its old state if the later
            // delete fails.
            m_PurgeList.push_back(item->id());
            return true;
        }
        default:
            return false;
    }
}

}  // namespace velko::sync
