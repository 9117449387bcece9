#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/socket_address.h"
#include "platform/tcp_relay.h"

namespace {

// Beyond this many connections a new one is closed at once: the server
// behind drops a client that sends nothing within its request timeout, so
// only a burst of clients meets the limit.
constexpr size_t kMaxLinks = 256;
constexpr size_t kChunkBytes = 16384;

// One direction of a connection: bytes read from `from` and not yet
// written to `to`. Reading waits while some are pending, so that a slow
// reader holds back the writer rather than filling memory.
struct Flow {
  int from = -1;
  int to = -1;
  std::string pending;
  bool ended = false;  // `from` said its last byte

  bool Drained() const { return ended && pending.empty(); }
};

struct Link {
  Flow up;    // client to server
  Flow down;  // server to client
  bool failed = false;
};

// False when the socket failed; an end of data sets flow.ended.
bool Read(Flow& flow) {
  char buffer[kChunkBytes];
  const ssize_t n = read(flow.from, buffer, sizeof buffer);
  if (n > 0) {
    flow.pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    flow.ended = true;
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

bool Write(Flow& flow) {
  if (flow.pending.empty()) return true;
  const ssize_t n = send(flow.to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    flow.pending.erase(0, static_cast<size_t>(n));
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

// What to poll `fd` of the link for. A socket that has said its last byte
// and has nothing to take is left out (fd -1), since its hang-up would
// wake every poll.
pollfd Polled(const Link& link, int fd) {
  short events = 0;
  bool ended = false;
  for (const Flow* flow : {&link.up, &link.down}) {
    if (flow->from == fd && !flow->ended && flow->pending.empty()) events |= POLLIN;
    if (flow->from == fd) ended = flow->ended;
    if (flow->to == fd && !flow->pending.empty()) events |= POLLOUT;
  }
  return {ended && events == 0 ? -1 : fd, events, 0};
}

class PollRelay final : public TcpRelay {
 public:
  PollRelay(std::vector<int> listening, int target, int wakeRead, int wakeWrite)
      : listeners(std::move(listening)),
        targetPort(target),
        wake{wakeRead, wakeWrite},
        thread([this] { Run(); }) {}

  ~PollRelay() override {
    const char stop = 0;
    while (write(wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    for (const Link& link : links) Close(link);
    for (const int fd : listeners) close(fd);
    close(wake[0]);
    close(wake[1]);
  }

 private:
  static void Close(const Link& link) {
    close(link.up.from);
    close(link.up.to);
  }

  void Accept(int listener) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    if (links.size() >= kMaxLinks) {
      close(client);
      return;
    }
    sockaddr_storage target = {};
    socklen_t size = 0;
    ToSocketAddress("127.0.0.1", targetPort, &target, &size);
    // A connection on loopback is made or refused at once.
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&target), size) != 0) {
      if (server >= 0) close(server);
      close(client);
      return;
    }
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    Link link;
    link.up.from = link.down.to = client;
    link.up.to = link.down.from = server;
    links.push_back(std::move(link));
  }

  // Moves what each end has to the other; false when the link is over: an
  // end failed, or the server has said all and the client has it all (what
  // a client sends after the server's end goes nowhere).
  static bool Serve(Link& link, short clientEvents, short serverEvents) {
    bool ok = true;
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if ((clientEvents & kReadable) && !link.up.ended) ok = Read(link.up);
    if ((serverEvents & kReadable) && !link.down.ended) ok = ok && Read(link.down);
    ok = ok && Write(link.up) && Write(link.down);
    if (!ok) return false;
    if (link.up.Drained()) shutdown(link.up.to, SHUT_WR);
    return !link.down.Drained();
  }

  void Run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake[0], POLLIN, 0});
      for (const int fd : listeners) polled.push_back({fd, POLLIN, 0});
      for (const Link& link : links) {
        polled.push_back(Polled(link, link.up.from));
        polled.push_back(Polled(link, link.up.to));
      }
      if (poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[0].revents != 0) return;
      // Links first, by the indices this poll had; accepted ones join after.
      size_t at = 1 + listeners.size();
      std::vector<Link> kept;
      for (Link& link : links) {
        const short client = polled[at].revents;
        const short server = polled[at + 1].revents;
        at += 2;
        if (Serve(link, client, server)) {
          kept.push_back(std::move(link));
        } else {
          Close(link);
        }
      }
      links = std::move(kept);
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (polled[1 + i].revents & POLLIN) Accept(listeners[i]);
      }
    }
  }

  std::vector<int> listeners;
  const int targetPort;
  std::vector<Link> links;
  const int wake[2];
  // Last: it runs on everything above.
  std::thread thread;
};

int Listen(const std::string& address, int port, int* fd) {
  sockaddr_storage where = {};
  socklen_t size = 0;
  if (!ToSocketAddress(address, port, &where, &size)) return EINVAL;
  *fd = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (*fd < 0) return errno;
  const int on = 1;
  setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 address is that address only, [::] included, as an IPv4 one is.
  if (where.ss_family == AF_INET6) setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(*fd, reinterpret_cast<const sockaddr*>(&where), size) != 0 || listen(*fd, 64) != 0) {
    const int error = errno;
    close(*fd);
    return error;
  }
  return 0;
}

}  // namespace

std::unique_ptr<TcpRelay> TcpRelay::Start(const std::vector<std::string>& addresses, int port,
                                          int targetPort, std::string* address, int* error) {
  std::vector<int> listening;
  for (const std::string& each : addresses) {
    int fd = -1;
    *error = Listen(each, port, &fd);
    if (*error != 0) {
      *address = each;
      for (const int open : listening) close(open);
      return nullptr;
    }
    listening.push_back(fd);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    *error = errno;
    *address = "";
    for (const int open : listening) close(open);
    return nullptr;
  }
  return std::make_unique<PollRelay>(std::move(listening), targetPort, wake[0], wake[1]);
}
