/*
 * Relays UDP datagrams on loopback between a sender and a receiver, each of which addresses one of
 * the relay's two sockets. A thread started by the constructor polls both sockets and stamps each
 * datagram with its kernel receive time. It applies the current Conditions under the mutex and
 * holds the datagram in a map ordered by departure until it is due on the other socket. Tests
 * change Conditions and read Stats through that same mutex, and setEnds must supply both end ports
 * before anything is relayed.
 */
#include "link_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <vector>

namespace kelvane::vistrel::webrtc::testing {
namespace {

// Microseconds since the given clock's epoch; readings are only comparable with others from the
// same clock.
int64_t clockUs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the chosen port back into port.
// On failure port is left untouched and -1 is returned.
int loopbackSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Asks the kernel to attach a nanosecond receive stamp to each datagram, which receive reads
  // back.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

void sendTo(int fd, uint16_t port, const std::vector<uint8_t>& b) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One datagram and when it reached the socket, on the monotonic clock in
// microseconds; false when none was there.
bool receive(int fd, std::vector<uint8_t>& buf, size_t& size, int64_t& arrivalUs) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n <= 0) return false;
  size = static_cast<size_t>(n);
  const int64_t now = clockUs(CLOCK_MONOTONIC);
  // Falls back to the time of reading when no stamp came with the datagram.
  arrivalUs = now;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec t{};
    std::copy_n(CMSG_DATA(c), sizeof t, reinterpret_cast<unsigned char*>(&t));
    // A stamp 300 µs behind the wall clock gives an arrival 300 µs before the monotonic now; a
    // stamp ahead of the wall clock is clamped to now.
    const int64_t stamp = static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
    // The stamp is wall-clock time: how long ago it was, taken off now.
    arrivalUs = now - std::max<int64_t>(clockUs(CLOCK_REALTIME) - stamp, 0);
  }
  return true;
}

}  // namespace

LinkRelay::LinkRelay(Conditions conditions, unsigned seed) : conditions_(conditions), rng_(seed) {
  toSender_ = loopbackSocket(senderFacing_);
  toReceiver_ = loopbackSocket(receiverFacing_);
  // No thread is started when either socket failed, so ok() reports false.
  if (toSender_ >= 0 && toReceiver_ >= 0) thread_ = std::thread([this] { run(); });
}

LinkRelay::~LinkRelay() {
  // run checks stop_ at least every 20 ms, so the join is bounded; the sockets close only after
  // the thread no longer uses them.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (toSender_ >= 0) close(toSender_);
  if (toReceiver_ >= 0) close(toReceiver_);
}

void LinkRelay::setEnds(uint16_t senderPort, uint16_t receiverPort) {
  // Both ports are atomics because run reads them without the mutex.
  senderPort_ = senderPort;
  receiverPort_ = receiverPort;
}

void LinkRelay::set(const Conditions& conditions) {
  std::lock_guard lock(mu_);
  conditions_ = conditions;
}

LinkRelay::Stats LinkRelay::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void runAhead() {
  sched_param p{};
  p.sched_priority = 10;
  // The result is ignored, so without the privilege the thread keeps ordinary scheduling.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

void LinkRelay::run() {
  runAhead();
  struct Held {
    bool toReceiver = false;
    std::vector<uint8_t> data;
  };
  std::multimap<int64_t, Held> held;  // by departure
  // The time the rate-limited sender-to-receiver direction is next idle, in monotonic
  // microseconds; the other direction is never paced.
  double linkFreeUs = 0;
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    int waitMs = 20;
    // Sleeps until the earliest departure, rounded up to whole milliseconds and capped at 20. One
    // due in 4,200 µs waits 5 ms, and an overdue one waits 0 ms.
    if (!held.empty())
      waitMs = static_cast<int>(std::clamp<int64_t>(
          (held.begin()->first - clockUs(CLOCK_MONOTONIC) + 999) / 1000, 0, 20));
    pollfd fds[2] = {{toSender_, POLLIN, 0}, {toReceiver_, POLLIN, 0}};
    poll(fds, 2, waitMs);
    // Each socket is drained until empty before anything due is sent.
    for (const bool fromSender : {true, false}) {
      size_t n = 0;
      int64_t arrival = 0;
      while (receive(fromSender ? toSender_ : toReceiver_, buf, n, arrival)) {
        // Until setEnds has given both ports, datagrams are read and discarded.
        if (!senderPort_ || !receiverPort_) continue;
        std::lock_guard lock(mu_);
        const Conditions& c = conditions_;
        if (fromSender) stats_.sentBytes += n;
        // RTP, not RTCP: counted as the sender sent it, whatever the link does.
        if (fromSender && n >= 4 && buf[0] >= 128 && buf[0] <= 191 &&
            !(buf[1] >= 192 && buf[1] <= 223)) {
          ++stats_.rtpPackets;
          // Counts are kept per 16-bit sequence number and saturate at 255, so a number seen
          // before, including after wraparound, counts as a copy.
          uint8_t& copies = copies_[static_cast<size_t>(buf[2] << 8 | buf[3])];
          if (copies > 0) ++stats_.copies;
          copies = static_cast<uint8_t>(std::min(copies + 1, 255));
          stats_.maxCopies = std::max<int>(stats_.maxCopies, copies);
        }
        // Down and random loss discard silently without touching dropped; when down, no random
        // number is drawn.
        if (c.down || std::uniform_real_distribution<double>(0, 1)(rng_) < c.loss) continue;
        int64_t departure = arrival;
        if (fromSender && c.rateBps > 0) {
          const double start = std::max(linkFreeUs, static_cast<double>(arrival));
          // Tail drop: a datagram that would wait longer than queueUs for the link is dropped, and
          // linkFreeUs stays unchanged.
          if (start - static_cast<double>(arrival) > static_cast<double>(c.queueUs)) {
            ++stats_.dropped;
            continue;
          }
          // Serialisation time: 1,200 bytes at 1,000,000 bit/s occupy the link for 9,600 µs.
          linkFreeUs = start + static_cast<double>(n) * 8 / c.rateBps * 1e6;
          departure = static_cast<int64_t>(linkFreeUs);
        }
        departure += c.delayUs;
        if (c.jitterUs > 0)
          departure += std::uniform_int_distribution<int64_t>(-c.jitterUs, c.jitterUs)(rng_);
        // A datagram never leaves before its arrival, even with negative jitter; equal departures
        // keep insertion order in the multimap.
        held.emplace(std::max(departure, arrival),
                     Held{fromSender, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
    // Sends every held datagram whose departure has passed, earliest first.
    for (const int64_t now = clockUs(CLOCK_MONOTONIC);
         !held.empty() && held.begin()->first <= now;) {
      const Held& h = held.begin()->second;
      if (h.toReceiver)
        sendTo(toReceiver_, receiverPort_, h.data);
      else
        sendTo(toSender_, senderPort_, h.data);
      held.erase(held.begin());
    }
  }
}

// Matches loopback UDP host candidates, ignoring case.
uint16_t redirectCandidates(std::string& sdp, uint16_t port) {
  static const std::regex candidate(R"(( udp \d+ 127\.0\.0\.1 )(\d+)( typ host))",
                                    std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sdp, m, candidate)) return 0;
  const auto before = static_cast<uint16_t>(std::stoi(m[2]));
  // "$01" is the two-digit form of group 1, so the port digits after it are not read as part of
  // the group number, as "$15000" would be.
  sdp = std::regex_replace(sdp, candidate, "$01" + std::to_string(port) + "$3");
  return before;
}

}  // namespace kelvane::vistrel::webrtc::testing
