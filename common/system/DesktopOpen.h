#pragma once
// Opening a file on the desktop for editing: the desktop's opener (xdg-open, by argv, never
// through a shell). The opener runs programs for programs and launchers, so a file that could
// run is refused before it is handed over: anything with an execute bit, ".desktop" launchers
// and scripts ("#!"), judged on the file the path resolves to, and every content type that
// shared-mime-info (through GIO) says can be executed, guessed from the name, from the first
// 4 KiB and from both: Java archives, Windows programs, Python and shell scripts, desktop
// entries without their suffix. Plain text itself ("text/plain") stays openable.
#include <string>

namespace velko {

// The executable content type of a file with this name and these first bytes; empty when no
// reading of them is executable.
std::string ExecutableContentType(const std::string& name, const std::string& head);
// Why a file may not be opened for editing; empty when it may.
std::string RefusalToOpenForEditing(const std::string& path);
// True when the opener took the file (it exited with 0). Blocks until the opener returns.
bool OpenFileForEditing(const std::string& path);

// Web pages the service names (a purchase page) go to the browser, and only web pages: the
// opener hands other schemes to whatever claims them ("file:" opens local files and programs,
// custom schemes run their handlers). Openable: "https://" (the scheme in any case) followed by
// a host, with no control character or blank anywhere.
bool IsOpenableWebUrl(const std::string& url);
// Pages of the service carry login tickets in their query, and an address may carry
// "user:password@": a log line gets the scheme, host and path only (a plain path unchanged).
std::string PageForLog(const std::string& url);
// Hands an openable URL to xdg-open as its one argument and returns at once; the opener is
// reaped by its pid in the background, so the caller's loop never waits for it. False when the
// URL is not openable (logged) or the opener cannot be started.
bool OpenWebUrl(const std::string& url);

// A message for the mail program ("mailto:" and the rest percent-encoded: no control character
// or blank anywhere), and only that: the opener would run a handler for any other scheme.
bool IsOpenableMailUrl(const std::string& url);
// As OpenWebUrl, for a mail address; the log names no address or body (a body carries links).
bool OpenMailUrl(const std::string& url);

}  // namespace velko
