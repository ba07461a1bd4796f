#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "platform/linux/json_bundle_info.h"
#include "platform_fakes.h"

namespace netfilter {
namespace {

using testing::CapturingLog;
using testing::FakeClock;
using testing::ManualQueue;

class EngineReviewTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> make() {
    return std::make_unique<Engine>(
        Engine::Platform{clock, bundle, std::nullopt, std::make_unique<ManualQueue>(clock), &logs});
  }

  FakeClock clock{1'000'000};
  JsonBundleInfo bundle{nlohmann::json{{"CFBundleShortVersionString", "3.1"}}};
  CapturingLog logs;
};

// Executable paths and host names reach the counters as raw bytes, which
// need not be UTF-8. The status must still serialise as JSON, and details
// that only differ in their invalid bytes must not lose each other's counts.
TEST_F(EngineReviewTest, StatusSerialisesCounterKeysThatAreNotUtf8) {
  auto engine = make();
  engine->apply(R"({"v":1,"seq":1,"rules":[{"id":"r","hosts":[]}],"quiet":{"on":true}})");
  engine->drops().add("quiet", "/opt/caf\xe9/app", 5);
  engine->drops().add("quiet", "/opt/caf\xe8/app", 6);
  engine->drops().add("r", "h\xff.example", 7);
  engine->drops().add("r", "\xc0\xaf\xed\xa0\x80", 7);  // an overlong '/' and a surrogate
  engine->drops().add("r\xc3", std::nullopt, 8);

  const nlohmann::json status = engine->status(true, true);
  std::string text;
  ASSERT_NO_THROW(text = status.dump());
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["quietApps"], (nlohmann::json{{"/opt/caf\xef\xbf\xbd/app", 2}}));
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(back["hosts"],
            (nlohmann::json{{"r",
                             {{"h" + replacement + ".example", 1},
                              {replacement + replacement + replacement + replacement + replacement, 1}}}}));
  EXPECT_EQ(back["drops"], (nlohmann::json{{"quiet", 2}, {"r", 2}, {"r" + replacement, 1}}));
  EXPECT_EQ(back["last"], (nlohmann::json{{"quiet", 6}, {"r", 7}, {"r\xef\xbf\xbd", 8}}));
}

}  // namespace
}  // namespace netfilter
