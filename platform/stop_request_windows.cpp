#include <windows.h>

#include <atomic>

#include "platform/stop_request.h"

const char* const kStopRequestNames = "Ctrl+C, Ctrl+Break or the console closing";

namespace {

std::atomic<bool> stopRequested{false};
// The first event's name; null until one came.
std::atomic<const char*> firstEvent{nullptr};

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK";
    case CTRL_CLOSE_EVENT:
      return "CLOSE";
    case CTRL_LOGOFF_EVENT:
      return "LOGOFF";
    case CTRL_SHUTDOWN_EVENT:
      return "SHUTDOWN";
    default:
      return "";
  }
}
// Set once the files are closed; manual reset, so every waiting handler sees it.
HANDLE completed = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* none = nullptr;
  if (!stopRequested) firstEvent.compare_exchange_strong(none, EventName(event));
  stopRequested = true;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing, log-off, shut-down: returning ends the process at once.
  WaitForSingleObject(completed, INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  completed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void KeepStopRequestsOffThisThread() {}

bool StopRequested() { return stopRequested; }

const char* StopRequestName() {
  const char* name = firstEvent;
  return name ? name : "";
}

void RequestStop() { stopRequested = true; }

void StopCompleted() {
  if (completed != nullptr) SetEvent(completed);
}
