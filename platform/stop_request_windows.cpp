#include <windows.h>

#include <atomic>

#include "platform/stop_request.h"

const char* const kStopRequestNames = "Ctrl+C or Ctrl+Break, when the console closes";

namespace {

std::atomic<bool> stopRequested{false};
// Set once the files are closed; manual reset, so every waiting handler sees it.
HANDLE completed = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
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

bool StopRequested() { return stopRequested; }

void RequestStop() { stopRequested = true; }

void StopCompleted() {
  if (completed != nullptr) SetEvent(completed);
}
