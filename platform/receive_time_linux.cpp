/*
 * Asks the kernel for the socket's last receive stamp and folds its seconds and nanoseconds into
 * one count.
 */
#include "platform/receive_time.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

bool LastReceiveTimeNs(int fd, int64_t* realtimeNs) {
  timespec stamp{};
  if (ioctl(fd, SIOCGSTAMPNS, &stamp) != 0) return false;
  *realtimeNs = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
  return true;
}
