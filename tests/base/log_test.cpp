#include "base/log.h"

#include <gtest/gtest.h>

#include <limits>

namespace vek::log {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point T0() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + 123ms;
}

TEST(Logger, TextRecordKeepsAttributeOrderAndQuotes) {
  Logger l(Format::Text, Level::Info, nullptr);
  std::string rec = l.Render(T0(), Level::Warn, "did:web SSRF blocked",
                             {{"did", "did:web:x"}, {"host", ""}, {"error", "a b=\"c\""},
                              {"n", 42}, {"ok", true}, {"rate", 0.5}, {"timeout", 30s}});
  EXPECT_EQ(rec,
            "time=2026-01-01T00:00:00.123Z level=WARN msg=\"did:web SSRF blocked\" did=did:web:x "
            "host=\"\" error=\"a b=\\\"c\\\"\" n=42 ok=true rate=0.5 timeout=30s\n");
}

TEST(Logger, JsonRecordIsOneObjectPerLine) {
  Logger l(Format::Json, Level::Info, nullptr);
  std::string rec = l.Render(T0(), Level::Info, "store initialized",
                             {{"tier", 3},
                              {"tsa_url", "http://a/<x>"},
                              {"big", 123456789012345680000.0},
                              {"rps", std::numeric_limits<double>::infinity()}});
  // A double in its shortest form; one that JSON cannot hold as a number, as text.
  EXPECT_EQ(rec,
            "{\"time\":\"2026-01-01T00:00:00.123Z\",\"level\":\"INFO\",\"msg\":\"store "
            "initialized\",\"tier\":3,\"tsa_url\":\"http://a/\\u003cx\\u003e\","
            "\"big\":123456789012345680000,\"rps\":\"+Inf\"}\n");
}

TEST(Logger, LevelFilterAndSink) {
  std::vector<std::string> lines;
  Logger l(Format::Text, Level::Warn, [&](std::string_view s) { lines.emplace_back(s); });
  l.Log(Level::Info, "dropped", {});
  l.Log(Level::Error, "kept", {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=kept"), std::string::npos);
}

// Text values come from requests: whatever their length, a record stays short, and the
// marker tells how long the value was. Numbers, the message and keys are never cut.
TEST(Logger, LongTextValuesAreCutWithTheirLength) {
  const std::string fits(kMaxValueBytes, 'a');
  const std::string did = "did:web:127.0.0.1:" + std::string(600000, 'x');
  // "é" is two bytes: a cut at byte 256 would split the one that starts at byte 255.
  const std::string accented = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'b');
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {fits, fits},
      {fits + "b", fits + "...[257 bytes]"},
      {did, did.substr(0, 256) + "...[600018 bytes]"},
      {accented, std::string(255, 'a') + "...[267 bytes]"},
  };
  for (const auto& c : cases) {
    for (Format f : {Format::Text, Format::Json}) {
      Logger l(f, Level::Info, nullptr);
      std::string rec = l.Render(T0(), Level::Warn, "m", {{"did", c.value}, {"n", 600000}});
      // The marker's blank makes a text record quote the value.
      const bool cut = c.want != c.value;
      std::string want = f == Format::Text
                             ? (cut ? "did=\"" + c.want + "\"" : "did=" + c.want) + " n=600000\n"
                             : "\"did\":\"" + c.want + "\",\"n\":600000}\n";
      ASSERT_GE(rec.size(), want.size());
      EXPECT_EQ(rec.substr(rec.size() - want.size()), want) << rec.substr(0, 400);
    }
  }
}

TEST(Duration, GoStyleText) {
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

}  // namespace
}  // namespace vek::log
