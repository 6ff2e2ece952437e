#pragma once
// The one published instance of a process-wide service, e.g.
// CAgentService<CKernelEventManager>::s_Instance. The service sets it while it runs and
// withdraws it when it goes away; users check for null.
namespace velko {

template <class T>
struct CAgentService {
    static inline T* s_Instance = nullptr;
};

}  // namespace velko
