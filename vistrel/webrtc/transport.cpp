/*
 * Runs one ICE connection on its own GLib main loop thread and layers DTLS and SRTP over it.
 * create builds the agent, servers and receive hook, starts the loop thread and gathering, and
 * arms a progress timer. start hands over remote credentials and candidates and, on the loop,
 * creates the DTLS session, which begins once ICE is up. Incoming datagrams go to DTLS or, after
 * checkProgress has derived SRTP sessions from the DTLS keys, to the RTP and RTCP callbacks;
 * checkProgress also turns silence into Disconnected and Failed. Other threads send through the
 * SRTP session guarded by txMu_, and close quits the loop from inside before tearing down.
 */
#include "transport.h"

#include <agent.h>
#include <netdb.h>

#include <cstdlib>
#include <future>

#include "rtp.h"

namespace kelvane::vistrel::webrtc {
namespace {

// A callback handed to the loop thread. The loop's own locking orders the
// handoff; the flag states that order in a way race checkers can see.
struct Task {
  // The release store here pairs with the acquire load in runTask, so the loop thread sees fn
  // fully built.
  explicit Task(std::function<bool()> f) : fn(std::move(f)) {
    ready.store(true, std::memory_order_release);
  }
  std::function<bool()> fn;
  std::atomic<bool> ready{false};
};

// Returning FALSE destroys the source, so work whose fn answers false runs once, while a timer
// whose fn answers true keeps firing.
gboolean runTask(gpointer data) {
  auto* t = static_cast<Task*>(data);
  if (!t->ready.load(std::memory_order_acquire)) return FALSE;
  return t->fn() ? TRUE : FALSE;
}
void freeTask(gpointer data) { delete static_cast<Task*>(data); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Returns the numeric text of the first address the resolver gives, IPv4 or IPv6; an empty string
// means the lookup failed.
std::string resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char buf[NI_MAXHOST];
  std::string out;
  if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
    out = buf;
  freeaddrinfo(res);
  return out;
}

}  // namespace

const char* stateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

std::vector<std::string> iceAddressesFromEnvironment() {
  std::vector<std::string> out;
  const char* v = std::getenv("VISTREL_ICE_ADDRESSES");
  if (!v) return out;
  std::string_view s(v);
  while (!s.empty()) {
    const size_t comma = s.find(',');
    auto part = trimmed(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The scheme ends at the first colon, and the query is dropped after noting transport=tcp. The
// host is either bracketed, with the port after "]:", or everything before the last colon. out is
// written even when false is returned, and its tcp and port keep their prior values unless the URL
// or the turns scheme sets them.
bool parseIceUrl(const std::string& url, IceUrl& out) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  out.scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    out.tcp = rest.find("transport=tcp", q) != std::string::npos;
    rest.resize(q);
  }
  if (out.scheme == "turns") out.port = 5349;
  size_t portAt = std::string::npos;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < rest.size() && rest[close + 1] == ':') portAt = close + 1;
    out.host = rest.substr(1, close - 1);
  } else {
    portAt = rest.rfind(':');
    out.host = rest.substr(0, portAt);
  }
  if (portAt != std::string::npos) {
    // atoi stops at the first non-digit and gives 0 for none, so "host:" and "host:0" both fail
    // the range check.
    const int port = std::atoi(rest.c_str() + portAt + 1);
    if (port <= 0 || port > 65535) return false;
    out.port = static_cast<unsigned>(port);
  }
  return !out.host.empty() &&
         (out.scheme == "stun" || out.scheme == "turn" || out.scheme == "turns");
}
std::unique_ptr<Transport> Transport::create(const TransportOptions& options,
                                             std::shared_ptr<const Certificate> cert,
                                             Callbacks callbacks, std::string& error) {
  // An early null return leaves the partly built object to the destructor, whose close copes with
  // a loop thread that never started.
  std::unique_ptr<Transport> t(new Transport);
  t->options_ = options;
  t->cert_ = std::move(cert);
  t->callbacks_ = std::move(callbacks);
  t->ctx_ = g_main_context_new();
  t->loop_ = g_main_loop_new(t->ctx_, FALSE);
  // The agent is bound to ctx_, so its signals and receive callback are dispatched on the thread
  // that runs ctx_.
  t->agent_ = nice_agent_new_full(t->ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!t->agent_) {
    error = "the ICE agent could not be created";
    return nullptr;
  }
  // UDP only, no port mapping on the user's router.
  g_object_set(t->agent_, "controlling-mode", options.controlling ? TRUE : FALSE, "upnp", FALSE,
               "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  // Once its own checks are done, the agent waits this long for the other
  // side to nominate a pair before it calls the connection failed. Its
  // default of 5 s fails a browser that gets our answer late (it travels
  // through the service, on a machine that may be busy) even though our
  // checks already succeeded; give it as long as a connection may be quiet.
  g_object_set(t->agent_, "idle-timeout",
               static_cast<guint>((options.disconnectedAfter + options.failedAfter).count()),
               nullptr);
  // Each configured address is given to the agent as a local address; one that does not parse
  // aborts creation.
  for (const auto& a : options.localAddresses) {
    NiceAddress addr;
    if (!nice_address_set_from_string(&addr, a.c_str())) {
      error = "not an address: " + a;
      return nullptr;
    }
    nice_agent_add_local_address(t->agent_, &addr);
  }
  // t.get() is the signal data; close disconnects every handler by that pointer before releasing
  // the agent.
  g_signal_connect(t->agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), t.get());
  g_signal_connect(t->agent_, "component-state-changed", G_CALLBACK(onComponentState), t.get());
  t->stream_ = nice_agent_add_stream(t->agent_, 1);
  if (!t->stream_) {
    error = "the ICE stream could not be added";
    return nullptr;
  }
  bool stunSet = false;
  // URLs that fail to parse or resolve are skipped without error, and each usable TURN URL adds
  // its own relay.
  for (const auto& server : options.iceServers) {
    for (const auto& url : server.urls) {
      IceUrl u;
      if (!parseIceUrl(url, u)) continue;
      const std::string ip = resolve(u.host);
      if (ip.empty()) continue;
      if (u.scheme == "stun") {
        // The agent takes one STUN server; the first usable one wins.
        if (stunSet) continue;
        g_object_set(t->agent_, "stun-server", ip.c_str(), "stun-server-port", u.port, nullptr);
        stunSet = true;
      } else {
        const NiceRelayType type = u.scheme == "turns" ? NICE_RELAY_TYPE_TURN_TLS
                                   : u.tcp             ? NICE_RELAY_TYPE_TURN_TCP
                                                       : NICE_RELAY_TYPE_TURN_UDP;
        nice_agent_set_relay_info(t->agent_, t->stream_, 1, ip.c_str(), u.port,
                                  server.username.c_str(), server.credential.c_str(), type);
      }
    }
  }
  nice_agent_attach_recv(t->agent_, t->stream_, 1, t->ctx_,
                         reinterpret_cast<NiceAgentRecvFunc>(onReceive), t.get());
  // create waits until the loop thread has made ctx_ its thread default and recorded loopId_. The
  // lambda's reference to ready stays valid only because of that wait.
  std::promise<void> ready;
  Transport* self = t.get();
  t->thread_ = std::thread([self, &ready] {
    self->loopId_ = std::this_thread::get_id();
    g_main_context_push_thread_default(self->ctx_);
    ready.set_value();
    g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->ctx_);
  });
  ready.get_future().wait();
  if (!nice_agent_gather_candidates(t->agent_, t->stream_)) {
    error = "ICE gathering could not start";
    t->close();
    return nullptr;
  }
  // Handshake timers want a fine tick; once connected only the silence
  // limits (seconds) are watched, so a connected viewer wakes its loop far
  // less often.
  t->every(std::chrono::milliseconds(20), [self] {
    self->checkProgress();
    if (!self->everConnected_) return true;
    self->every(std::chrono::milliseconds(250), [self] {
      self->checkProgress();
      return true;
    });
    return false;
  });
  return t;
}

Transport::~Transport() { close(); }

void Transport::close() {
  // exchange lets the destructor and an explicit call both run close, with only the first doing
  // the work.
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit that came before the loop started
    // running would be forgotten.
    GMainLoop* loop = loop_;
    post([loop] { g_main_loop_quit(loop); });
    thread_.join();
  }
  // After the join thread_ is no longer joinable, so sendRaw lets this alert through although
  // closed_ is set.
  if (dtls_ && state_.load() == ConnectionState::Connected && agent_) {
    // The loop is gone: send the close alert from here.
    dtls_->close();
  }
  if (agent_) {
    // The receive callback and signal handlers are detached before the agent is dropped, so
    // nothing calls back into this object.
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  if (loop_) g_main_loop_unref(loop_);
  loop_ = nullptr;
  {
    // ctx_ is cleared under ctxMu_, so a later attach sees null and drops its source instead of
    // attaching to a released context.
    std::lock_guard lock(ctxMu_);
    if (ctx_) g_main_context_unref(ctx_);
    ctx_ = nullptr;
  }
  // The Closed notification fires unless Closed was already recorded; a transport that had Failed
  // still reports Closed.
  const ConnectionState before = state_.exchange(ConnectionState::Closed);
  if (before != ConnectionState::Closed && callbacks_.onState)
    callbacks_.onState(ConnectionState::Closed);
}

void Transport::onGatheringDone(NiceAgent*, unsigned, void* self) {
  auto* t = static_cast<Transport*>(self);
  std::lock_guard lock(t->mu_);
  t->gathered_ = true;
  t->gatheredCv_.notify_all();
}

// Returns true once gathering has completed, or false if limit passes first; a completion before
// the call returns at once.
bool Transport::waitGathered(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return gatheredCv_.wait_for(lock, limit, [this] { return gathered_; });
}

std::string Transport::localUfrag() const {
  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = ufrag ? ufrag : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::string Transport::localPwd() const {
  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

// The attribute prefix is stripped from each line, and start puts it back on remote lines before
// parsing. Every candidate and the list are freed here.
std::vector<std::string> Transport::localCandidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (sdp) {
      std::string line = sdp;
      if (line.rfind("a=", 0) == 0) line.erase(0, 2);
      out.push_back(line);
      g_free(sdp);
    }
    nice_candidate_free(c);
  }
  g_slist_free(list);
  return out;
}

// The fingerprint check also fails when fingerprintOf gives nothing for our own certificate under
// the remote's algorithm.
bool Transport::start(const RemoteTransport& remote, std::string& error) {
  if (remote.ufrag.empty() || remote.pwd.empty()) {
    error = "the description has no ICE credentials";
    return false;
  }
  if (fingerprintOf(cert_->x509(), remote.fingerprintAlgorithm).empty() ||
      remote.fingerprint.empty()) {
    error = "the description has no usable certificate fingerprint";
    return false;
  }
  if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(),
                                         remote.pwd.c_str())) {
    error = "the ICE credentials were refused";
    return false;
  }
  GSList* list = nullptr;
  // Matching is on plain substrings, so a candidate naming tcp or TCP, or a .local host, is
  // dropped before parsing; lines the agent cannot parse are skipped.
  for (const auto& c : remote.candidates) {
    // TCP candidates are of no use with TCP off; ".local" names need a
    // resolver the agent lacks, and checks from such a browser still reach
    // us and are learned as peer-reflexive.
    if (c.find(" tcp ") != std::string::npos || c.find(" TCP ") != std::string::npos ||
        c.find(".local ") != std::string::npos)
      continue;
    const std::string line = "a=" + c;
    NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (nc) list = g_slist_append(list, nc);
  }
  if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // remote is captured by value, since the caller's copy may be gone when the loop runs this.
  // Creating the session on the loop thread orders it against onComponentState, so whichever comes
  // second starts DTLS, through iceUp_ here or dtls_ there.
  post([this, remote] {
    dtls_ = std::make_unique<DtlsSession>(cert_, remote.dtlsClient, remote.fingerprintAlgorithm,
                                          remote.fingerprint,
                                          [this](std::span<const uint8_t> d) { sendRaw(d); });
    setState(ConnectionState::Connecting);
    if (iceUp_) dtls_->start();
  });
  return true;
}

// The Task belongs to the source and freeTask deletes it when the source is destroyed. After the
// unref only the context holds the source; with ctx_ null the unref destroys it and the callback
// never runs.
void Transport::attach(GSource* src, std::function<bool()> fn) {
  g_source_set_callback(src, runTask, new Task(std::move(fn)), freeTask);
  {
    std::lock_guard lock(ctxMu_);
    // Without a context the source would land on the process's default one.
    if (ctx_) g_source_attach(src, ctx_);
  }
  g_source_unref(src);
}

void Transport::every(std::chrono::milliseconds period, std::function<bool()> fn) {
  attach(g_timeout_source_new(static_cast<guint>(period.count())), std::move(fn));
}

void Transport::post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // Idle sources otherwise run at a lower priority than ordinary events. At default priority,
  // posted work does not wait for the loop to have nothing else pending.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  attach(src, [f = std::move(fn)] {
    f();
    return false;
  });
}

std::string Transport::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// Failed and Closed are final, so later transitions are ignored; repeating the current state
// notifies nothing.
void Transport::setState(ConnectionState s) {
  const ConnectionState before = state_.load();
  if (before == s || before == ConnectionState::Closed || before == ConnectionState::Failed) return;
  state_.store(s);
  if (callbacks_.onState) callbacks_.onState(s);
}

void Transport::onComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* t = static_cast<Transport*>(self);
  // Only the first connected or ready report counts. It restarts the silence clock, so time spent
  // on checks is not counted as quiet.
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    if (!t->iceUp_) {
      t->iceUp_ = true;
      t->lastInbound_ = std::chrono::steady_clock::now();
      if (t->dtls_) t->dtls_->start();
    }
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    {
      std::lock_guard lock(t->mu_);
      t->failure_ = "ICE failed";
    }
    t->setState(ConnectionState::Failed);
  }
}

void Transport::onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  static_cast<Transport*>(self)->receive(
      std::span(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len)));
}

void Transport::receive(std::span<const uint8_t> d) {
  // Every datagram, even one of unknown kind, counts as inbound traffic for the silence limits.
  lastInbound_ = std::chrono::steady_clock::now();
  switch (classify(d)) {
    case PacketKind::Dtls:
      if (dtls_) {
        dtls_->receive(d);
        // Checking right after each DTLS record lets SRTP sessions appear as soon as the handshake
        // completes, not at the next timer tick.
        checkProgress();
      }
      break;
    case PacketKind::Rtp:
      if (rx_ && callbacks_.onRtp) {
        // admitRtp can turn a packet away before decryption. unprotectRtp takes a mutable Bytes,
        // so the received span is copied first.
        if (callbacks_.admitRtp && !callbacks_.admitRtp(d)) break;
        Bytes p(d.begin(), d.end());
        if (rx_->unprotectRtp(p)) callbacks_.onRtp(p);
      }
      break;
    case PacketKind::Rtcp:
      if (rx_ && callbacks_.onRtcp) {
        Bytes p(d.begin(), d.end());
        if (rx_->unprotectRtcp(p)) callbacks_.onRtcp(p);
      }
      break;
    default:
      break;
  }
}

// Runs only on the loop thread, from the timers and after DTLS input.
void Transport::checkProgress() {
  const ConnectionState s = state_.load();
  if (s == ConnectionState::Closed || s == ConnectionState::Failed) return;
  if (dtls_) {
    dtls_->onTimer();
    if (dtls_->state() == DtlsSession::State::Failed) {
      {
        std::lock_guard lock(mu_);
        failure_ = "DTLS: " + dtls_->failure();
      }
      setState(ConnectionState::Failed);
      return;
    }
    if (dtls_->state() == DtlsSession::State::Closed) {
      // The other side said close_notify.
      state_.store(ConnectionState::Closed);
      if (callbacks_.onState) callbacks_.onState(ConnectionState::Closed);
      return;
    }
    // rx_ being set marks the keys as already turned into sessions. tx is shared because senders
    // copy the pointer under txMu_ and use it outside the lock.
    if (dtls_->state() == DtlsSession::State::Connected && !rx_) {
      const SrtpKeys& k = dtls_->keys();
      auto tx = std::make_shared<SrtpSession>(k.profile, k.local, false);
      auto rx = std::make_unique<SrtpSession>(k.profile, k.remote, true);
      if (!tx->ok() || !rx->ok()) {
        {
          std::lock_guard lock(mu_);
          failure_ = "SRTP sessions could not be created";
        }
        setState(ConnectionState::Failed);
        return;
      }
      {
        std::lock_guard lock(txMu_);
        tx_ = std::move(tx);
      }
      rx_ = std::move(rx);
    }
  }
  if (!rx_ || !iceUp_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto quiet = now - lastInbound_;
  // The failed timeout runs once the connection is disconnected.
  const auto failAfter = options_.disconnectedAfter + options_.failedAfter;
  if (!everConnected_) {
    everConnected_ = true;
    // Silence counts from the moment the connection is up: a handshake that
    // finished late (a busy machine) is not the browser going quiet.
    lastInbound_ = now;
    setState(ConnectionState::Connected);
  } else if (quiet >= failAfter) {
    {
      std::lock_guard lock(mu_);
      failure_ = "nothing received for " + std::to_string(failAfter.count()) + " ms";
    }
    setState(ConnectionState::Failed);
  } else if (quiet >= options_.disconnectedAfter) {
    setState(ConnectionState::Disconnected);
  } else if (s == ConnectionState::Disconnected) {
    setState(ConnectionState::Connected);
  }
}

void Transport::sendRaw(std::span<const uint8_t> d) {
  // While close has set closed_ but not yet joined the loop thread, outgoing DTLS records are
  // dropped.
  if (!agent_ || (closed_.load() && thread_.joinable())) return;
  nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()),
                  reinterpret_cast<const gchar*>(d.data()));
}

// The session pointer is copied under txMu_ because the loop thread may install it meanwhile. wire
// reports the protected size, and success needs the agent to take every byte.
bool Transport::sendRtp(Bytes packet, size_t* wire) {
  std::shared_ptr<SrtpSession> tx;
  {
    std::lock_guard lock(txMu_);
    tx = tx_;
  }
  if (!tx || closed_.load()) return false;
  if (!tx->protectRtp(packet)) return false;
  if (wire) *wire = packet.size();
  return nice_agent_send(agent_, stream_, 1, static_cast<guint>(packet.size()),
                         reinterpret_cast<const gchar*>(packet.data())) ==
         static_cast<gint>(packet.size());
}

bool Transport::sendRtcp(Bytes packet) {
  std::shared_ptr<SrtpSession> tx;
  {
    std::lock_guard lock(txMu_);
    tx = tx_;
  }
  if (!tx || closed_.load()) return false;
  if (!tx->protectRtcp(packet)) return false;
  return nice_agent_send(agent_, stream_, 1, static_cast<guint>(packet.size()),
                         reinterpret_cast<const gchar*>(packet.data())) ==
         static_cast<gint>(packet.size());
}

}  // namespace kelvane::vistrel::webrtc
