#pragma once
// The one published instance of a process-wide service, e.g.
// CAgentService<CKernelEventManager>::s_Instance. The service sets it while it runs and
// withdraws it when it goes away; users check for null.
//
// The pointer is a plain one and belongs to the main thread: services publish and withdraw
// themselves there (Initialize and Halt), and the main loop reads it freely. A worker thread
// reads it only when the service was published before the worker started and is withdrawn only
// after the worker has stopped (the store engine's worker and its own upload module), or takes
// the service it needs when it starts (the share-info worker and the load service); otherwise
// it posts the call to the main loop (the share-info worker asking for a new store status). A
// null check on a worker followed by a call can otherwise meet a module that is halting.
namespace velko {

template <class T>
struct CAgentService {
    static inline T* s_Instance = nullptr;
};

}  // namespace velko
