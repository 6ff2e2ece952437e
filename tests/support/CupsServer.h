#pragma once
// A private CUPS scheduler for printing tests: Debian's cupsd with a temporary ServerRoot,
// listening on one loopback port only (no local socket, no browsing, no DNS-SD), with raw
// queues that keep every document they receive (PreserveJobFiles): the document of job N is
// DocumentOf(N), byte for byte as the client sent it. Point the client at it with
// CUPS_SERVER=ServerName() (libcups reads it per thread; cupsSetServer(nullptr) rereads it).
// The scheduler ends with the object, also when a test fails (CChildProcess).
//
// Why raw queues and not a queue feeding ippeveprinter: ippeveprinter registers itself over
// DNS-SD and stops without an Avahi daemon (which would also reach beyond loopback).
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::testing {

class CCupsServer {
public:
    struct SQueue {
        std::string name;
        std::string description;  // printer-info
        bool isDefault = false;
        bool stopped = false;
    };

    // Whether cupsd is installed here.
    static bool Available();

    CCupsServer() = default;
    ~CCupsServer() { Stop(); }
    CCupsServer(const CCupsServer&) = delete;
    CCupsServer& operator=(const CCupsServer&) = delete;

    // Writes the configuration and starts the scheduler; true once it accepts connections.
    bool Start(const std::vector<SQueue>& queues);
    void Stop();

    int Port() const { return m_Port; }
    std::string ServerName() const { return "127.0.0.1:" + std::to_string(m_Port); }
    // The kept document of a job, or empty when there is none.
    std::string DocumentOf(int jobId) const;
    // How many documents the queues kept.
    size_t KeptDocumentCount() const;
    // The scheduler's error log (for failure messages).
    std::string ErrorLog() const;

private:
    CTempFolder m_Folder;
    CChildProcess m_Daemon;
    int m_Port = 0;
};

}  // namespace velko::testing
