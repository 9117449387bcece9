#include "platform/debug_output.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

// Per OS: writes the text where the system shows it.
void DebugOutputNative(const char* text);

namespace {

// The hook is called without this lock held: a hook that takes a lock of
// its own, and writes to the debug output under it, must not deadlock
// against a thread that writes while the hook runs.
struct HookState {
  std::mutex mutex;
  std::condition_variable idle;
  DebugOutputHook* hook = nullptr;
  int calls = 0;  // calls of `hook` under way
};

HookState& Hooks() {
  static HookState state;
  return state;
}

void Show(const char* text, const DebugEvent* event) {
  DebugOutputNative(text);
  HookState& s = Hooks();
  DebugOutputHook* hook = nullptr;
  {
    std::lock_guard lock(s.mutex);
    hook = s.hook;
    if (!hook) return;
    ++s.calls;
  }
  if (event) {
    hook->OnDebugEvent(*event, text);
  } else {
    hook->OnDebugOutput(text);
  }
  {
    std::lock_guard lock(s.mutex);
    --s.calls;
  }
  s.idle.notify_all();
}

}  // namespace

void DebugOutput(const char* text) { Show(text, nullptr); }

DebugOutputHook* SetDebugOutputHook(DebugOutputHook* hook) {
  HookState& s = Hooks();
  std::unique_lock lock(s.mutex);
  DebugOutputHook* replaced = s.hook;
  s.hook = hook;
  s.idle.wait(lock, [&] { return s.calls == 0; });
  return replaced;
}

void DebugPrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 bytes, losing its final newline.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DebugOutput(text);
}

void DebugEventPrintf(const DebugEvent& event, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Show(text, &event);
}
