#pragma once
// What a CUPS scheduler recorded of a job (its name and copies), asked over IPP as any client
// would; for the printing tests. Header only: the tests link libcups through velko_print.
#include <cups/cups.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velko::print_test {

struct SJob {
    int id = 0;
    std::string name;
    int copies = 0;
    std::string format;
};

// Every job of the queue, oldest first, on the calling thread's default scheduler.
inline std::vector<SJob> JobsOf(const std::string& queue) {
    std::vector<SJob> jobs;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    static const char* const kWanted[] = {"job-id", "job-name", "copies", "document-format"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kWanted);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!response) return jobs;
    SJob job;
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        if (!name) {
            if (job.id) jobs.push_back(job);
            job = SJob();
            continue;
        }
        const std::string n = name;
        if (n == "job-id") job.id = ippGetInteger(a, 0);
        else if (n == "job-name") job.name = ippGetString(a, 0, nullptr);
        else if (n == "copies") job.copies = ippGetInteger(a, 0);
        else if (n == "document-format") job.format = ippGetString(a, 0, nullptr);
    }
    if (job.id) jobs.push_back(job);
    ippDelete(response);
    std::vector<SJob> sorted(jobs);
    std::sort(sorted.begin(), sorted.end(), [](const SJob& a, const SJob& b) { return a.id < b.id; });
    return sorted;
}

}  // namespace velko::print_test
