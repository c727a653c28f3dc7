// The phases of setting up the connection for one list request, each held to
// a time limit of its own, and the text a request fails with when one runs out.
// Plain values only: image_list.cpp notes what it sees of libcurl here.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace downloader {

enum class ProxyKind { none, http, https, socks };

// The way a request takes to its server.
struct Route {
  ProxyKind proxy = ProxyKind::none;
  bool secureTarget = true;  // an https address: a TLS handshake with the server
};

// In the order they happen. A route skips those it has no use for.
enum class SetupPhase {
  connecting,      // name lookup and TCP connection to the first hop, and the SOCKS exchange
  proxyHandshake,  // TLS with an https proxy
  tunnel,          // waiting for the proxy's answer to CONNECT
  handshake,       // TLS with the server
  sent,            // the request is out: nothing limits the wait for the answer
};

// What the request code sees of the set-up as it goes.
enum class SetupEvent {
  tcpConnected,    // the first hop's TCP connection stands
  socksGranted,    // the SOCKS proxy has connected us to the server
  connectSent,     // the CONNECT request went to the proxy
  tunnelAnswered,  // the proxy's answer to CONNECT is complete
  requestSent,     // the request itself is about to go out
};

// The phase that begins once `event` has been seen on `route`.
SetupPhase phaseAfter(Route route, SetupEvent event);

// How long a phase may take; nothing for `sent`. Connecting counts from the
// start of the request, every other phase from the event that began it.
std::optional<std::chrono::seconds> limitOf(SetupPhase phase);

// Where a request stood when its time ran out, for the failure text.
struct SetupPlace {
  bool lookedUp = false;  // the first hop's name has been resolved
  std::string host;       // the first hop's host name (the proxy's, when there is one)
  std::string remote;     // the address last dialled, "host:port"; empty if none
};

// The cause a request fails with when `phase` runs out of time.
std::string timeoutCause(Route route, SetupPhase phase, const SetupPlace& place);

// One request's set-up: the phase it is in and when that began.
class SetupClock {
 public:
  using Clock = std::chrono::steady_clock;
  SetupClock(Route route, Clock::time_point start) : route_(route), since_(start) {}

  // Moves on when the event ends the phase; events seen late or twice change nothing.
  void note(SetupEvent event, Clock::time_point at);
  SetupPhase phase() const { return phase_; }
  Route route() const { return route_; }
  // When the current phase runs out; nothing once the request is sent.
  std::optional<Clock::time_point> deadline() const;

 private:
  Route route_;
  SetupPhase phase_ = SetupPhase::connecting;
  Clock::time_point since_;
};

}  // namespace downloader
