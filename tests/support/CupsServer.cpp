/*
 * Runs a private cupsd out of a temporary folder. Start writes the folders, the two configuration
 * files and the queue list, launches the scheduler and waits until its port answers. Afterwards
 * the spool folder is the record of what clients sent, and DocumentOf and KeptDocumentCount read
 * it directly from disk without asking the scheduler. Stop ends only the process; the files last
 * as long as the object.
 */
#include "tests/support/CupsServer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

namespace velko::testing {
namespace {

const char* const kDaemon = "/usr/sbin/cupsd";

}  // namespace

bool CCupsServer::Available() { return access(kDaemon, X_OK) == 0; }

bool CCupsServer::Start(const std::vector<SQueue>& queues) {
    // The path is empty when the temporary folder could not be created.
    if (!Available() || m_Folder.Path().empty()) return false;
    const std::string root = m_Folder.Path();
    // The scheduler started by root hands files to the "lp" user: the folders must be
    // searchable, and nothing in them writable by others.
    chmod(root.c_str(), 0755);
    for (const char* folder : {"conf", "spool", "cache", "state", "tmp", "logs"})
        chmod(m_Folder.MakeFolder(folder).c_str(), 0755);
    // The port is chosen first because the configuration has to name it.
    m_Port = FreePort();
    // MaxJobs 0 lifts the limit on kept jobs, so early documents are not purged while a test still
    // wants them.
    m_Folder.Write("conf/cupsd.conf",
                   "Listen 127.0.0.1:" + std::to_string(m_Port) +
                       "\n"
                       "LogLevel info\n"
                       "WebInterface No\n"
                       "Browsing No\n"
                       "DefaultAuthType None\n"
                       "PreserveJobFiles Yes\n"
                       "PreserveJobHistory Yes\n"
                       "MaxJobs 0\n"
                       "<Location />\nOrder allow,deny\nAllow from 127.0.0.1\n</Location>\n");
    m_Folder.Write("conf/cups-files.conf", "ServerRoot " + root + "/conf\nRequestRoot " + root + "/spool\nCacheDir " +
                                               root + "/cache\nStateDir " + root + "/state\nTempDir " + root +
                                               "/tmp\nAccessLog " + root + "/logs/access_log\nErrorLog " + root +
                                               "/logs/error_log\nPageLog " + root +
                                               "/logs/page_log\nPrintcap " + root + "/state/printcap\nFileDevice Yes\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n");
    std::string printers;
    // A default, stopped queue "a" becomes a block from <DefaultPrinter a> to </DefaultPrinter>
    // with State Stopped; the closing tag must match the opening one.
    for (const SQueue& queue : queues) {
        // A device nobody writes: the raw queue keeps the document in its spool and ends the job.
        printers += std::string(queue.isDefault ? "<DefaultPrinter " : "<Printer ") + queue.name + ">\n" +
                    "Info " + queue.description + "\nDeviceURI file:///dev/null\nState " +
                    (queue.stopped ? "Stopped" : "Idle") + "\nAccepting Yes\nShared No\n" +
                    (queue.isDefault ? "</DefaultPrinter>\n" : "</Printer>\n");
    }
    m_Folder.Write("conf/printers.conf", printers);
    for (const char* file : {"conf/cupsd.conf", "conf/cups-files.conf", "conf/printers.conf"})
        chmod(m_Folder.File(file).c_str(), 0644);
    CChildProcess::SOptions options;
    options.out.path = root + "/logs/stdout";
    options.errToOut = true;
    // With -f cupsd stays in the foreground, so the process that m_Daemon watches and stops is the
    // scheduler itself.
    if (!m_Daemon.Start({kDaemon, "-f", "-c", root + "/conf/cupsd.conf", "-s", root + "/conf/cups-files.conf"}, options))
        return false;
    // The wait also ends when the scheduler dies, which saves the 20 seconds; the second Running()
    // tells the two outcomes apart.
    return WaitUntil([&] { return PortAccepts(m_Port) || !m_Daemon.Running(); }, 20.0) && m_Daemon.Running();
}

void CCupsServer::Stop() { m_Daemon.Stop(5.0); }

std::string CCupsServer::DocumentOf(int jobId) const {
    char name[32];
    // Job 7 gives "d00007-001", the first document of that job.
    snprintf(name, sizeof name, "d%05d-001", jobId);
    return ReadFile(m_Folder.File(std::string("spool/") + name));
}

size_t CCupsServer::KeptDocumentCount() const {
    size_t count = 0;
    if (DIR* dir = opendir(m_Folder.File("spool").c_str())) {
        // Document names start with d and contain a dash; the job control files in the same folder
        // start with c and are not counted.
        while (dirent* e = readdir(dir))
            if (e->d_name[0] == 'd' && std::string(e->d_name).find('-') != std::string::npos) ++count;
        closedir(dir);
    }
    return count;
}

std::string CCupsServer::ErrorLog() const { return ReadFile(m_Folder.File("logs/error_log")); }

}  // namespace velko::testing
