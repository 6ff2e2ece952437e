#pragma once
// Crash files of our own. Linux leaves no crash log in a folder of ours, so each program (the
// agent and the desktop programs) installs this handler first thing in main: on SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT or SIGTRAP it writes "<program>_<date>.crash" (UTC date
// "YYYY-MM-DD-HHMMSS") into the crash folder with the signal, the faulting address and a
// backtrace (backtrace_symbols_fd), then lets the signal end the process as it would have.
//
// The handler does only async-signal-safe work: every name and folder is copied into fixed
// buffers at installation, the date is computed by arithmetic on time(), the backtrace
// machinery is loaded beforehand, and the handler runs on an alternative stack so that a stack
// overflow still gets its file.
//
// Threads: install once from main before other threads start; a second call replaces the
// program name and folder.
#include <sys/types.h>

#include <string>

#include "common/base/Result.h"

namespace velko {

// "$XDG_STATE_HOME/com.brimo.zmr/DiagnosticReports" (the log folder's DiagnosticReports),
// created with mode 0700 when missing; empty when no log folder can be found.
std::string GetCrashReportsFolder();

// Installs the handler for program (at most 63 bytes used) writing into folder (created with
// mode 0700 when missing). Fails when the folder cannot be made or is too long for the buffer.
CResult<void> InstallFatalSignalHandler(const std::string& program, const std::string& folder);

// The file name the handler would give a crash of program at unixTime ("zmrAgent_2026-12-17-172301.crash").
std::string CrashFileName(const std::string& program, long unixTime);

// For a supervisor whose child ended by a signal (it could write nothing itself): writes a crash
// file for program with the child's pid and signal, no backtrace. Returns the file's path.
CResult<std::string> WriteChildCrashFile(const std::string& folder, const std::string& program, pid_t pid,
                                         int signal);

// Whether folder holds a crash file of program written for the process pid (its own handler's
// or a supervisor's): a supervisor asks before writing, so that one crash gives one file.
bool HasCrashFileFor(const std::string& folder, const std::string& program, pid_t pid);

}  // namespace velko
