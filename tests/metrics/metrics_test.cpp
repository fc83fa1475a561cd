// The service's families in the process-wide registry, checked by promtool, and the
// metrics listener over real HTTP.
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"

namespace vek::metrics {
namespace {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::string head, body;
};

// A one-shot HTTP/1.1 GET over loopback, read until the server closes.
HttpReply Get(const std::string& addr, const std::string& path) {
  HttpReply out;
  auto colon = addr.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  auto end = resp.find("\r\n\r\n");
  if (resp.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(resp.substr(9, 3));
  out.head = resp.substr(0, end);
  out.body = resp.substr(end + 4);
  return out;
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  char path[] = "/tmp/vek-metrics-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  (void)!write(fd, exposition.data(), exposition.size());
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string output;
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  int status = pclose(p);
  unlink(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One test, because the process-wide families can only be seen empty once.
TEST(DefaultRegistry, FamiliesAppearWithTheirFirstSampleAndPassPromtool) {
  const std::string before = DefaultRegistry().Expose();
  for (const char* name :
       {"vek_verify_verifications_total", "vek_resolver_resolutions_total",
        "vek_revocation_lookups_total", "vek_nonce_checks_total",
        "vek_http_request_duration_seconds", "vek_http_connections_refused_total",
        "vek_verify_outcomes_total", "vek_verify_duration_seconds", "vek_http_rate_limited_total",
        "vek_nonce_backend_state", "vek_redis_primary_switches_total",
        "vek_resolver_circuit_breakers", "vek_resolver_did_web_failures_total",
        "vek_revocation_revoked_indices", "vek_revocation_shared_set_sync_age_seconds",
        "vek_revocation_status_list_age_seconds"}) {
    EXPECT_FALSE(Contains(before, name)) << name;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(Contains(before, std::string("# TYPE ") + name)) << name;
  }

  Verifications.WithLabelValues({"valid"}).Inc();
  Verifications.WithLabelValues({"invalid"}).Inc();
  Verifications.WithLabelValues({"error"}).Inc();
  DIDResolutions.WithLabelValues({"web", "ok"}).Inc();
  RevocationLookups.WithLabelValues({"status_list", "false"}).Inc();
  for (const char* r : {"accepted", "replay", "exhausted", "missing_jti", "decode_error"}) {
    NonceChecks.WithLabelValues({r}).Inc();
  }
  NonceChecks.WithLabelValues({"accepted"}).Inc();
  RequestDuration.WithLabelValues({"/verify"}).Observe(0.003);
  RequestDuration.WithLabelValues({"/verify"}).Observe(0.2);
  RequestDuration.WithLabelValues({"/verify"}).Observe(42);
  ConnectionsRefused.WithLabelValues({}).Inc();
  ConnectionsRefused.WithLabelValues({}).Inc();

  // The added families, each with a sample, so that promtool sees every one.
  Outcomes.WithLabelValues({kRouteMCP, OutcomeCode("EXPIRED")}).Inc();
  Outcomes.WithLabelValues({kRouteVerify, OutcomeCode("OK")}).Inc();
  RouteDuration.WithLabelValues({kRouteVerify}).Observe(0.00015);
  RateLimited.WithLabelValues({"ip"}).Inc();
  for (auto state : kBackendStates) NonceBackendState.WithLabelValues({state}).Set(state == "ok");
  PrimarySwitches.WithLabelValues({"replay_record"}).Inc();
  DidWebFailures.WithLabelValues({"fetch"}).Inc();
  auto breakers = CircuitBreakers.Add([](const GaugeFuncVec::Emit& emit) {
    emit({"open"}, 2);
    emit({"half_open"}, 0);
  });
  auto revoked = RevokedIndices.Add([](const GaugeFuncVec::Emit& emit) { emit({}, 3); });
  auto sync_age = SharedSetSyncAge.Add([](const GaugeFuncVec::Emit& emit) { emit({}, 1.5); });
  auto list_age = StatusListAge.Add([](const GaugeFuncVec::Emit& emit) { emit({}, 12); });

  const std::string text = DefaultRegistry().Expose();
  const char* want[] = {
      "# HELP vek_verify_verifications_total Total verification attempts by outcome.\n"
      "# TYPE vek_verify_verifications_total counter\n"
      "vek_verify_verifications_total{result=\"error\"} 1\n"
      "vek_verify_verifications_total{result=\"invalid\"} 1\n"
      "vek_verify_verifications_total{result=\"valid\"} 1\n",
      "# HELP vek_resolver_resolutions_total DID resolution attempts by method and result.\n"
      "# TYPE vek_resolver_resolutions_total counter\n"
      "vek_resolver_resolutions_total{method=\"web\",result=\"ok\"} 1\n",
      "# HELP vek_revocation_lookups_total Revocation status lookups by source and outcome.\n"
      "# TYPE vek_revocation_lookups_total counter\n"
      "vek_revocation_lookups_total{source=\"status_list\",revoked=\"false\"} 1\n",
      "# HELP vek_nonce_checks_total Nonce replay check outcomes.\n"
      "# TYPE vek_nonce_checks_total counter\n"
      "vek_nonce_checks_total{result=\"accepted\"} 2\n"
      "vek_nonce_checks_total{result=\"decode_error\"} 1\n",
      "# HELP vek_http_request_duration_seconds HTTP request duration in seconds by endpoint.\n"
      "# TYPE vek_http_request_duration_seconds histogram\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.005\"} 1\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.01\"} 1\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.025\"} 1\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.05\"} 1\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.1\"} 1\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.25\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"0.5\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"1\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"2.5\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"5\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"10\"} 2\n"
      "vek_http_request_duration_seconds_bucket{endpoint=\"/verify\",le=\"+Inf\"} 3\n"
      "vek_http_request_duration_seconds_sum{endpoint=\"/verify\"} 42.203\n"
      "vek_http_request_duration_seconds_count{endpoint=\"/verify\"} 3\n",
      "# HELP vek_http_connections_refused_total Connections closed at once because the listener "
      "already held MAX_CONNECTIONS.\n"
      "# TYPE vek_http_connections_refused_total counter\n"
      "vek_http_connections_refused_total 2\n",
      "# TYPE vek_verify_outcomes_total counter\n"
      "vek_verify_outcomes_total{route=\"/mcp/\",code=\"EXPIRED\"} 1\n"
      "vek_verify_outcomes_total{route=\"/verify\",code=\"OK\"} 1\n",
      "# TYPE vek_verify_duration_seconds histogram\n"
      "vek_verify_duration_seconds_bucket{route=\"/verify\",le=\"0.0001\"} 0\n"
      "vek_verify_duration_seconds_bucket{route=\"/verify\",le=\"0.00025\"} 1\n",
      "# TYPE vek_nonce_backend_state gauge\n"
      "vek_nonce_backend_state{state=\"no_primary\"} 0\n"
      "vek_nonce_backend_state{state=\"ok\"} 1\n"
      "vek_nonce_backend_state{state=\"refused\"} 0\n"
      "vek_nonce_backend_state{state=\"replicas_short\"} 0\n"
      "vek_nonce_backend_state{state=\"unreachable\"} 0\n",
      "# TYPE vek_resolver_circuit_breakers gauge\n"
      "vek_resolver_circuit_breakers{state=\"half_open\"} 0\n"
      "vek_resolver_circuit_breakers{state=\"open\"} 2\n",
      "# TYPE vek_revocation_status_list_age_seconds gauge\n"
      "vek_revocation_status_list_age_seconds 12\n",
  };
  for (const char* block : want) EXPECT_TRUE(Contains(text, block)) << block << "\nin:\n" << text;

  // Families in name order.
  EXPECT_LT(text.find("# HELP process_start_time_seconds"), text.find("# HELP vek_http_"));
  EXPECT_LT(text.find("# HELP vek_http_"), text.find("# HELP vek_nonce_"));
  EXPECT_LT(text.find("# HELP vek_revocation_"), text.find("# HELP vek_verify_"));

  auto [status, output] = Promtool(text);
  EXPECT_EQ(status, 0) << output << "\n" << text;
  EXPECT_EQ(output, "");
}

TEST(OutcomeCode, KnownCodesAsTheyAreEverythingElseOther) {
  for (std::string_view code : {"OK", "EXPIRED", "CHAIN_TOO_DEEP", "REPLAY_DETECTED",
                                "NONCE_STORE_EXHAUSTED", "MISSING_BUNDLE", "BINDING_MISMATCH"}) {
    EXPECT_EQ(OutcomeCode(code), code);
  }
  for (std::string_view code : {"", "expired", "EXPIRED ", "RATE_LIMIT_EXCEEDED", "X-Forwarded"}) {
    EXPECT_EQ(OutcomeCode(code), "OTHER") << code;
  }
}

TEST(DefaultRegistry, ProcessFamiliesHavePlausibleValues) {
  const std::string text = DefaultRegistry().Expose();
  auto value = [&](const std::string& name) {
    auto p = text.find("\n" + name + " ");
    EXPECT_NE(p, std::string::npos) << name;
    return p == std::string::npos ? -1.0 : std::strtod(text.c_str() + p + name.size() + 2, nullptr);
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e5);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double now = static_cast<double>(std::time(nullptr));
  const double start = value("process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

TEST(StartServer, EmptyAddressDisablesServing) {
  auto s = StartServer("");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, nullptr);
}

TEST(StartServer, ServesOnlyMetricsOnItsOwnPort) {
  auto s = StartServer("127.0.0.1:0");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_NE(*s, nullptr);
  const std::string addr = (*s)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");

  auto r = Get(addr, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Contains(r.head, "Content-Type: text/plain; version=0.0.4; charset=utf-8")) << r.head;
  EXPECT_TRUE(Contains(r.body, "# TYPE process_open_fds gauge\n")) << r.body;
  EXPECT_EQ(Promtool(r.body).first, 0);

  for (const char* other : {"/", "/metrics/", "/healthz", "/metricsx"}) {
    EXPECT_EQ(Get(addr, other).status, 404) << other;
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE((*s)->Shutdown(ctx).has_value());
  cancel();
  EXPECT_EQ(Get(addr, "/metrics").status, 0) << "nothing listens after shutdown";
}

TEST(StartServer, ListenFailuresAreReturned) {
  auto first = StartServer("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  for (std::string addr : {std::string("not an address"), (*first)->Addr()}) {
    auto s = StartServer(addr);
    ASSERT_FALSE(s.has_value()) << addr;
    EXPECT_FALSE(s.error().Text().empty());
  }
}

}  // namespace
}  // namespace vek::metrics
