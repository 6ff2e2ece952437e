#include "common/print/Printers.h"

#include <cups/cups.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velko::print {
namespace {

struct SDestList {
    cups_dest_t* dests = nullptr;
    int count = 0;
    SDestList() { count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests); }
    ~SDestList() { cupsFreeDests(count, dests); }
    SDestList(const SDestList&) = delete;
    SDestList& operator=(const SDestList&) = delete;
};

std::string IdOf(const cups_dest_t& dest) {
    std::string id = dest.name ? dest.name : "";
    if (dest.instance && *dest.instance) id += std::string("/") + dest.instance;
    return id;
}

SPrinterInfo InfoOf(const cups_dest_t& dest) {
    SPrinterInfo info;
    info.id = IdOf(dest);
    const char* description = cupsGetOption("printer-info", dest.num_options, dest.options);
    info.name = description && *description ? description : info.id;
    if (const char* state = cupsGetOption("printer-state", dest.num_options, dest.options))
        info.state = atoi(state);
    info.isDefault = dest.is_default != 0;
    if (const char* type = cupsGetOption("printer-type", dest.num_options, dest.options))
        info.isRemote = (strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
    return info;
}

// "name/instance" split as cupsGetNamedDest takes it.
std::pair<std::string, std::string> Split(const std::string& id) {
    const size_t slash = id.find('/');
    if (slash == std::string::npos) return {id, {}};
    return {id.substr(0, slash), id.substr(slash + 1)};
}

struct SDestDeleter {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using TDest = std::unique_ptr<cups_dest_t, SDestDeleter>;

TDest NamedDest(const std::string& id) {
    if (id.empty()) return TDest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    auto [name, instance] = Split(id);
    return TDest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), instance.empty() ? nullptr : instance.c_str()));
}

}  // namespace

std::vector<SPrinterInfo> ListPrinters() {
    SDestList list;
    std::vector<SPrinterInfo> printers;
    for (int i = 0; i < list.count; ++i) printers.push_back(InfoOf(list.dests[i]));
    return printers;
}

std::optional<SPrinterInfo> FindPrinter(const std::string& id) {
    if (id.empty()) return std::nullopt;
    // The list, not a named lookup: the named lookup also answers for a queue that only exists
    // as a name in the environment.
    SDestList list;
    for (int i = 0; i < list.count; ++i)
        if (IdOf(list.dests[i]) == id) return InfoOf(list.dests[i]);
    return std::nullopt;
}

std::optional<std::string> DefaultPrinterId() {
    SDestList list;
    if (list.count <= 0) return std::nullopt;
    if (cups_dest_t* dest = cupsGetDest(nullptr, nullptr, list.count, list.dests)) return IdOf(*dest);
    return IdOf(list.dests[0]);
}

const char* StateText(int state) {
    switch (state) {
        case kStateIdle: return "ready";
        case kStateProcessing: return "processing";
        case kStateStopped: return "stopped";
        default: return "unknown";
    }
}

bool PrintPdf(const SPrintJob& job, int fd, std::string& error) {
    std::string id = job.printerId;
    if (id.empty()) {
        std::optional<std::string> fallback = DefaultPrinterId();
        if (!fallback) {
            error = "no printer";
            return false;
        }
        id = *fallback;
    }
    TDest dest = NamedDest(id);
    if (!dest) {
        error = "no printer with ID " + id;
        return false;
    }
    // The instance's own options (lpoptions) first, then what this job asks.
    cups_option_t* options = nullptr;
    int count = 0;
    for (int i = 0; i < dest->num_options; ++i) {
        // Attributes of the queue travel with the destination too; only job options are sent.
        const char* name = dest->options[i].name;
        if (strncmp(name, "printer-", 8) == 0 || strcmp(name, "device-uri") == 0 || strcmp(name, "marker-change-time") == 0)
            continue;
        count = cupsAddOption(name, dest->options[i].value, count, &options);
    }
    count = cupsAddOption("copies", std::to_string(job.copies < 1 ? 1 : job.copies).c_str(), count, &options);
    const int jobId = cupsCreateJob(CUPS_HTTP_DEFAULT, dest->name, job.jobName.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (jobId <= 0) {
        error = cupsLastErrorString() ? cupsLastErrorString() : "cannot create job";
        return false;
    }
    auto fail = [&](const std::string& why) {
        error = why;
        cupsCancelJob2(CUPS_HTTP_DEFAULT, dest->name, jobId, 0);
        return false;
    };
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, dest->name, jobId, job.jobName.c_str(), CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE)
        return fail(cupsLastErrorString() ? cupsLastErrorString() : "cannot start document");
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string why = std::string("cannot read the document: ") + strerror(errno);
            cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name);
            return fail(why);
        }
        if (got == 0) break;
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, size_t(got)) != HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name);
            return fail(cupsLastErrorString() ? cupsLastErrorString() : "cannot send the document");
        }
    }
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return fail(cupsLastErrorString() ? cupsLastErrorString() : "the scheduler refused the document");
    return true;
}

}  // namespace velko::print
