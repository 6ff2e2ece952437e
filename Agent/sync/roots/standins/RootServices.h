#pragma once
// Stand-ins of what project folders and their manager use of components that are not built yet:
// the rebuild command and the scheduler, out-of-disk and error-manager calls. Each announces what it was asked
// (StandinAnnounce, "<component>.<call>(<arguments>)"), which the tests' journal keeps, so tests
// can follow what a folder did; the real components replace them call by call.
//
// Engine thread only.
#include <functional>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/update/ItemNotifications.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncItem;

// Tests may make a notification fail: the hook sees each entry before it is announced and may
// throw (null removes it).
void SetRootServicesHookForTests(std::function<void(const std::string&)> hook);

// The out-of-disk manager takes the root up again; the error manager forgets the root's errors.
void OutOfDiskResumeSync(CUpdateEngine* engine, long long rootId);
void ErrorManagerRemoveRootError(CUpdateEngine* engine, const std::string& rootPath);

}  // namespace velko::sync
