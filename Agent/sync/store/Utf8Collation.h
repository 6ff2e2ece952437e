#pragma once
// The sync database's name comparison "utf8ci" (common/data/Utf8Collation.h), under the names the
// sync code uses.
#include "common/data/Utf8Collation.h"

namespace velko::sync {

using velko::IsWellFormedUtf8;
using velko::Utf8CaseFoldKey;
using velko::Utf8CaseInsensitiveCollate;
using velko::Utf8CaseInsensitiveCollateFull;
using velko::Utf8CaseInsensitiveCompare;
using velko::Utf8CollationVersion;

}  // namespace velko::sync
