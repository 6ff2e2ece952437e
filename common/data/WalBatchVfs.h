#pragma once
// A SQLite VFS that writes each transaction's write-ahead log in one system call.
//
// SQLite writes a log frame as two writes (its 24-byte header, then the page), so a commit of
// a dozen pages made two dozen system calls. Here the writes to a "-wal" file that follow one
// another are gathered in memory and written together once the commit frame's page is in, so a
// commit returns only once all its frames are with the kernel: a process that dies after a
// commit loses nothing of it, as before. Everything else (the database file, journals, the
// write-ahead log's index, reads, syncs) goes straight to the VFS underneath, and a read, a
// sync, a size or a truncation of the log first writes out what is gathered.
//
// Each megabyte written to the log starts its writeback without waiting for it, so a checkpoint
// (which syncs the log first) finds little left to write. It goes through a read-only
// descriptor of the log of the VFS's own; SQLite keeps no lock on the log itself, so closing
// that descriptor with the log drops none of SQLite's.
//
// A write that fails when the gathered bytes go out is reported by the write that sent them
// (the commit's last one, or one that found the gathering full), with the code the VFS
// underneath gave; SQLite then rolls the transaction back as for any failed log write.
#include <sqlite3.h>

namespace sqlite3x {

// Registers the VFS over the process's default one (once; any thread) and returns its name for
// sqlite3_open_v2, or nullptr when SQLite refused it.
const char* WalBatchVfs();

// The same over a VFS of the caller's (tests: one that counts or refuses writes), registered
// under `name` (a string of static storage). Not the default VFS.
const char* RegisterWalBatchVfs(const char* name, sqlite3_vfs* under);

}  // namespace sqlite3x
