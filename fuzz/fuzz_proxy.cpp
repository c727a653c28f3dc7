// The proxy choice from values the environment may hold. Nothing may crash,
// and these must hold for any exemption list, host and port:
// - "*" anywhere in the list exempts every host; "localhost" and loopback
//   addresses are always exempt;
// - a list is the sum of its entries: exempt by "A,B" exactly when exempt
//   by A or by B;
// - ASCII letter case does not matter, neither in the list nor in the host;
// - a name entry exempts itself and the names below it; with a leading "."
//   only the names below it; with a port, only that port;
// - an IPv4 address is exempt by itself and by every network holding it;
// - a parsed proxy setting parses again to itself, is never "socks5://"
//   (the proxy resolves names), and the choice uses exactly the parsed
//   setting for its scheme, or nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "request/proxy.h"
#include "scripted_stream.h"

namespace {

using downloader::exemptFromProxy;
using fuzzing::check;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Lower-case letters, digits and inner hyphens, in dot-separated labels,
// not all digits: a name that nothing else can be taken for.
bool isPlainName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
    return false;
  bool letter = false;
  for (char c : host) {
    if (c >= 'a' && c <= 'z') letter = true;
    else if (!(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return letter && host != "localhost" && !host.ends_with(".localhost");
}

void checkSum(std::string_view a, std::string_view b, std::string_view host, int port) {
  std::string both = std::string(a) + "," + std::string(b);
  check(exemptFromProxy(both, host, port) == (exemptFromProxy(a, host, port) || exemptFromProxy(b, host, port)),
        "a list is not the sum of its entries");
  check(exemptFromProxy(std::string(a) + ", * ,", host, port), "\"*\" did not exempt the host");
  check(exemptFromProxy(upper(a), host, port) == exemptFromProxy(a, host, port),
        "letter case in the list changed the outcome");
  check(exemptFromProxy(a, upper(host), port) == exemptFromProxy(a, host, port),
        "letter case in the host changed the outcome");
}

void checkLoopback(std::string_view list, std::uint8_t x, std::uint8_t y, std::uint8_t z, int port) {
  std::string loopback = "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
  for (std::string_view host : {std::string_view(loopback), std::string_view("localhost"),
                                std::string_view("LocalHost"), std::string_view("::1")})
    check(exemptFromProxy(list, host, port), "a loopback host was not exempt");
}

void checkName(std::string_view host, int port) {
  if (!isPlainName(host)) return;
  std::string name(host), below = "x." + name, other = "x" + name;
  int otherPort = (port + 1) % 65536;
  check(exemptFromProxy(name, name, port) && exemptFromProxy(name, below, port), "a name entry missed");
  check(!exemptFromProxy(name, other, port), "a name entry exempted a name that only ends like it");
  check(!exemptFromProxy("." + name, name, port) && exemptFromProxy("." + name, below, port) &&
            exemptFromProxy("*." + name, below, port),
        "a dotted entry did not exempt only the names below it");
  std::string withPort = name + ":" + std::to_string(port);
  check(exemptFromProxy(withPort, name, port) && !exemptFromProxy(withPort, name, otherPort),
        "an entry with a port did not hold to that port");
}

void checkAddress(std::string_view list, const std::uint8_t* bytes, int bits, int port) {
  std::string ip = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                   std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  check(exemptFromProxy(ip, ip, port), "an address entry did not exempt itself");
  check(exemptFromProxy(ip + "/" + std::to_string(bits), ip, port), "a network did not hold its own address");
  check(exemptFromProxy(std::string(list) + ",0.0.0.0/0", ip, port), "0.0.0.0/0 did not hold an address");
}

void checkChoice(const downloader::ProxySettings& settings, std::string_view scheme, std::string_view host,
                 int port) {
  for (const std::string& setting : {settings.httpsProxy, settings.httpProxy}) {
    std::string parsed = downloader::parseProxySetting(setting);
    check(parsed.empty() || downloader::parseProxySetting(parsed) == parsed,
          "a parsed proxy setting did not parse again to itself");
    check(!parsed.starts_with("socks5://"), "a SOCKS proxy would leave name resolution to the program");
  }
  downloader::ProxyChoice choice = downloader::chooseProxy(settings, scheme, host, port);
  bool http = scheme == "http", https = scheme == "https";
  std::string setting = downloader::parseProxySetting(https ? settings.httpsProxy : settings.httpProxy);
  bool refused = http && settings.cgi && !setting.empty();
  check(choice.failure.empty() != refused, "the CGI refusal came when it should not, or not when it should");
  check(choice.proxy.empty() || (choice.proxy == setting && (http || https) &&
                                 !exemptFromProxy(settings.noProxy, host, port)),
        "the chosen proxy is not the parsed setting for a host that needs one");
  check(!choice.proxy.empty() || refused || !(http || https) || setting.empty() ||
            exemptFromProxy(settings.noProxy, host, port),
        "no proxy was chosen for a host that needs one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  int port = input.ConsumeIntegralInRange(0, 65535);
  static const char* const schemes[] = {"https", "http", "ftp", ""};
  std::string scheme = schemes[input.ConsumeIntegralInRange(0, 3)];
  std::uint8_t address[4], loopback[3];
  for (std::uint8_t& b : address) b = input.ConsumeIntegral<std::uint8_t>();
  for (std::uint8_t& b : loopback) b = input.ConsumeIntegral<std::uint8_t>();
  int bits = input.ConsumeIntegralInRange(0, 32);
  downloader::ProxySettings settings;
  settings.cgi = input.ConsumeBool();
  std::string host = input.ConsumeRandomLengthString(64);
  std::string other = input.ConsumeRandomLengthString(128);
  settings.httpsProxy = input.ConsumeRandomLengthString(128);
  settings.httpProxy = input.ConsumeRandomLengthString(128);
  settings.noProxy = input.ConsumeRemainingBytesAsString();

  checkSum(settings.noProxy, other, host, port);
  checkLoopback(settings.noProxy, loopback[0], loopback[1], loopback[2], port);
  checkName(host, port);
  checkAddress(settings.noProxy, address, bits, port);
  checkChoice(settings, scheme, host, port);
  downloader::withoutPassword(settings.httpsProxy);
  return 0;
}
