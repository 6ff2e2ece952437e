#pragma once
// The printers of this computer and print jobs, through CUPS (libcups2): the scheduler of this
// computer, or the one the environment names (CUPS_SERVER, lpoptions, PRINTER/LPDEST as libcups
// reads them).
//
// A printer id is the CUPS destination's name, with "/" and its instance appended for an
// instance ("office/duplex"); an empty id means the default destination.
//
// Threads: any; each call talks to the scheduler over the calling thread's own connection and
// blocks until it answers (a local scheduler answers at once; an unreachable one fails after
// libcups's connect time-out). Nothing is kept between calls.
#include <optional>
#include <string>
#include <vector>

namespace velko::print {

// The printer states as IPP reports them ("printer-state").
enum EPrinterState : int { kStateIdle = 3, kStateProcessing = 4, kStateStopped = 5 };

struct SPrinterInfo {
    std::string id;    // name or name/instance
    std::string name;  // what a user reads: the printer's description, else its queue name
    int state = 0;     // EPrinterState, 0 when the scheduler says nothing
    bool isDefault = false;
    bool isRemote = false;  // a queue of another computer's scheduler
};

// Every destination the scheduler and the user's lpoptions know; empty when none answers.
std::vector<SPrinterInfo> ListPrinters();
// One destination by id, or nothing when it does not exist (any more).
std::optional<SPrinterInfo> FindPrinter(const std::string& id);
// The printer a job without a printer goes to: the default destination, or the first one when
// none is marked default. Nothing when there are no printers.
std::optional<std::string> DefaultPrinterId();
// The text of a printer's state as the service reads it: "ready", "processing", "stopped",
// "unknown".
const char* StateText(int state);

struct SPrintJob {
    std::string printerId;  // empty: DefaultPrinterId()
    std::string jobName;
    int copies = 1;  // below 1 counts as 1
};

// Submits the PDF document read from fd (from its current offset to its end) as one job and
// returns once the scheduler has it (not once it is printed). On failure: false, with what went
// wrong in error (the scheduler's own text where it gave one), and no job is left behind.
bool PrintPdf(const SPrintJob& job, int fd, std::string& error);

}  // namespace velko::print
