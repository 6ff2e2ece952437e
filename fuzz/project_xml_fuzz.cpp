// A project listing as the service may send it, through the listing reader. The reader either
// ends the document or throws its own exception ("Parsing error", "Unknown exception catched");
// an end event only follows a start event of its kind, and no event follows the end of the
// document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Agent/sync/changes/ProjectXmlParser.h"

using namespace velko;
using namespace velko::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CProjectXmlParser parser;
    if (!parser.OpenMemory(text.data(), text.size())) return 0;
    long open = 0;
    try {
        for (;;) {
            const int event = parser.ReadNext();
            if (event == CProjectXmlParser::END_OF_DOCUMENT) break;
            if (event < 0 || event > CProjectXmlParser::FILE) std::abort();
            if (event == CProjectXmlParser::PROJECT_START || event == CProjectXmlParser::FOLDER_START) {
                if (!parser.m_Empty) ++open;
            } else if (event == CProjectXmlParser::PROJECT_END || event == CProjectXmlParser::FOLDER_END) {
                if (parser.m_Empty || --open < 0) std::abort();
            }
        }
        // The end stays the end.
        if (parser.ReadNext() != CProjectXmlParser::END_OF_DOCUMENT) std::abort();
    } catch (const CProjectXmlException& e) {
        const std::string what = e.what();
        if (what != "Parsing error" && what != "Unknown exception catched") std::abort();
    }
    return 0;
}
