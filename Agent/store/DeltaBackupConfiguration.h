#pragma once
// The service's rules for uploading changed files: per kind of file (name expressions and a
// minimum size) whether a backup goes whole ("native") or as a delta made by one of the delta
// engine's calculators, how large a delta may be relative to its file, and how long per-file
// work data is kept.
//
// Built on the main loop from the service's notice, then handed to the store engine and only
// read afterwards (the worker and the file-processing pool), kept alive by reference counting.
// The expressions come from the service: they run under CRegex's work limits, and a match that
// reaches a limit counts as no match (the file goes whole).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/os/Regex.h"

namespace velko {

class CInternalDump;

enum EDeltaBackupType : int32_t {
    DELTA_BACKUP_NATIVE = 1,
    DELTA_BACKUP_FAST = 2,
    DELTA_BACKUP_SIDE_BY_SIDE = 3,
    DELTA_BACKUP_PRECISE = 4,
};

class CDeltaBackupConfiguration : public CReferenceCounted {
public:
    static constexpr double kDefaultMaxDeltaFactor = 0.7;
    static constexpr int64_t kDefaultMetadataKeepPeriod = 864000;

    struct SExpression {
        std::string pattern;
        std::shared_ptr<CRegex> regex;
    };
    struct SFilter {
        EDeltaBackupType Type = DELTA_BACKUP_NATIVE;
        int64_t MinimumSize = 0;
        std::vector<SExpression> Regexp;
    };

    CDeltaBackupConfiguration() = default;
    // Throws std::invalid_argument for a document that is not a delta configuration.
    explicit CDeltaBackupConfiguration(const std::string& xml);

    EDeltaBackupType GetBackupType(const std::string& filename, int64_t size) const;
    void InternalDump(CInternalDump& dump) const;

    // An expression that does not compile is logged and left out; the filter stays.
    static void AddExtensionFilter(SFilter& filter, const std::string& extension);
    static void AddRegexpFilter(SFilter& filter, const std::string& expression);

    double m_MaxDeltaFactor = kDefaultMaxDeltaFactor;
    int64_t m_MetadataKeepPeriod = kDefaultMetadataKeepPeriod;
    std::vector<SFilter> m_Filters;
};

using CDeltaBackupConfigurationPtr = CSmartPtr<CDeltaBackupConfiguration*>;

}  // namespace velko
