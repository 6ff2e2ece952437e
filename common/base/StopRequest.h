#pragma once
// The process has been asked to stop (SIGTERM, SIGINT). The signal handler stops the main loop
// through its trigger, but a loop busy with one long piece of work only sees the trigger when
// that work ends; long work therefore polls StopRequested() between its steps (an entry listed,
// a path added, a file removed) and gives up, so a stop is honoured within a second whatever
// runs. Work given up this way leaves nothing half installed: it returns as if it had failed.
//
// Any thread. RequestStop is async-signal-safe (one lock-free atomic store).
namespace velko {

void RequestStop() noexcept;
bool StopRequested() noexcept;
// Tests only: a test that asked for a stop takes it back before the next one runs.
void ClearStopRequestForTest() noexcept;

}  // namespace velko
