#include "request/setup_phases.h"

#include <gtest/gtest.h>

#include <vector>

namespace downloader {
namespace {

using std::chrono::seconds;
using Clock = SetupClock::Clock;

constexpr Route direct{ProxyKind::none, true};
constexpr Route plainDirect{ProxyKind::none, false};
constexpr Route httpProxy{ProxyKind::http, true};
constexpr Route httpsProxy{ProxyKind::https, true};
constexpr Route httpsProxyPlainTarget{ProxyKind::https, false};
constexpr Route socks{ProxyKind::socks, true};

struct Step {
  const char* name;
  Route route;
  std::vector<SetupEvent> seen;  // in the order seen, each one second after the last
  SetupPhase phase;              // the phase then
  long limit;                    // its limit in seconds, counted from the last event; -1: none
  const char* cause;             // the failure when it runs out
};

// Phase by phase along each route: which limit runs and which text it ends with.
TEST(SetupPhases, EachPhaseHasItsLimitAndItsText) {
  using E = SetupEvent;
  using P = SetupPhase;
  const std::vector<Step> steps = {
      {"direct: connecting", direct, {}, P::connecting, 30, "dial tcp 127.0.0.1:443: i/o timeout"},
      {"direct: handshake", direct, {E::tcpConnected}, P::handshake, 10, "TLS handshake timeout"},
      {"direct: sent", direct, {E::tcpConnected, E::requestSent}, P::sent, -1, ""},
      {"plain http: no handshake", plainDirect, {E::tcpConnected}, P::sent, -1, ""},
      {"http proxy: connecting", httpProxy, {}, P::connecting, 30,
       "proxyconnect tcp: dial tcp 127.0.0.1:443: i/o timeout"},
      {"http proxy: CONNECT answer", httpProxy, {E::tcpConnected}, P::tunnel, 60,
       "proxyconnect tcp: the proxy did not answer CONNECT within 1 minute"},
      {"http proxy: CONNECT seen before the connection", httpProxy, {E::connectSent}, P::tunnel, 60,
       "proxyconnect tcp: the proxy did not answer CONNECT within 1 minute"},
      {"http proxy: handshake in the tunnel", httpProxy, {E::tcpConnected, E::connectSent, E::tunnelAnswered},
       P::handshake, 10, "TLS handshake timeout"},
      {"https proxy: handshake with the proxy", httpsProxy, {E::tcpConnected}, P::proxyHandshake, 10,
       "proxyconnect tcp: TLS handshake timeout"},
      {"https proxy: CONNECT answer", httpsProxy, {E::tcpConnected, E::connectSent}, P::tunnel, 60,
       "proxyconnect tcp: the proxy did not answer CONNECT within 1 minute"},
      {"https proxy: handshake in the tunnel", httpsProxy, {E::tcpConnected, E::connectSent, E::tunnelAnswered},
       P::handshake, 10, "TLS handshake timeout"},
      {"https proxy, http address: handshake with the proxy", httpsProxyPlainTarget, {E::tcpConnected},
       P::proxyHandshake, 10, "proxyconnect tcp: TLS handshake timeout"},
      {"https proxy, http address: sent", httpsProxyPlainTarget, {E::tcpConnected, E::requestSent}, P::sent, -1, ""},
      {"socks: the exchange is part of connecting", socks, {E::tcpConnected}, P::connecting, 30,
       "proxyconnect tcp: dial tcp 127.0.0.1:443: i/o timeout"},
      {"socks: handshake once granted", socks, {E::tcpConnected, E::socksGranted}, P::handshake, 10,
       "TLS handshake timeout"},
      {"a reused connection: sent at once", httpsProxy, {E::requestSent}, P::sent, -1, ""},
      {"an event seen late changes nothing", direct, {E::tcpConnected, E::requestSent, E::tcpConnected}, P::sent, -1,
       ""},
  };
  const Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SetupClock clock(step.route, start);
    Clock::time_point at = start;
    Clock::time_point began = start;
    for (SetupEvent event : step.seen) {
      at += seconds(1);
      SetupPhase before = clock.phase();
      clock.note(event, at);
      if (clock.phase() != before) began = at;
    }
    EXPECT_EQ(clock.phase(), step.phase);
    if (step.limit < 0) {
      EXPECT_FALSE(clock.deadline().has_value());
    } else {
      ASSERT_TRUE(clock.deadline().has_value());
      EXPECT_EQ(*clock.deadline() - began, seconds(step.limit));
    }
    EXPECT_EQ(timeoutCause(step.route, clock.phase(), {true, "gitlab.com", "127.0.0.1:443"}), step.cause);
  }
}

TEST(SetupPhases, ConnectingCountsFromTheStartOfTheRequest) {
  // Through SOCKS the TCP connection to the proxy does not restart the clock.
  const Clock::time_point start{};
  SetupClock clock(socks, start);
  clock.note(SetupEvent::tcpConnected, start + seconds(20));
  EXPECT_EQ(*clock.deadline(), start + seconds(30));
}

TEST(SetupPhases, ATimeoutDuringTheLookupNamesTheHost) {
  EXPECT_EQ(timeoutCause(direct, SetupPhase::connecting, {false, "gitlab.com", ""}),
            "dial tcp: lookup gitlab.com: i/o timeout");
  EXPECT_EQ(timeoutCause(socks, SetupPhase::connecting, {false, "proxy.test", ""}),
            "proxyconnect tcp: dial tcp: lookup proxy.test: i/o timeout");
  EXPECT_EQ(timeoutCause(direct, SetupPhase::connecting, {true, "gitlab.com", ""}), "dial tcp: i/o timeout");
}

}  // namespace
}  // namespace downloader
