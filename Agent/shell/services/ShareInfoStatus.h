#pragma once
// What the store asks of and tells the file-system module's share storage, which lies beside it
// (neither module links the other):
// - whether the inventory knows a file (0: neither pending nor on the service; 1: no database or
//   a database error; 2, 3, 4: pending new, modified, obsolete; 5: on the service);
// - that a backup upload of a file succeeded (path, modification time);
// - the total size of the backed-up files (the services module's storage offer).
// The file-system module installs both while it holds a share storage and withdraws them when it
// halts; without them the store goes by the storage configuration alone and records nothing.
//
// Threads: installing, asking and reporting may happen on any thread; the installed functions
// run outside the lock here and take the share storage's own locks.
#include <ctime>
#include <functional>
#include <string>

namespace velko {

using TShareInfoStatusQuery = std::function<int(const std::string& path)>;

// Null withdraws the query.
void SetShareInfoStatusQuery(TShareInfoStatusQuery query);
// False when no share storage answers; otherwise its status of the path.
bool ShareInfoStatusOf(const std::string& path, int& status);

using TFileUploadedHook = std::function<void(const std::string& path, time_t modificationTime)>;

// Null withdraws the hook.
void SetFileUploadedHook(TFileUploadedHook hook);
// Tells the installed hook, if any; false without one.
bool ReportFileUploaded(const std::string& path, time_t modificationTime);

using TBackupSizeQuery = std::function<long long()>;

// Null withdraws the query.
void SetBackupTotalSizeQuery(TBackupSizeQuery query);
// The bytes of the backed-up files; 0 when no share storage answers.
long long BackupTotalSize();

}  // namespace velko
