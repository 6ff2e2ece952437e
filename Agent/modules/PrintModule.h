#pragma once
// The print module: the service prints a file it holds on this computer's printer
// (srv_print_file), and asks which printers there are (srv_req_printer_list). A print request
// downloads the file through the transfer service into a private temporary file, hands it to
// CUPS as one job (common/print), reports the outcome (cl_notify_print_file_status) and tells
// the user ("show_message"). The client configuration says whether printing is possible
// ("print_enable").
//
// Only PDF documents are printed: the file must begin with "%PDF-", whatever the service calls
// it. Requests are refused with "DISABLED" while remote access or printing is switched off.
//
// Threads: everything on the agent's main loop (the session's dispatcher and the transfer
// service's completion both run there) but the hand-over of a downloaded document to CUPS, which
// reads the whole document to the scheduler: it runs on the print thread ("zmr-print", made with
// the first document, one document at a time), which then removes the file and posts the
// outcome back to the main loop. Halt waits for a hand-over under way; documents still waiting
// are dropped unprinted.
// Files: the download goes to a file made with mkstemp (0600) in a private folder (0700) of the
// agent, under $XDG_RUNTIME_DIR, or the cache folder when there is none; nothing else is written.
// A document may hold at most the setting print_document_limit_mb (256 MiB by default): the
// download of a larger one ends at the chunk that would pass it, reported as a failed transfer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/store/transfer/TransferService.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CInternalDump;

// One print job, from the accepted request to the end of its download.
class CPrintTask {
public:
    std::string m_Name;      // the last component of the request's "filename"
    std::string m_Username;  // "from_user"
    std::string m_MimeType = "application/pdf";
    bool m_DeleteFile = false;  // m_Filename was made for this task and goes with it
    std::string m_Filename;
    std::string m_PrinterID;  // empty: the default printer
    std::string m_JobID;
    int m_NumberOfCopies = 1;

    CPrintTask() = default;
    explicit CPrintTask(const std::string& name);

    // Makes the private temporary file; false (errno set) when the folder or the file cannot be
    // made safely.
    bool GenerateFilename();
    // Hands the downloaded file to the printer; true once the scheduler has the job.
    bool Print() const;
    void DeleteTemporalFiles();
    void InternalDump(CInternalDump& dump) const;

    static bool IsAnyPrinterAvailable();
    // The private folder of the print files (made 0700 when missing); empty, with errno set,
    // when it cannot be made or is not this user's private folder.
    static std::string PrintFolder();
};

class CPrintModule : public CProtocolModule, public CBasicProtocolClient, public CTarget, private CNoncopyable {
public:
    CPrintModule() : CProtocolModule("Print Module") {}
    ~CPrintModule() { Halt(); }

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnRequestClientConfiguration(TStringMap& configuration) override;

    void HandleReqGetPrinterList(CMessage& message);
    void HandleReqPrintFile(CMessage& message);
    void TransferFinished(uint32_t fileId, CTransferService::EResult result, const std::string& text);

    std::string CreatePrinterList() const;
    static std::string CreatePrintFileStatusXML(const std::string& jobId, const std::string& status,
                                                const std::string& reason);
    // key's text with the two "%s" replaced by first and second, cut to size - 1 bytes at a
    // character boundary (the text goes into an event, which carries UTF-8 only).
    static std::string FormatMessage(const std::string& format, const std::string& first, const std::string& second,
                                     size_t size);

    size_t TaskCount() const { return m_PrintTasks.size(); }
    // What hands a downloaded document to the printer, on the print thread: CPrintTask::Print
    // unless a test sets another before the first document.
    using PrintFunction = std::function<bool(const CPrintTask&)>;
    void SetPrintFunction(PrintFunction print) { m_Print = std::move(print); }

private:
    enum class EOutcome { kAborted, kTransferFailed, kPrinted, kPrintFailed };
    // Sends the status and tells the user; the task's file is gone by then.
    void Report(const CPrintTask& task, EOutcome outcome);
    // Queues the downloaded task on the print thread; false when there is none.
    bool HandOver(CPrintTask task);
    void SendPrintFileStatus(const std::string& jobId, const std::string& status, const std::string& reason);
    void SendPrintFileStatus(uint32_t id, const std::string& jobId, const std::string& status,
                             const std::string& reason);
    void EmptyHandle(CMessage& reply);
    bool RemoteAccessAllowed() const;
    void RemoveHandlers();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    std::map<uint32_t, CPrintTask> m_PrintTasks;
    std::set<uint32_t> m_StatusReplies;  // ids of our status messages whose answer may still come
    bool m_HandlersInstalled = false;
    PrintFunction m_Print;
    std::atomic<bool> m_Halting{false};  // set by Halt: the print thread prints nothing more
    CCallQueueForLoop m_MainCalls;        // the print thread's outcomes, to the main loop
    std::unique_ptr<CThreadWithLoop> m_Printer;  // declared last: stopped before the rest goes
};

}  // namespace velko
