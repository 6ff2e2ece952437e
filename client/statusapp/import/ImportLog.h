#pragma once
// The import's lines in the program's own log (standard error, which the tray redirects to its
// log file): the desktop programs keep no agent logger.
#include <sstream>

#include "client/common/agents/ProgramLog.h"

#define VELKO_IMPORT_LOG(text)                     \
    do {                                           \
        std::ostringstream velko_import_line_;     \
        velko_import_line_ << text;                \
        ::velko::client::LogLine(velko_import_line_.str()); \
    } while (0)
