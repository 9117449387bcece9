/*
 * Answers with getpid(), widened to the header's 64-bit type.
 */
#include <unistd.h>

#include "platform/process_id.h"

int64_t ProcessId() { return getpid(); }
