#pragma once
// Builds made for tests (VELKO_TEST_HOOKS) never reach beyond this machine. Every place where the
// agent resolves a host name or connects a socket (the service connection, the web client, the
// reachability probe) asks this guard first; in those builds the guard refuses everything but
// loopback (127.0.0.0/8, ::1 and "localhost"), logs the refusal at level 1 and counts it, so a
// test whose fixture aims at a real host fails instead of reaching it, and no name is even sent
// to a resolver. In other builds the guard allows everything.
#include <sys/socket.h>

#include <string>

namespace velko::loopback_guard {

// Whether this build refuses destinations outside loopback.
bool Active();

// Before resolving host (a name or an IP literal, no port): false when the guard refuses it.
// `what` names the caller in the log line ("service connection", "web request", ...).
bool AllowHost(const std::string& host, const char* what);

// Before connecting a socket to address: false when the guard refuses it.
bool AllowAddress(const sockaddr* address, socklen_t length, const char* what);

// Refusals since the start or the last reset. Test binaries check it is 0 at their end; a test
// that trips the guard on purpose resets it.
unsigned long Refusals();
void ResetRefusals();

}  // namespace velko::loopback_guard
