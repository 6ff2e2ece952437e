#pragma once
// The agent module through which the service drives the upload of file content ("Store
// Module"). It owns the store engine (which owns the chunk upload), receives the service's file
// requests, cancels and backup notices, checks them, turns each file request into a backup
// request and posts its start to the engine's worker, where everything else happens. It adapts
// the engine to logins, disconnections, the account's transfer limits and the network
// adapter's backup mode.
//
// Threads: handlers, session events and the adapter callback run on the main loop; none of
// them touches engine state: every effect is posted to the worker, in call order. Only
// InternalDump waits for the worker.
#include <map>
#include <string>
#include <vector>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/store/BackupRequest.h"
#include "Agent/store/CacheRequest.h"
#include "Agent/store/CopyRequest.h"
#include "Agent/store/PushRequest.h"
#include "Agent/store/SignatureRequest.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"

namespace velko {

class CMessage;

class CStoreModule final : public CAgentService<CStoreModule>,
                           public CProtocolModule,
                           public CBasicProtocolClient,
                           public CNetworkAdapterServiceClient,
                           public CTarget {
public:
    CStoreModule() : CProtocolModule("Store Module") {}
    ~CStoreModule() { Halt(); }

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    void NetworkAdapterSettingsChanged(const SAdapterSettings& old, const SAdapterSettings& now) override;

    // Message handlers (main loop).
    void HandleRequestFile2(CMessage& message);
    void HandleCancelFileReq(CMessage& message);
    void HandleReqMd5(CMessage& message);
    void HandleReqAnyFile(CMessage& message);
    void HandleNotifyPushList(CMessage& message);
    void HandleDeltaConf(CMessage& message);
    void HandleNotifyBackupExclusions(CMessage& message);
    void HandleNotifyBackupDelayingRules(CMessage& message);

    void ProcessRequest(unsigned msgId, const std::map<std::string, std::string>& parameters);
    // The entries of a push list; false when the document is not one. expires: seconds since 1970.
    static bool ParsePushList(CStoreEngine* engine, const std::string& body, long now,
                              std::vector<CBackupRequestPtr>& requests);

    CStoreEngine& Engine() { return m_Engine; }

    // Two-way sync's requests (any thread): each builds its request here and posts its start to
    // the engine's worker without waiting. The completions run on the worker.
    void ProcessCacheRequest(const SCacheRequest& request);
    // A cache copy made ahead of a request likely to follow (its completion is not called).
    void WarmCacheCopy(const SCacheRequest& request);
    void PushCachedFile(const SPushRequest& request);
    void ProcessSignatureRequest(const SSignatureRequest& request);
    void ProcessCopyRequest(const SCopyRequest& request);
    void AbortCopy(int64_t requestId);
    void AbortByFilename(const std::string& filename);
    // Sync work files no request holds go (two-way sync holds no command).
    void DropStaleSyncCopies();

private:
    void SendOk(unsigned msgId);
    void SendError(unsigned msgId, const std::string& text);

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Protocol = nullptr;
    CStoreEngine m_Engine;
};

}  // namespace velko
