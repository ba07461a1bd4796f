/*
 * Drives the request loop from a queue of lines to an output stream and compares the replies, and
 * the reason the loop ended, with exact expected strings. Most loop tests queue lines through a
 * sender, hand the receiver to serve and then look at the ServeResult. Which sender is still alive
 * matters: once it is gone and the queue is drained the loop ends with Eof, while a living one
 * leaves only idleness or a failed write to end it. The retry rule is tested apart from the loop,
 * with scripted runs in place of a model. A ServerState holds the single BackendGuard, so two
 * states must not overlap.
 */
#include "request_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "thread_waits.h"

namespace voicellm {
namespace {

ServerState new_state() {
  auto acquired = BackendGuard::acquire();
  // std::get throws std::bad_variant_access when acquire gave its error string instead, which
  // happens while another state or guard still holds the backend.
  return ServerState(std::move(std::get<BackendGuard>(acquired)), false);
}

std::string reply(const std::string& id, const std::string& error) {
  return "{\"id\":" + id + ",\"text\":\"\",\"error\":\"" + error +
         "\",\"loadMs\":0.0,\"promptMs\":0.0,\"genMs\":0.0,\"promptTokens\":0,\"genTokens\":0}";
}

// Runs serve over `lines`, sent before it starts, and gives what it wrote.
std::vector<std::string> serve_lines(const std::vector<std::string>& lines, ServeResult* result = nullptr) {
  std::FILE* out = std::tmpfile();
  // The sender is a structured binding that would live until the function returns, so it is moved
  // into a short inner scope to end it before serve runs. Otherwise serve would wait for more
  // lines and end idle instead of with Eof.
  auto [sender, receiver] = LineQueue::create();
  for (const std::string& line : lines) sender.send(line);
  { LineSender gone = std::move(sender); }
  ServerState state = new_state();
  const ServeResult served = serve(std::move(receiver), 60, out, state);
  if (result) *result = served;

  std::rewind(out);
  std::vector<std::string> written;
  char buffer[4096];
  // A reply must fit in 4095 bytes. A longer one would come back in several parts, and the newline
  // check would fail on the first of them.
  while (std::fgets(buffer, sizeof buffer, out)) {
    std::string line = buffer;
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    written.push_back(line);
  }
  std::fclose(out);
  return written;
}

// A client line of exactly `bytes` bytes holding the too-long marker.
std::string marked_line(std::size_t bytes) {
  std::string line = "{\"id\":9,\"tooLong\":true,\"pad\":\"\"}";
  // The padding goes between the last two quotes. The unpadded line has 32 bytes, so 63 inserts 31
  // letters and 64 inserts 32. A request below 32 would wrap the unsigned subtraction around.
  line.insert(line.size() - 2, bytes - line.size(), 'p');
  return line;
}

TEST(Serve, AnswersEveryLineThatIsNotBlankInOrder) {
  const std::string too_long = "the text is too long: 397313 bytes, the edit model takes at most 65536";
  ServeResult result;
  // Nine lines go in and five replies come out, because the first four are blank, including the
  // one made of UTF-8 no-break spaces. The marker counts in a line of 63 bytes, but at 64 the line
  // is parsed as an ordinary request and fails for its missing model.
  const auto written = serve_lines(
      {
          "   ",
          "\r",
          "\xC2\xA0\xC2\xA0",
          "",
          "{\"id\":42,\"tooLong\":true}",
          marked_line(63),
          marked_line(64),
          "{\"id\":5,\"model\":7}",
          "{\"id\":6,\"model\":\"/nonexistent/m.gguf\",\"system\":\"\",\"user\":\"u\",\"maxTokens\":1,"
          "\"temperature\":0,\"seed\":0}",
      },
      &result);
  EXPECT_EQ(written, (std::vector<std::string>{
                         reply("42", too_long),
                         reply("9", too_long),
                         reply("9", "bad request: missing field `model` at line 1 column 64"),
                         reply("5", "bad request: invalid type: integer `7`, expected a string at line 1 column 17"),
                         reply("6", "model not found: /nonexistent/m.gguf"),
                     }));
  EXPECT_EQ(describe_exit(result), "Ok(Eof)");
}

TEST(Serve, EndsIdleOnlyWhileNoLineArrives) {
  {
    // The sender stays alive in this block, so Eof is impossible and only the idle limit can end
    // serve. The block also ends this state before the next one needs the guard.
    auto [sender, receiver] = LineQueue::create();
    ServerState state = new_state();
    const ServeResult result = serve(std::move(receiver), 1, stdout, state);
    EXPECT_EQ(describe_exit(result), "Ok(Idle)");
  }
  {
    // A deadline beyond the clock's range means waiting without a limit, not
    // a deadline that has already passed.
    std::FILE* out = std::tmpfile();
    auto [sender, receiver] = LineQueue::create();
    ServerState state = new_state();
    // The line is sent once serve waits for it, so that serve meets an empty
    // queue first. A serve that has already ended leaves this thread waiting
    // to be joined, which lets the line go too.
    std::thread late([s = std::move(sender), serving = ::gettid()]() mutable {
      EXPECT_TRUE(testing::wait_until([&] { return testing::waits_on_futex(serving); }));
      s.send("not json");
    });
    const ServeResult result = serve(std::move(receiver), std::numeric_limits<std::uint64_t>::max(), out, state);
    late.join();
    EXPECT_EQ(describe_exit(result), "Ok(Eof)");
    EXPECT_GT(std::ftell(out), 0) << "the late line was answered";
    std::fclose(out);
  }
}

TEST(Serve, EndsWithTheOutputErrorWhenItsReaderHasGone) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
  // killing the test process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* out = ::fdopen(fds[1], "w");
  auto [sender, receiver] = LineQueue::create();
  sender.send("not json");
  ServerState state = new_state();
  // The sender stays: only the failed write can end the loop.
  const ServeResult result = serve(std::move(receiver), 60, out, state);
  ASSERT_TRUE(std::holds_alternative<OutputError>(result));
  EXPECT_EQ(std::get<OutputError>(result).error_number, EPIPE);
  EXPECT_EQ(describe_exit(result).rfind("Err(", 0), 0u) << describe_exit(result);
  std::fclose(out);
}

TEST(RunWithRetry, RetriesADecodeFailureOnceWithTheF16Cache) {
  struct Case {
    const char* name;
    bool kv8;
    std::vector<std::optional<std::string>> results;  // what each run gives
    // The run itself clears kv8 while failing, so no 8-bit cache is left to retry without.
    bool first_run_drops_kv8;
    std::size_t runs;
    std::optional<std::string> error;
  };
  const std::string no_slot = "decode failed: Decode Error 1: NoKvCacheSlot";
  const std::vector<Case> cases = {
      {"retry succeeds", true, {no_slot, std::nullopt}, false, 2, std::nullopt},
      {"second failure is final", true, {"prompt decode failed: a", "decode failed: b"}, false, 2, "decode failed: b"},
      {"8-bit cache already off", false, {no_slot}, false, 1, no_slot},
      {"failed run turned the 8-bit cache off", true, {"prompt decode failed: a"}, true, 1, "prompt decode failed: a"},
      {"not a decode failure", true, {"empty prompt"}, false, 1, "empty prompt"},
      {"key is case-sensitive", true, {"Decode Failed"}, false, 1, "Decode Failed"},
      {"success", true, {std::nullopt}, false, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    LoadedModel model;
    model.kv8 = c.kv8;
    Response response;
    std::size_t runs = 0;
    const RunRequest run = [&](LoadedModel& m, const Request&, Response& r, bool) {
      // Only the first run gets as far as decoding its prompt.
      if (runs == 0) r.promptTokens = 7;
      if (runs == 0 && c.first_run_drops_kv8) m.kv8 = false;
      // at() throws if run_with_retry asks for more runs than the case has results, so an endless
      // retry cannot pass unnoticed.
      return c.results.at(runs++);
    };
    ::testing::internal::CaptureStderr();
    const auto error = run_with_retry(model, Request{}, response, false, run);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Only the first run sets this count, so finding 7 after a retry shows that the response was
    // not reset in between.
    EXPECT_EQ(response.promptTokens, 7u) << c.name;
    const bool retried = c.runs == 2;
    EXPECT_EQ(stderr_text,
              retried ? "quillfern-voice-llm: request failed with the 8-bit KV cache; retrying with f16\n" : "")
        << c.name;
    if (retried) {
      EXPECT_FALSE(model.kv8) << c.name;
    }
  }
}

TEST(BackendGuard, OneAtATime) {
  auto first = BackendGuard::acquire();
  ASSERT_TRUE(std::holds_alternative<BackendGuard>(first));
  auto second = BackendGuard::acquire();
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "BackendAlreadyInitialized");
  std::get<BackendGuard>(first).release();
  EXPECT_TRUE(std::holds_alternative<BackendGuard>(BackendGuard::acquire()));
}

}  // namespace
}  // namespace voicellm
