#pragma once
// Named points of the inventory's upload cycle where an end-to-end test of a build made for
// tests acts at an exact moment: it kills the process there (a crash inside a commit, or right
// after one), or the code at the point does its own test action (the upload cycle ends the
// database run after a document went out, so that its answer comes after a restart).
//
// Only AgentMain installs a plan, and only in builds made for tests (VELKO_TEST_HOOKS, from the
// environment variable "ZMR_TEST_HOOKS"); without one every point costs an atomic load.
//
// The plan: comma-separated "point=action" or "point#n=action" (the n-th pass of the point, 1 the
// first; without "#n" every pass); action "kill" (SIGKILL to the process itself) or "act".
// Points: "mirror-commit" (inside the commit of an accepted document, its rows and sequence
// written, before COMMIT), "complete-committed" (an accepted complete inventory committed on the
// worker), "shareinfo-sent" (a document went out on the main loop).
// Threads: any; the counts are guarded by the unit's own lock.
#include <string>

namespace velko::test_hooks {

// Installs the plan in place of any earlier one, its counts from zero; false (and the earlier plan
// kept) when the text does not parse.
bool Configure(const std::string& plan);
// Removes the plan (unit tests).
void Clear();
// Counts a pass of the point. Kills the process when the plan says so (after a log line); true
// when the caller is to do its action here.
bool Reached(const char* point);

}  // namespace velko::test_hooks
