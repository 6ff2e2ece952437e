/*
 * Creates a local folder on the service, as a folder below its parent or, for an item without a
 * parent, as a project. SendCommand checks and sends; HandleCommit stores the id received and lets
 * the children go on; HandleError retries, renames or gives up. When the name is taken, a second
 * request asks for the project list or the project's listing, to see whether the folder was
 * already created there by an earlier attempt. The flags m_CheckingOwnProject and
 * m_CheckingListedFolder tell the handlers which request an answer belongs to, and the Sent
 * members keep what was asked for.
 */
#include "Agent/sync/commands/CreateFolderCommand.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "Agent/sync/changes/ProjectXmlParser.h"
#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

bool IsProjectRoot(const CSyncItem& item) { return item.IsFolder() && item.parent_id() == 0; }

// A decimal value of the answer; 0 when it is no number.
long long ReadNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

constexpr uint16_t kListingType = 191;

// The folder named name right below the folder or project parentId in the listing of the project
// projectId; false when the listing holds none or cannot be read (a listing of another project
// among them).
bool FindListedFolder(const std::string& listing, const std::string& projectId, const std::string& parentId,
                      const std::string& name, SProjectXmlElement& found) {
    CProjectXmlParser parser;
    if (!parser.OpenMemory(listing.data(), listing.size())) return false;
    // The ids of the project and the folders around the element read.
    std::vector<std::string> open;
    try {
        // The stack open is the path to the element being read. With project P holding folder A,
        // and A holding "Docs", the stack is P, A when "Docs" starts: it matches for parent A but
        // not for parent P, as only the innermost id is compared.
        for (int event; (event = parser.ReadNext()) != CProjectXmlParser::END_OF_DOCUMENT;) {
            const SProjectXmlElement& element = parser.m_Element;
            switch (event) {
                case CProjectXmlParser::PROJECT_START:
                    // The listing has to begin with the project asked for, and only once. An empty
                    // project has no folder to find.
                    if (!open.empty() || parser.m_Empty || element.m_Id != projectId) return false;
                    open.push_back(element.m_Id);
                    break;
                case CProjectXmlParser::FOLDER_START:
                    if (open.empty()) return false;
                    if (open.back() == parentId && element.m_Name == name && !element.m_Id.empty()) {
                        // A copy is needed, because element refers to the parser's own member,
                        // which goes away with the parser.
                        found = element;
                        return true;
                    }
                    // An empty folder holds nothing to search; pushed, its id would stay on the
                    // stack with no end event to take it off.
                    if (!parser.m_Empty) open.push_back(element.m_Id);
                    break;
                case CProjectXmlParser::FOLDER_END:
                case CProjectXmlParser::PROJECT_END:
                    if (open.empty()) return false;
                    open.pop_back();
                    break;
                default:
                    break;
            }
        }
    } catch (const CProjectXmlException& e) {
        // Damage counts only up to the match: a folder found before the broken place has already
        // been returned, otherwise the result is false.
        VLOG(1, "Sync: project listing of " << LogText(projectId) << " not read: " << e.what());
    }
    return false;
}

}  // namespace

const char* CCreateFolderCommand::Kind() const { return CREATE_FOLDER_COMMAND; }

// While a rename is still to be announced the local name counts, otherwise the server-side one.
// The project request and the report of a rejected project both use it, so they show the same
// name.
const std::string& CCreateFolderCommand::CurrentName(const CSyncItem& item) {
    if (item.HasFlag(FLAG_NOTIFY_RENAME)) return item.LocalName();
    return item.ServerSideName();
}

void CCreateFolderCommand::Abort(CCommandContext& context) {
    CAgentItemCommand::Abort(context);
    // The command may be gone from here on: only the context is used.
    CSyncItem* item = context.SafeItem();
    // The children may have been waiting for this folder; they are taken up only if the item still
    // exists and is valid on the service.
    if (item && item->IsServerValid()) context.m_UpdateEngine->UpdateScheduler().ProcessChildren(item);
}

void CCreateFolderCommand::SendCommand(CCommandContext& context) {
    // Checked on each run, as the item may have been created, moved or removed while the command
    // waited.
    if (!IsFolderCreateUpdate(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    CItemsDb& items = engine->ItemsDb();
    if (items.GetPermissions(*item) < PERM_CREATE) {
        // The command ends without a request either way; the notice is given only for an item
        // whose parent is valid.
        if (items.IsParentValid(*item)) engine->NotifyPermissionsDenied(item, PERM_CREATE);
        Finish(context);
        return;
    }
    // Returns without Finish, so the command stays and a later run repeats the checks above.
    if (ShouldPostpone(context) || !CanSendRequest(context)) return;
    if (item->parent_id() == 0) {
        SendCreateProjectCommand(context, false);
        return;
    }
    // The request names the parent by its id on the service, so the parent has to be valid there
    // first.
    if (CheckParentValid(context)) SendCreateFolderCommand(context);
}

void CCreateFolderCommand::SendCreateFolderCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::map<std::string, std::string> params;
    params["projectid"] = engine->PathCache().ProjectIdForItem(item);
    params["parentid"] = engine->ItemsDb().SrvParentId(*item);
    params["folder"] = item->LocalName();
    params["timestamp"] = std::to_string(item->mtime());
    std::string metainfo;
    // Hex text carries arbitrary bytes through a text parameter. If the metainfo cannot be loaded,
    // the folder is created without it.
    if (os::LoadMetainfo(engine->PathCache().Path(item), metainfo) == os::kSuccess)
        params["metainfo"] = CHexEncoding::Encode(metainfo);
    // An item that already has an id on the service sends it along; a new folder has none and
    // leaves the field out.
    if (item->has_srv_file_id() && !item->srv_file_id().empty()) params["fileid"] = item->srv_file_id();
    if (CConflictRecordPtr conflict = CConflictRecord::Find(engine->ItemsDb().Connection(), item->id()))
        params["conflictid"] = conflict->m_FileId;
    // The folder can be renamed or moved while the answer is on its way. The commit needs the name
    // the service was given, and a takeover is allowed only if name and parent are still those
    // sent.
    m_NameSent = item->LocalName();
    m_ProjectIdSent = params["projectid"];
    m_ParentIdSent = params["parentid"];
    // The next answer belongs to the creation; with the flag left set, HandleCommit would read it
    // as a listing.
    m_CheckingListedFolder = false;
    SendRequest(context, kCreateFolderType, "cl_sync_create_folder", params);
}

void CCreateFolderCommand::SendCreateProjectCommand(CCommandContext& context, bool generateName) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::map<std::string, std::string> params;
    if (generateName) {
        // The generator looks at the known projects and starts from the local name. Its counter
        // carries on from one refusal to the next, so a further attempt does not repeat the name
        // just refused.
        params["project"] = m_NameGenerator.Generate(engine->ProjectsDb(), item->LocalName());
    } else {
        // Puts the counter back to 0, which HandleError reads as "sent under the folder's own
        // name".
        m_NameGenerator.Reset();
        params["project"] = CurrentName(*item);
        if (engine->ProjectsDb().IsExternal(item->id())) params["merge"] = "N";
    }
    const std::string message = engine->LocalUpdate().EncryptedMessage(item);
    if (!message.empty()) params["encryptedmessage"] = message;
    // Two names are kept because they can differ: the local name goes to the commit, while the
    // name the service was asked for, possibly a generated one, is looked up in the project list.
    m_NameSent = item->LocalName();
    m_ProjectNameSent = params["project"];
    m_CheckingOwnProject = false;
    SendRequest(context, kCreateProjectType, "cl_sync_create_project", params);
}

bool CCreateFolderCommand::TakeOverOwnProject(CCommandContext& context, const std::string& body) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // An unreadable list counts as no match, and the caller goes on to a generated name.
    SProjectListResponse list;
    // No engine: the local tables are asked below, for the one project that matters.
    if (!CRequestProjectsCommand::ParseResponse(nullptr, list, body)) return false;
    const SProjectInfo* own = nullptr;
    for (const SProjectInfo& info : list.m_Projects) {
        // Each condition rules out a project that is not this folder's. For user 77 who sent
        // "Plans", a "Plans" owned by 78 is passed over, and so is one of their own whose id
        // another local item holds; the first that remains is taken.
        if (info.Subscribed && !info.ProjectId.empty() && info.Name == m_ProjectNameSent &&
            info.OwnerId == engine->Config()->UserId() &&
            !engine->ItemsDb().FindItemWithFileId(info.ProjectId, std::string())) {
            own = &info;
            break;
        }
    }
    if (!own) return false;
    VLOG(3, "Sync: project " << m_ProjectNameSent << " (ID " << own->ProjectId
                             << ") was made for this folder by an answer never committed, taken over: " << item->Dump());
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    // As a merge: what the service holds and what is on disk are compared before anything is sent.
    if (!engine->LocalUpdate().CommitFolderCreated(item, own->ProjectId, m_NameSent, true)) {
        // The rollback restores the row and ReloadItem the object. The pointer item is not used
        // after this; the caller's next step fetches it again from the context.
        transaction.rollback();
        context.ReloadItem();
        return false;
    }
    // 0 means that the list gave no permissions, so those already stored are kept.
    if (own->Permissions != 0)
        engine->ItemsDb().UpdateFolderPermissions(item, EItemPermissions(own->Permissions | PERM_SUBSCRIBED));
    engine->ProjectsDb().UpdateOwner(engine->ProjectsDb().FindForRoot(item->id()).Get(), own->OwnerId);
    transaction.commit();
    // Only after the commit do the children find the new id of their parent in the table, which
    // their own requests send as "parentid".
    Scheduler(context).ProcessChildren(item);
    Finish(context);
    return true;
}

bool CCreateFolderCommand::TakeOverListedFolder(CCommandContext& context, const std::string& body) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // Moved or renamed meanwhile: the folder refused is not this one any more.
    if (!IsFolderCreateUpdate(context) || IsProjectRoot(*item) || item->LocalName() != m_NameSent ||
        engine->ItemsDb().SrvParentId(*item) != m_ParentIdSent)
        return false;
    // The name and parent still match what was sent, so a folder found under those values is the
    // one that caused the refusal.
    SProjectXmlElement listed;
    if (!FindListedFolder(body, m_ProjectIdSent, m_ParentIdSent, m_NameSent, listed)) return false;
    // Two items must not share one id. If another row holds it, the listed folder belongs to that
    // row and the name really is taken.
    if (CSyncItemPtr other = engine->ItemsDb().FindItemWithFileId(listed.m_Id, std::string())) {
        VLOG(3, "Sync: folder " << m_NameSent << " (ID " << LogText(listed.m_Id) << ") on the service is "
                                << other->Dump() << ", not taken over");
        return false;
    }
    VLOG(3, "Sync: folder " << m_NameSent << " (ID " << LogText(listed.m_Id)
                            << ") was made for this folder by an answer never committed, taken over: " << item->Dump());
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    // The last argument marks a merge, as in TakeOverOwnProject: the listed folder may already
    // hold something.
    if (!engine->LocalUpdate().CommitFolderCreated(item, listed.m_Id, m_NameSent, true)) {
        transaction.rollback();
        context.ReloadItem();
        return false;
    }
    // PERM_NONE means that the listing gave no permissions; the stored ones stay.
    if (listed.m_Perm != PERM_NONE) engine->ItemsDb().UpdateFolderPermissions(item, listed.FolderPermissions());
    transaction.commit();
    Scheduler(context).ProcessChildren(item);
    Finish(context);
    return true;
}

void CCreateFolderCommand::WaitNameTaken(CCommandContext& context) {
    // Treats the taken name like any other general error; if that handling declines it, the
    // command tries again after the general delay instead of ending.
    if (!ProcessGeneralErrorResponse(context, RESPONSE_EXISTS)) Scheduler(context).SetDelay(this, GENERAL_FAIL_DELAY);
}

void CCreateFolderCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string& body) {
    // An answer to one of the two checks is no creation reply and must not reach the parsing
    // below. Each flag is cleared before its handler runs, because the handler may send a new
    // request whose answer has to be read normally.
    if (m_CheckingOwnProject) {
        m_CheckingOwnProject = false;
        if (!TakeOverOwnProject(context, body)) SendCreateProjectCommand(context, true);
        return;
    }
    if (m_CheckingListedFolder) {
        m_CheckingListedFolder = false;
        if (!TakeOverListedFolder(context, body)) WaitNameTaken(context);
        return;
    }
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::map<std::string, std::string> answer;
    ParseResponse(answer, body);
    const bool projectRoot = item->parent_id() == 0;
    // Only the one character "Y" means the service merged the folder into one it had.
    const bool merged = answer.count("merge") && answer["merge"] == "Y";
    const std::string fileId = answer[projectRoot ? "projectid" : "folderid"];

    // Id, permissions and owner become visible together; a stop in between leaves the row
    // uncommitted, and the folder is asked for again.
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    // Gets the name that was sent rather than the present one, so a rename made during the request
    // can still be recognised.
    const bool committed = engine->LocalUpdate().CommitFolderCreated(item, fileId, m_NameSent, merged);
    if (projectRoot && !committed) {
        // Another item holds that project id: this one asks for a project of its own under a
        // generated name. The row stays as it was.
        transaction.rollback();
        context.ReloadItem();
        SendCreateProjectCommand(context, true);
        return;
    }
    // The subscribed bit is set with "or", so it does no harm if the service sent it already: 40
    // becomes 1064, and 1064 stays 1064. Without the field the stored permissions are kept.
    auto permissions = answer.find("permissions");
    if (permissions != answer.end())
        engine->ItemsDb().UpdateFolderPermissions(
            item, EItemPermissions(ReadNumber(permissions->second) | PERM_SUBSCRIBED));
    // Only a project has an owner row; for a folder the field is ignored.
    auto owner = answer.find("owneruserid");
    if (projectRoot && owner != answer.end())
        engine->ProjectsDb().UpdateOwner(engine->ProjectsDb().FindForRoot(item->id()).Get(),
                                         ReadNumber(owner->second));
    transaction.commit();

    // Follows the commit so that the children see the new id, and precedes Finish because the item
    // is still at hand.
    Scheduler(context).ProcessChildren(item);
    Finish(context);
}

void CCreateFolderCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    if (m_CheckingOwnProject) {
        // The project list was refused: the name stays taken.
        m_CheckingOwnProject = false;
        // Without the list there is no telling whose project it is, so a generated name is the way
        // on that cannot take over a stranger's project.
        SendCreateProjectCommand(context, true);
        return;
    }
    if (m_CheckingListedFolder) {
        // The listing was refused: the name stays taken.
        m_CheckingListedFolder = false;
        WaitNameTaken(context);
        return;
    }
    if (code == RESPONSE_NOT_FOUND) {
        // A count equal to kNotFoundRetries still waits once more; the command ends at the first
        // one above it.
        if (m_RetryCount > kNotFoundRetries)
            Finish(context);
        else
            Scheduler(context).SetDelay(this, NOT_FOUND_DELAY);
        return;
    }
    if (code == RESPONSE_PERMISSION_NOT_ALLOWED) {
        engine->NotifyPermissionsDenied(item, PERM_CREATE);
        Finish(context);
        return;
    }
    // Codes that this branch does not deal with fall through to the general handling at the end.
    if (IsProjectRoot(*item)) {
        if (code == RESPONSE_EXISTS) {
            // Only a refusal of the folder's own name leads to the list. For "Plans" refused at
            // counter 0 the list is asked for; if it shows no project to take over, a generated
            // name is sent, and a refusal of that one goes straight to the next name.
            if (m_NameGenerator.Counter() == 0 && !m_ProjectNameSent.empty()) {
                // The service may hold the project under this very name because it made it for
                // this folder and the agent stopped before it committed the answer: asked again,
                // that project would stay empty beside a second one. The project list tells.
                m_CheckingOwnProject = true;
                SendRequest(context, CRequestProjectsCommand::kRequestType, "cl_sync_req_projects", {});
                return;
            }
            SendCreateProjectCommand(context, true);
            return;
        }
        if (code == RESPONSE_OUT_OF_PROJECTS) {
            // The command stays and asks again later, since the limit can be lifted without any
            // change to the folder.
            Scheduler(context).SetDelay(this, OUT_OF_PROJECTS_RETRY_DELAY);
            return;
        }
        if (code == RESPONSE_REJECTED) {
            // The report is put together while the row still exists, because path, name and
            // project id all come from the item that may be deleted below.
            StringMap params;
            params["path"] = engine->PathCache().Path(item);
            params["name"] = CurrentName(*item);
            engine->ReportError(SYNC_ERROR_CREATE_PROJECT_FAILED, params, engine->PathCache().ProjectIdForItem(item));
            // An external project's row is removed from the table, while any other project stays
            // as a rejected item.
            if (engine->ProjectsDb().IsExternal(item->id()))
                engine->ItemsDb().Delete(item, NO_SYNC_OPERATION);
            else
                engine->ItemsDb().MarkRejected(item);
            Finish(context);
            return;
        }
    } else if (code == RESPONSE_EXISTS && !item->HasFlag(FLAG_CONFLICT) && !m_ProjectIdSent.empty() &&
               !m_ParentIdSent.empty()) {
        // The service may hold a folder of this name below the parent because it made it for this
        // folder and the agent stopped before it committed the answer: asked again, the request
        // is refused for good. The project's listing tells.
        m_CheckingListedFolder = true;
        // Asks for the whole project by the id that was sent; FindListedFolder then searches it
        // below the parent. Items flagged as conflicts do not come here and are handled as general
        // errors.
        SendRequest(context, kListingType, "cl_sync_req_database_status", {{"projectid", m_ProjectIdSent}});
        return;
    }
    // The last resort for each code not settled above: if the shared handling does not know it
    // either, the command waits and tries again rather than ending.
    if (!ProcessGeneralErrorResponse(context, code)) Scheduler(context).SetDelay(this, GENERAL_FAIL_DELAY);
}

// Returns a new object that holds only the item id; the caller has to take ownership of it.
CCommand* CreateCCreateFolderCommand(CCommandContext& context) { return new CCreateFolderCommand(context.m_ItemId); }

}  // namespace velko::sync
