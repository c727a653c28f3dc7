#include "request/setup_phases.h"

namespace downloader {

SetupPhase phaseAfter(Route route, SetupEvent event) {
  const bool tunnelled = route.secureTarget && (route.proxy == ProxyKind::http || route.proxy == ProxyKind::https);
  const SetupPhase toServer = route.secureTarget ? SetupPhase::handshake : SetupPhase::sent;
  switch (event) {
    case SetupEvent::tcpConnected:
      switch (route.proxy) {
        case ProxyKind::none:
          return toServer;
        case ProxyKind::http:
          // The CONNECT (or the request itself, for an http address) goes out at once.
          return tunnelled ? SetupPhase::tunnel : SetupPhase::sent;
        case ProxyKind::https:
          return SetupPhase::proxyHandshake;
        case ProxyKind::socks:
          return SetupPhase::connecting;  // the SOCKS exchange belongs to connecting
      }
      break;
    case SetupEvent::socksGranted:
      return toServer;
    case SetupEvent::connectSent:
      return SetupPhase::tunnel;
    case SetupEvent::tunnelAnswered:
      return SetupPhase::handshake;
    case SetupEvent::requestSent:
      return SetupPhase::sent;
  }
  return SetupPhase::connecting;
}

std::optional<std::chrono::seconds> limitOf(SetupPhase phase) {
  switch (phase) {
    case SetupPhase::connecting:
      return std::chrono::seconds(30);
    case SetupPhase::proxyHandshake:
    case SetupPhase::handshake:
      return std::chrono::seconds(10);
    case SetupPhase::tunnel:
      return std::chrono::minutes(1);
    case SetupPhase::sent:
      break;
  }
  return std::nullopt;
}

std::string timeoutCause(Route route, SetupPhase phase, const SetupPlace& place) {
  const std::string viaProxy = route.proxy == ProxyKind::none ? "" : "proxyconnect tcp: ";
  switch (phase) {
    case SetupPhase::connecting:
      if (!place.lookedUp) return viaProxy + "dial tcp: lookup " + place.host + ": i/o timeout";
      return viaProxy + "dial tcp" + (place.remote.empty() ? "" : " " + place.remote) + ": i/o timeout";
    case SetupPhase::proxyHandshake:
      return "proxyconnect tcp: TLS handshake timeout";
    case SetupPhase::tunnel:
      return "proxyconnect tcp: the proxy did not answer CONNECT within 1 minute";
    case SetupPhase::handshake:
      return "TLS handshake timeout";
    case SetupPhase::sent:
      break;
  }
  return {};
}

void SetupClock::note(SetupEvent event, Clock::time_point at) {
  SetupPhase next = phaseAfter(route_, event);
  if (next <= phase_) return;
  phase_ = next;
  since_ = at;
}

std::optional<SetupClock::Clock::time_point> SetupClock::deadline() const {
  auto limit = limitOf(phase_);
  if (!limit) return std::nullopt;
  return since_ + *limit;
}

}  // namespace downloader
