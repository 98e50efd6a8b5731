#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dtls.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace kelvane::vistrel::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* stateName(ConnectionState s);

struct TransportOptions {
  bool controlling = false;
  std::vector<IceServer> iceServers;
  // Addresses to gather on; empty leaves the choice to the ICE library.
  std::vector<std::string> localAddresses;
  std::chrono::milliseconds disconnectedAfter{5000};
  std::chrono::milliseconds failedAfter{15000};
};

// "stun:host:port" or "turn(s):host:port?transport=tcp" in parts; false for
// a URL the agent cannot use. The port defaults to 3478 (5349 for turns).
struct IceUrl {
  std::string scheme, host;
  unsigned port = 3478;
  bool tcp = false;
};
bool parseIceUrl(const std::string& url, IceUrl& out);

// The addresses named by VISTREL_ICE_ADDRESSES (comma-separated), if set.
std::vector<std::string> iceAddressesFromEnvironment();

struct RemoteTransport {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool dtlsClient = true;               // our DTLS role
  std::string fingerprintAlgorithm;
  std::string fingerprint;
};

// One ICE component carrying DTLS, SRTP and SRTCP, with its own event-loop
// thread. Every callback and timer runs on that thread.
class Transport {
 public:
  struct Callbacks {
    std::function<void(ConnectionState)> onState;
    std::function<void(Bytes&)> onRtp;   // decrypted
    std::function<void(Bytes&)> onRtcp;  // decrypted compound
    // Sees each protected RTP packet first; false discards it as if lost.
    std::function<bool(std::span<const uint8_t>)> admitRtp;
  };

  // Creates the agent and starts gathering. Empty with `error` set on failure.
  static std::unique_ptr<Transport> create(const TransportOptions& options,
                                           std::shared_ptr<const Certificate> cert,
                                           Callbacks callbacks, std::string& error);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Waits until gathering finishes or `limit` passes; true when it finished.
  bool waitGathered(std::chrono::milliseconds limit);
  std::string localUfrag() const;
  std::string localPwd() const;
  std::vector<std::string> localCandidates() const;
  const Certificate& certificate() const { return *cert_; }

  // Starts the checks and, once connected, the DTLS handshake.
  bool start(const RemoteTransport& remote, std::string& error);

  // Protects and sends; false when not connected or the send failed. `wire`
  // receives the size that left.
  bool sendRtp(Bytes packet, size_t* wire = nullptr);
  bool sendRtcp(Bytes packet);

  // Runs `fn` on the loop thread every `period` while it returns true.
  // Both may be called from any thread; after close they do nothing.
  void every(std::chrono::milliseconds period, std::function<bool()> fn);
  void post(std::function<void()> fn);
  bool onLoopThread() const { return std::this_thread::get_id() == loopId_; }

  ConnectionState state() const { return state_.load(); }
  std::string failure() const;

  // Stops the loop and the agent; reports Closed. Not from the loop thread.
  void close();

 private:
  Transport() = default;
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onComponentState(NiceAgent*, unsigned stream, unsigned component, unsigned state,
                               void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf,
                        void* self);
  void receive(std::span<const uint8_t> d);
  void setState(ConnectionState s);
  void checkProgress();
  void sendRaw(std::span<const uint8_t> d);

  TransportOptions options_;
  std::shared_ptr<const Certificate> cert_;
  Callbacks callbacks_;
  void attach(GSource* src, std::function<bool()> fn);

  std::mutex ctxMu_;  // ctx_ against a close on another thread
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::thread thread_;
  std::thread::id loopId_;

  mutable std::mutex mu_;  // gathered_, failure_
  std::condition_variable gatheredCv_;
  bool gathered_ = false;
  std::string failure_;

  std::atomic<ConnectionState> state_{ConnectionState::New};
  std::atomic<bool> closed_{false};
  // Loop-thread state.
  std::unique_ptr<DtlsSession> dtls_;
  std::mutex txMu_;  // tx_ is used from any thread
  std::shared_ptr<SrtpSession> tx_;
  std::unique_ptr<SrtpSession> rx_;
  bool iceUp_ = false;
  bool everConnected_ = false;
  std::chrono::steady_clock::time_point lastInbound_;
};

}  // namespace kelvane::vistrel::webrtc
