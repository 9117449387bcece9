/*
 * Turns stop signals into two flags: the handler only records that a signal came and which, and
 * the program acts on it when it next asks StopRequested(). The program's own request sets the
 * same flag but no signal.
 */
#include <pthread.h>
#include <csignal>
#include <initializer_list>

#include "platform/stop_request.h"

const char* const kStopRequestNames = "SIGINT, SIGTERM or SIGHUP";

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t firstSignal = 0;

void OnSignal(int signal) {
  // Only the first request is named: SIGINT followed by SIGTERM stays SIGINT, and a signal after
  // RequestStop() leaves the name empty.
  if (stopRequested == 0) firstSignal = signal;
  stopRequested = 1;
}

}  // namespace

// Without SA_RESTART, so that a signal cuts the wait for the next tick short.
void CatchStopRequests() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void KeepStopRequestsOffThisThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  // Threads that the caller creates later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

const char* StopRequestName() {
  switch (firstSignal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "";
  }
}

void RequestStop() { stopRequested = 1; }

void StopCompleted() {}
