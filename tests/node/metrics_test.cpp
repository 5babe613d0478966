// The claimed amount as tokens: decimal text of up to 78 digits in units of
// 10^-18, read without losing the digits on either side of the point; and
// the request layer's count of answers by route and status class.
#include "node/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lib/http/server/engine.h"
#include "lib/http/layers/recovery.h"
#include "node/health.h"
#include "tests/support/background_server.h"
#include "tests/support/loopback_client.h"

namespace {

TEST(Tokens, FromSmallestUnits) {
  const struct {
    std::string amount;
    double tokens;
  } cases[] = {
      {"0", 0},
      {"1000000000000000000", 1},
      {"2500000000000000000", 2.5},
      {"500000000000000000", 0.5},
      {"1", 1e-18},
      {"000000000000000000001", 1e-18},
      {"1000000000000000000000000000000", 1e12},
      // Most of a 2^256 - 1 amount lies left of the point.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       115792089237316195423570985008687907853269984665640564039457.584007913129639935},
      // Not a decimal amount: counted as nothing rather than misread.
      {"", 0},
      {"-1", 0},
      {"0x10", 0},
      {"1.5", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(node::Tokens(c.amount), c.tokens) << c.amount;
}

// A handler that throws is answered 500 by the recovery layer outside the
// metrics layer: it must count as a server error, and the failure must still
// reach recovery rather than end the connection unanswered.
TEST(NodeMetricsLayer, ServerErrorsAndFailingHandlersCountAs5xx) {
  node::Health health;
  node::NodeMetrics metrics(health);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  auto engine = std::make_unique<http::Engine>();
  engine->Use(http::Recovery(devnull));
  engine->Use(http::PassingLayer([&metrics](http::Context& ctx) { return metrics.RequestLayer(ctx); }));
  engine->Handle("POST", "/api/node/status", [](http::Context& ctx) -> http::Task {
    co_await ctx.Data(503, "text/plain", "busy");
  });
  engine->Handle("POST", "/api/node/health", [](http::Context&) -> http::Task {
    throw std::runtime_error("failed on purpose");
    co_return;
  });
  testing_support::BackgroundServer server;
  const base::Result<uint16_t> port = server.ServeOnLoopback(std::move(engine));
  ASSERT_TRUE(port.Ok()) << port.Err().Text();
  {
    testing_support::LoopbackClient client(*port);
    EXPECT_EQ(client.Get("POST", "/api/node/status").result_int(), 503u);
    EXPECT_EQ(client.Get("POST", "/api/node/health").result_int(), 500u);
    EXPECT_EQ(client.Get("POST", "/api/node/health").result_int(), 500u);
    EXPECT_EQ(client.Get("GET", "/nothing").result_int(), 404u);
  }
  EXPECT_EQ(server.Stop().Text(), "");
  ::close(devnull);
  const std::string text = metrics.Text();
  for (const char* line : {"reward_node_http_requests_total{route=\"status\",status_class=\"5xx\"} 1\n",
                           "reward_node_http_requests_total{route=\"health\",status_class=\"5xx\"} 2\n",
                           "reward_node_http_requests_total{route=\"health\",status_class=\"2xx\"} 0\n",
                           "reward_node_http_requests_total{route=\"static\",status_class=\"4xx\"} 1\n",
                           "reward_node_http_request_duration_seconds_count{route=\"health\"} 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
