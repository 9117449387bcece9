// Requests from outside to stop a console program cleanly. On Linux:
// SIGINT, SIGTERM and SIGHUP (a closed terminal); SIGPIPE is ignored, so a
// closed standard output shows at the next write. On Windows: Ctrl+C,
// Ctrl+Break, the console closing, log-off and shut-down.
#pragma once

// Installs the handlers. Once a request came, StopRequested() is true; a
// wait on the platform clock may end early (EINTR) on Linux.
void CatchStopRequests();
// A thread the program starts calls this first, so that a stop request cuts
// short the waits of the thread that handles it and of no other (on Linux
// its signals are blocked on the calling thread; on Windows the handler runs
// on a thread of its own, and this does nothing).
void KeepStopRequestsOffThisThread();
bool StopRequested();
// What asked first, for the journal: "SIGINT", "SIGTERM", "SIGHUP" on Linux;
// "CTRL_C", "CTRL_BREAK", "CLOSE", "LOGOFF", "SHUTDOWN" on Windows; "" for
// none, or for the program's own request.
const char* StopRequestName();
// The program's own request, e.g. when its output went away.
void RequestStop();
// Says that every file is closed. On Windows the system ends the process
// as soon as the handler of a closing console returns, so that handler
// waits for this.
void StopCompleted();

// The requests, as a program's usage text names them: "SIGINT, SIGTERM or
// SIGHUP" on Linux; Ctrl+C, Ctrl+Break and the console closing on Windows.
extern const char* const kStopRequestNames;
