// The local update for items that already have a row: a changed entry, a local change that
// meets a pending change of the service, conflicts, revivals and resubmissions.
#include <set>
#include <sys/stat.h>
#include <vector>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

bool IsSpecialEntry(const CDirectoryEntry& entry) {
    const uint32_t type = entry.m_Mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

}  // namespace

CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& reported) {
    CDirectoryEntry fresh;
    const CDirectoryEntry* entry = &reported;
    if (item->HasFlag(FLAG_CONFLICT)) {
        // A conflict item shares its name with the service's item: only its own path tells.
        if (fresh.Load(m_PathCache.Path(item)) != 0) return CSyncItemPtr();
        fresh.m_Name = item->LocalName();
        entry = &fresh;
    }
    if (IsSpecialEntry(*entry)) {
        // The entry turned into something that is never synced: the item vanished.
        CSyncItemPtr parent = item->parent_id() != 0 ? m_ItemsDb.Load(item->parent_id()) : CSyncItemPtr();
        SkipSpecialEntry(parent.Get(), *entry);
        return ObsoleteItem(item);
    }
    bool nodeReplaced = false;
    if (entry->m_Inode != 0) nodeReplaced = m_ItemsDb.UpdateNodeId(item, static_cast<long long>(entry->m_Inode));
    if (item->parent_id() != 0) item->ClearFlag(FLAG_RECOVERY);
    const std::string oldName = item->LocalName();
    HandleLocalProjectRename(item, entry->m_Name);
    if (!HandleUpdateConflict(item, *entry)) HandleModification(item, *entry, std::string());
    CheckConflictFlags(item, entry->m_Inode);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    RecordSnapshot(*item);
    if (item->IsFolder() && (item->LocalName() != oldName || nodeReplaced)) AddScanRequest(item);
    return CSyncItemPtr(item);
}

CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& expectedLut,
                                      const std::string& contentPath) {
    if (item->IsFolder()) return CSyncItemPtr();
    // Content handed in from a link, FIFO or device is not read: the item stays as it was.
    if (IsSpecialEntry(entry)) {
        SkipSpecialEntry(m_ItemsDb.Load(item->parent_id()).Get(), entry);
        return CSyncItemPtr();
    }
    if (entry.m_Inode != 0) m_ItemsDb.UpdateNodeId(item, static_cast<long long>(entry.m_Inode));
    item->ClearFlag(FLAG_RECOVERY);
    CSyncItemPtr result(item);
    if (!HandleUpdateConflict(item, entry)) result = HandleModification(item, entry, expectedLut);
    if (result && result->HasFlag(FLAG_NOTIFY_DIRTY)) {
        SetNewContentPath(result.Get(), contentPath);
        m_ItemsDb.ResetAttribute(*result, "cache-params");
    }
    CheckConflictFlags(item, entry.m_Inode);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    RecordSnapshot(*item);
    return CSyncItemPtr(item);
}

bool CLocalUpdate::HandleLocalProjectRename(CSyncItem* item, const std::string& newName) {
    if (item->parent_id() != 0 || !item->has_name() || item->name() == newName) return false;
    const SProjectNode* node = m_PathCache.FindProjectForItem(item);
    if (node && node->m_Project && node->m_Root && node->m_Project->has_owner_id() &&
        node->m_Project->owner_id() == m_Config->UserId() && node->m_Root->root_type() != EXTERNAL_PROJECT_FOLDER) {
        // The user's own project in the master project folder: renamed on the service too.
        return false;
    }
    item->set_name(newName);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    return true;
}

bool CLocalUpdate::HandleUpdateConflict(CSyncItem* item, const CDirectoryEntry& entry) {
    if (item->status() == AgentObsolete && item->HasFlag(FLAG_REQ_RENAME) && item->has_srv_file_id()) {
        item->set_status(ServerDirty);
        item->set_flags(FLAG_REQ_RENAME);
    } else if (item->status() != ServerDirty && item->status() != PendingUpdate) {
        return false;
    }
    if (item->IsFolder() && !item->HasFlag(FLAG_REQ_RENAME)) {
        VLOG(3, "Sync: folder merge: " << item->Dump());
        // Without a stored server name the service's name is the local name the row had.
        const std::string serverName = item->ServerSideName();
        item->LoadFromScan(entry);
        item->set_status(InSync);
        item->set_flags(FLAG_MERGE);
        if (item->name() == serverName) {
            item->set_server_name_null();
        } else {
            if (!item->has_server_name()) item->set_server_name(serverName);
            item->set_status(ServerDirty);
            item->set_flags(FLAG_REQ_RENAME | FLAG_MERGE);
        }
        return true;
    }
    const bool nameChanged = item->has_name() && item->name() != entry.m_Name;
    const bool modified = item->IsFileModified(entry);
    const bool contentPending = item->HasFlag(FLAG_REQ_UPDATE) || item->status() == PendingUpdate;
    // The service's name is kept when the row had none of its own: it was the old local name.
    if (nameChanged && !item->has_server_name()) item->set_server_name(item->name());
    item->set_name(entry.m_Name);
    ESyncOperation operation = NO_SYNC_OPERATION;
    bool namesAgree = false;
    if (nameChanged) {
        if (item->HasFlag(FLAG_REQ_RENAME)) {
            item->ClearFlag(FLAG_REQ_RENAME);
            operation = ServerRenameOperation(*item);
        }
        if (item->has_server_name() && item->server_name() == entry.m_Name) namesAgree = true;
        else item->SetFlag(FLAG_REQ_RENAME);
    }
    bool merge = false;
    if (!namesAgree) {
        if (!modified) {
            item->UpdateData(entry);
        } else if (contentPending) {
            merge = true;
        } else {
            item->UpdateData(entry);
            item->set_status(AgentDirty);
            item->SetFlag(FLAG_NOTIFY_DIRTY);
        }
    } else if (contentPending) {
        if (modified) merge = true;
        else item->UpdateData(entry);
    } else {
        item->set_server_name_null();
        item->ResetStatus();
        item->UpdateData(entry);
        if (modified) {
            item->set_status(AgentDirty);
            item->SetFlag(FLAG_NOTIFY_DIRTY);
        }
    }
    if (merge) {
        CServerUpdate update(m_Engine, m_Config, m_PathCache, m_ItemsDb, m_ProjectsDb, m_Engine->SyncDb());
        if (!update.MergeWithLocalFile(item, entry)) CreateConflictItem(item, entry);
    }
    if (operation != NO_SYNC_OPERATION) m_ItemsDb.Update(item, operation);
    return true;
}

bool CLocalUpdate::UpdateDataOrRacy(CSyncItem* item, const CDirectoryEntry& entry) {
    if (item->UpdateData(entry)) return true;
    if (item->IsFolder() || !m_Engine || !m_Engine->RacyItems().IsRacy(item->id(), item->mtime())) return false;
    // Same size and second as a snapshot taken within that second: a second write may hide
    // behind them. The upload's content check commits equal content without sending it.
    VLOG(3, "Sync: racy modification time, content check: " << item->Dump());
    item->set_srv_last_mod_user_null();
    item->set_srv_last_mod_user_id(m_Config->UserId());
    item->SetFlag(FLAG_NOTIFY_DIRTY);
    item->ClearContentFlag(CONTENT_FLAG_FILTER);
    return true;
}

CSyncItemPtr CLocalUpdate::HandleModification(CSyncItem* item, const CDirectoryEntry& entry,
                                              const std::string& expectedLut) {
    auto resubmit = [&] {
        ResubmitItemsOp op(m_ItemsDb, false);
        op(item);
    };
    switch (item->status()) {
        case InSync: {
            if (!expectedLut.empty() && expectedLut != item->srv_lut()) return CreateConflictItem(item, entry);
            const bool changed = UpdateDataOrRacy(item, entry);
            const bool renamed = item->UpdateName(entry);
            if (changed || renamed) item->set_status(AgentDirty);
            break;
        }
        case AgentDirty:
            UpdateDataOrRacy(item, entry);
            item->UpdateName(entry);
            break;
        case AgentObsolete:
            if (item->HasFlag(FLAG_NOTIFY_DIRTY)) {
                item->set_status(AgentDirty);
                item->UpdateData(entry);
                item->UpdateName(entry);
                resubmit();
            } else {
                item->ResetStatus();
                const bool changed = item->UpdateData(entry);
                const bool renamed = item->UpdateName(entry);
                if (changed || renamed) {
                    item->set_status(AgentDirty);
                    resubmit();
                } else if (!item->has_srv_file_id()) {
                    item->set_status(AgentDirty);
                    item->set_flags(FLAG_NOTIFY_DIRTY);
                    resubmit();
                }
            }
            break;
        case DirtyRejected: {
            item->UpdateData(entry);
            const bool renamed = item->UpdateName(entry);
            if (renamed || item->parent_id() == 0) item->set_status(AgentDirty);
            break;
        }
        case NewPlaceholder:
            item->ResetServerName();
            item->ResetStatus();
            break;
        case PendingDelete:
            if (item->HasFlag(FLAG_UNSUBSCRIBE)) {
                // Changed while its project is being unsubscribed: the new content never reaches
                // the service, so the folder's removal must keep the file (notify-dirty).
                if (!item->IsFolder() && (item->mtime() != static_cast<long>(entry.m_ModificationTime) ||
                                          item->size() != entry.m_Size))
                    item->SetFlag(FLAG_NOTIFY_DIRTY);
                item->set_mtime(static_cast<long>(entry.m_ModificationTime));
                item->set_size(entry.m_Size);
                if (!entry.m_Name.empty()) item->set_name(entry.m_Name);
            } else if (UpdateDataOrRacy(item, entry)) {
                item->set_status(AgentDirty);
                item->UpdateName(entry);
                if (item->parent_id() != 0) {
                    CSyncItemPtr parent = m_ItemsDb.StrictLoad(item->parent_id());
                    ResetDeleteRequest(parent.Get());
                }
            } else {
                item->UpdateName(entry);
            }
            break;
        case ServerDirty:
        case PendingUpdate:
            break;
    }
    return CSyncItemPtr(item);
}

void CLocalUpdate::CheckConflictFlags(CSyncItem* item, uint64_t inodeAtName) {
    if (item->status() != AgentDirty) return;
    if (!item->IsChanged(CSyncItem::COL_NAME) && !item->IsChanged(CSyncItem::COL_STATUS)) return;
    CSyncItemPtr competitor = m_ItemsDb.GetConflictItem(*item);
    if (competitor && competitor->status() == InSync && inodeAtName != 0 && competitor->has_node_id() &&
        competitor->node_id() != static_cast<long long>(inodeAtName)) {
        // The row still holding the name locally is not the file at that name any more: the
        // names went round (a swap or a longer cycle seen at once by a folder scan), or its file
        // was replaced. Its own pair of the scan (or its own report) renames or obsoletes it, and
        // the rename commands then wait for each other, a cycle broken through a temporary name.
        // Flagged as a conflict, neither rename would ever be sent.
        VLOG(3, "Sync: name holder has left the name: " << competitor->Dump());
        competitor = nullptr;
    }
    if (competitor) {
        if (!competitor->HasFlag(FLAG_CONFLICT)) {
            competitor->SetFlag(FLAG_CONFLICT);
            m_ItemsDb.Update(competitor.Get(), NO_SYNC_OPERATION);
        }
        item->SetFlag(FLAG_CONFLICT);
    } else if (item->HasFlag(FLAG_CONFLICT)) {
        item->ClearFlag(FLAG_CONFLICT | FLAG_FORCE_CONFLICT);
    }
}

CSyncItemPtr CLocalUpdate::CreateConflictItem(CSyncItem* item, const CDirectoryEntry& entry) {
    VLOG(3, "Resolve update conflict: " << item->Dump());
    CSyncItemPtr copy(new CSyncItem(item->parent_id(), entry));
    copy->set_status(AgentDirty);
    copy->set_flags(FLAG_NOTIFY_DIRTY);
    copy->set_permissions(item->permissions());
    if (item->has_watcher_id()) copy->set_watcher_id(item->watcher_id());
    else copy->set_watcher_id_null();
    if (item->status() != InSync) {
        item->ResetLocalName();
        item->ResetFsIds();
    }
    const std::string& itemName = item->has_server_name() ? item->server_name() : item->name();
    if (Utf8CaseInsensitiveCompare(itemName, entry.m_Name) == 0) {
        item->SetFlag(FLAG_CONFLICT);
        copy->SetFlag(FLAG_CONFLICT);
        // Unchanged content is recognised later by these.
        if (item->has_md5()) copy->set_md5(item->md5());
        if (item->has_signature()) copy->set_signature(item->signature());
    }
    m_ItemsDb.Create(copy.Get(), NO_SYNC_OPERATION);
    RecordSnapshot(*copy);
    return copy;
}

CSyncItemPtr CLocalUpdate::ResetDeleteRequest(CSyncItem* item) {
    if (!item || item->status() != PendingDelete) return CSyncItemPtr();
    // The chain of deleted folders up to the first live one (or the top), walked without
    // recursion; a row met twice means the parent links form a cycle.
    std::vector<CSyncItemPtr> chain{CSyncItemPtr(item)};
    std::set<long long> seen{item->id()};
    while (chain.back()->parent_id() != 0) {
        CSyncItemPtr parent = m_ItemsDb.StrictLoad(chain.back()->parent_id());
        if (parent->status() != PendingDelete) break;
        if (!seen.insert(parent->id()).second) {
            throw CConsistencyError("Sync item parent cycle", parent->id(), "");
        }
        chain.push_back(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        CSyncItem* revived = it->Get();
        revived->ResetServerIds();
        revived->set_status(AgentDirty);
        revived->set_flags(FLAG_NOTIFY_DIRTY);
        m_ItemsDb.Update(revived, NO_SYNC_OPERATION);
    }
    return chain.back();
}

std::string CLocalUpdate::EncryptedMessage(CSyncItem* item) {
    return m_ItemsDb.Attribute(*item, "encrypted-message", std::string());
}

void CLocalUpdate::ResubmitItems(CSyncItem* item, bool forgetFileIds) {
    ResubmitItemsOp op(m_ItemsDb, forgetFileIds);
    op(item);
}

void ResubmitItemsOp::operator()(CSyncItem* start) {
    // Depth first in the order the table hands out the children, as a recursive walk would go,
    // but on an explicit stack: a deep tree must not exhaust the engine thread's stack, and a
    // folder met twice (parent links forming a cycle) ends the walk.
    std::vector<CSyncItemPtr> stack{CSyncItemPtr(start)};
    std::set<long long> seen;
    while (!stack.empty()) {
        CSyncItemPtr item = stack.back();
        stack.pop_back();
        if (!seen.insert(item->id()).second) throw CConsistencyError("Sync item parent cycle", item->id(), "");
        const ESyncItemStatus status = item->status();
        if (status == ServerDirty || status == AgentObsolete || status == NewPlaceholder || status == PendingDelete) {
            m_Items.Delete(item.Get(), NO_SYNC_OPERATION);
            continue;
        }
        item->ResetServerName();
        item->set_status(AgentDirty);
        item->set_flags(FLAG_NOTIFY_DIRTY);
        item->set_md5_null();
        item->set_signature_null();
        if (m_ForgetFileIds) item->set_srv_file_id_null();
        m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        if (!item->IsFolder()) continue;
        if (!m_ForgetFileIds && (!item->has_srv_file_id() || item->parent_id() == 0)) m_ForgetFileIds = true;
        // Children are read first and changed afterwards: rows are not rewritten under an open
        // reader of the same table.
        std::vector<CSyncItemPtr> children;
        m_Items.TraverseFolder(item->id(), [&](CSyncItem* child) { children.emplace_back(child); });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}

void CLocalUpdate::AddScanRequest(CSyncItem* folder) {
    if (!m_Engine) return;
    CCommandContext context(m_Engine, folder);
    context.Traits().AddScanRequest(m_PathCache.Path(folder), true);
}

void CLocalUpdate::SetNewContentPath(CSyncItem* item, const std::string& contentPath) {
    if (!m_Engine) return;
    CCommandContext context(m_Engine, item);
    context.Traits().SetNewContentPath(context, contentPath);
}

}  // namespace velko::sync
