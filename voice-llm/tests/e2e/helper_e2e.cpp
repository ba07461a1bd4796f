// End-to-end tests of quillfern-voice-llm: the real program, run as a child
// process and driven through its standard input and output, on generated
// models.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fixtures/test_model.h"
#include "thread_waits.h"

namespace voicellm::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kProgram = VOICE_LLM_PROGRAM;
constexpr std::size_t kMaxLineBytes = 397312;
const std::string kUsage = "usage: quillfern-voice-llm [--idle-secs N] [--verbose]\n";
const std::string kTooLong = "the text is too long: 397313 bytes, the edit model takes at most 65536";

std::string request_line(std::uint64_t id, const std::string& model, const std::string& system = "Be brief.",
                         const std::string& user = "Say hello.", std::uint32_t max_tokens = 16) {
  return json{{"id", id},         {"model", model},           {"system", system}, {"user", user},
              {"maxTokens", max_tokens}, {"temperature", 0.0}, {"seed", 7}}
             .dump() +
         "\n";
}

// True when `line` (with its line feed) is one of the lines of `text`.
bool has_line(const std::string& text, const std::string& line) {
  return text.rfind(line, 0) == 0 || text.find("\n" + line) != std::string::npos;
}

// Parses one reply line, checking that it is one JSON object with the eight
// reply keys in their order.
json parse_reply(const std::string& line) {
  json reply = json::parse(line, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << line;
  if (!reply.is_object()) return json::object();
  std::vector<std::string> keys;
  static const std::vector<std::string> kKeys = {"id",    "text",     "error",        "loadMs",
                                                 "promptMs", "genMs", "promptTokens", "genTokens"};
  // The reply's own key order is checked on the text, since json objects sort their keys.
  std::size_t at = 0;
  for (const std::string& key : kKeys) {
    const std::size_t found = line.find("\"" + key + "\":", at);
    EXPECT_NE(found, std::string::npos) << key << " in " << line;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(reply.size(), kKeys.size()) << line;
  return reply;
}

class Helper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A folder of the tests' own, whoever else runs them at the same time (a
    // pid is unique only within its pid namespace).
    std::string pattern = (fs::temp_directory_path() / "voice-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    dir_ = new fs::path(pattern);
    model_a_ = new std::string((*dir_ / "a.gguf").string());
    model_b_ = new std::string((*dir_ / "b.gguf").string());
    TestModelOptions other;
    other.seed = 2;
    other.continuation = split_pieces("<think> hi</think> there");
    ASSERT_EQ(write_test_model(*model_a_), std::nullopt);
    ASSERT_EQ(write_test_model(*model_b_, other), std::nullopt);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
    delete model_a_;
    delete model_b_;
  }

  static ChildProcess::Setup with_args(std::vector<std::string> args) {
    args.insert(args.begin(), "quillfern-voice-llm");
    return ChildProcess::Setup{std::move(args)};
  }

  static fs::path* dir_;
  static std::string* model_a_;
  static std::string* model_b_;
};

fs::path* Helper::dir_ = nullptr;
std::string* Helper::model_a_ = nullptr;
std::string* Helper::model_b_ = nullptr;

TEST_F(Helper, CommandLineGivesItsExitStatusAndErrorLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_text;
  };
  const auto option_error = [](const std::string& text) { return "quillfern-voice-llm: " + text + "\n" + kUsage; };
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"--idle-secs=30"}, 0, ""},
      {{"--idle-secs", "30"}, 0, ""},
      {{"--idle-secs=+30"}, 0, ""},
      {{"--idle-secs= 30 "}, 0, ""},
      {{"--idle-secs", "18446744073709551615"}, 0, ""},
      {{"--idle-secs=", "30"}, 2, option_error("--idle-secs: not a number: ")},
      {{"--idle-secs"}, 2, option_error("--idle-secs needs a number of seconds")},
      {{"--idle-secs", "--verbose"}, 2, option_error("--idle-secs: not a number: --verbose")},
      {{"--idle-secs", "000"}, 2, option_error("--idle-secs must be at least 1")},
      {{"--idle-secs", "1e3"}, 2, option_error("--idle-secs: not a number: 1e3")},
      {{"--idle-secs", "18446744073709551616"}, 2, option_error("--idle-secs: not a number: 18446744073709551616")},
      {{"--idle-secs", "5", "--idle-secs", "0"}, 2, option_error("--idle-secs must be at least 1")},
      {{"--help"}, 2, option_error("unknown argument: --help")},
      {{"--foo=bar"}, 2, option_error("unknown argument: --foo")},
      {{"=5"}, 2, option_error("unknown argument: ")},
      {{"--foo", "--idle-secs", "0"}, 2, option_error("unknown argument: --foo")},
      {{"--foo", "\xFF"}, 2, option_error("unknown argument: --foo")},
  };
  for (const Case& c : cases) {
    ChildProcess child(kProgram, {with_args(c.args).argv, /*close_stdin=*/true});
    const ChildExit end = child.wait();
    EXPECT_TRUE(end.exited) << ::testing::PrintToString(c.args);
    EXPECT_EQ(end.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(end.stderr_text, c.stderr_text) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Helper, ArgumentThatIsNotUtf8EndsWithStatus101) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{"quillfern-voice-llm", "-v", "\xC3("},
                                                                {"quillfern\xFF", "--help"}}) {
    ChildProcess child(kProgram, {argv, /*close_stdin=*/true});
    const ChildExit end = child.wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 101);
    EXPECT_NE(end.stderr_text.find("not valid UTF-8"), std::string::npos) << end.stderr_text;
    EXPECT_EQ(end.stderr_text.find("usage:"), std::string::npos) << end.stderr_text;
  }
}

TEST_F(Helper, VerboseExitingLineNamesHowTheLoopEnded) {
  {
    ChildProcess child(kProgram, {with_args({"--verbose=no"}).argv, /*close_stdin=*/true});
    const ChildExit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Eof))\n")) << end.stderr_text;
  }
  {
    // Nothing arrives and the input stays open: the idle limit ends the run.
    ChildProcess child(kProgram, with_args({"--idle-secs", "1", "-v"}));
    EXPECT_EQ(child.read_line(), std::nullopt);
    const ChildExit end = child.wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Idle))\n")) << end.stderr_text;
  }
}

TEST_F(Helper, SessionAnswersEachLineInOrderAndKeepsTheModelLoaded) {
  ChildProcess child(kProgram, with_args({}));
  // Each line waits for its reply before the next is sent: a reply that sat
  // in a buffer would stall the session here.
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(child.write(line));
    const auto reply = child.read_line();
    EXPECT_TRUE(reply.has_value()) << "no reply to " << line;
    return reply ? parse_reply(*reply) : json::object();
  };

  json first = ask(request_line(1, *model_a_));
  EXPECT_EQ(first["id"], 1);
  EXPECT_TRUE(first["error"].is_null()) << first;
  EXPECT_EQ(first["text"], "world");
  EXPECT_GT(first["loadMs"].get<double>(), 0.0);
  EXPECT_GT(first["promptTokens"].get<int>(), 0);
  EXPECT_GT(first["genTokens"].get<int>(), 0);

  // Blank lines get no reply: the next reply read is the bad line's.
  ASSERT_TRUE(child.write("   \n\r\n\xC2\xA0\xC2\xA0\n\n"));
  json bad = ask("{\"id\":5,\"model\":7}\n");
  EXPECT_EQ(bad["id"], 5);
  EXPECT_EQ(bad["error"], "bad request: invalid type: integer `7`, expected a string at line 1 column 17");
  EXPECT_EQ(bad["text"], "");

  json second = ask(request_line(2, *model_a_));
  EXPECT_EQ(second["id"], 2);
  EXPECT_EQ(second["text"], "world");
  EXPECT_EQ(second["loadMs"].get<double>(), 0.0);

  json other = ask(request_line(3, *model_b_));
  EXPECT_EQ(other["text"], "there");
  EXPECT_GT(other["loadMs"].get<double>(), 0.0);

  json missing = ask(request_line(4, (*dir_ / "missing.gguf").string()));
  EXPECT_EQ(missing["error"], "model not found: " + (*dir_ / "missing.gguf").string());

  json back = ask(request_line(6, *model_a_));
  EXPECT_EQ(back["text"], "world");
  EXPECT_GT(back["loadMs"].get<double>(), 0.0);

  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt);
  const ChildExit end = child.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  // Without --verbose neither the helper nor llama.cpp writes anything.
  EXPECT_EQ(end.stderr_text, "");
}

TEST_F(Helper, EndOfInputAnswersEveryQueuedLineFirst) {
  ChildProcess child(kProgram, with_args({"-v"}));
  std::string lines;
  for (int id = 1; id <= 5; ++id) lines += request_line(id, *model_a_);
  ASSERT_TRUE(child.write(lines));
  child.close_stdin();
  for (int id = 1; id <= 5; ++id) {
    const auto reply = child.read_line();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_reply(*reply)["id"], id);
  }
  EXPECT_EQ(child.read_line(), std::nullopt);
  const ChildExit end = child.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Eof))\n"));
}

TEST_F(Helper, ClosedStandardInputAtStartIsAnEmptyInput) {
  ChildProcess child(kProgram, {with_args({"-v"}).argv, /*close_stdin=*/true});
  EXPECT_EQ(child.read_line(), std::nullopt);
  const ChildExit end = child.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Eof))\n")) << end.stderr_text;
}

TEST_F(Helper, StandardOutputClosedByItsReaderEndsWithStatusZero) {
  ChildProcess child(kProgram, with_args({"--verbose"}));
  child.close_stdout();
  ASSERT_TRUE(child.write("not json\n"));
  // The input stays open: only the failed reply write can end the run.
  const ChildExit end = child.wait();
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(end.stderr_text.find("quillfern-voice-llm: exiting (Err("), std::string::npos) << end.stderr_text;
}

TEST_F(Helper, NonBlockingStandardInputIsWaitedOnNotTakenForItsEnd) {
  {
    ChildProcess::Setup setup = with_args({"-v"});
    setup.nonblocking_stdin = true;
    ChildProcess child(kProgram, setup);
    // The helper has taken all there was and met the empty pipe: its reader
    // waits for input, or took the empty pipe for the end and the helper ended.
    const auto met_empty_pipe = [&] {
      return wait_until([&] {
        return child.has_ended() ||
               (child.bytes_in_pipe(Pipe::input) == 0 && waits_in_poll(child.pid(), STDIN_FILENO, POLLIN));
      });
    };
    // The reader meets an empty pipe after each line, and here also inside one.
    for (std::uint64_t id = 1; id <= 2; ++id) {
      const std::string line = request_line(id, *model_a_);
      ASSERT_TRUE(met_empty_pipe());
      ASSERT_TRUE(child.write(line.substr(0, 10)));
      ASSERT_TRUE(met_empty_pipe());
      ASSERT_TRUE(child.write(line.substr(10)));
      const auto reply = child.read_line();
      ASSERT_TRUE(reply.has_value()) << "no reply to request " << id;
      const json answer = parse_reply(*reply);
      EXPECT_EQ(answer["id"], id);
      EXPECT_EQ(answer["text"], "world");
    }
    child.close_stdin();
    EXPECT_EQ(child.read_line(), std::nullopt);
    const ChildExit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Eof))\n")) << end.stderr_text;
  }
  {
    // Nothing ever arrives: the idle limit ends the run, not the empty pipe.
    ChildProcess::Setup setup = with_args({"--idle-secs", "1", "-v"});
    setup.nonblocking_stdin = true;
    ChildProcess child(kProgram, setup);
    EXPECT_EQ(child.read_line(), std::nullopt);
    const ChildExit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Idle))\n")) << end.stderr_text;
  }
}

// Waits until the helper waits for room on one of its descriptors `fds`,
// having met that pipe full, or has ended, as a helper that gives up on a full
// pipe does. False only after a hang.
bool wait_until_helper_waits_for_room(const ChildProcess& child, std::initializer_list<int> fds) {
  return wait_until([&] {
    if (child.has_ended()) return true;
    for (const int fd : fds) {
      if (waits_in_poll(child.pid(), fd, POLLOUT)) return true;
    }
    return false;
  });
}

TEST_F(Helper, NonBlockingStandardOutputIsWaitedOnAndNoReplyIsCut) {
  // A reply as long as this text, repeated in its error, overflows any pipe.
  const std::string echoed(200 * 1000, 'x');
  struct Case {
    const char* name;
    bool starts_with_long_reply;
  };
  for (const Case& c : {Case{"many short replies", false}, Case{"a reply longer than the pipe", true}}) {
    SCOPED_TRACE(c.name);
    ChildProcess::Setup setup = with_args({"-v"});
    setup.nonblocking_stdout = true;
    setup.small_stdout_pipe = true;
    ChildProcess child(kProgram, setup);
    std::string input;
    std::uint64_t id = 1;
    if (c.starts_with_long_reply) {
      input += "{\"id\":" + std::to_string(id++) + ",\"maxTokens\":\"" + echoed + "\"}\n";
    }
    // Every reply is longer than 100 bytes, so these fill the pipe twice over.
    const std::uint64_t last = c.starts_with_long_reply ? 4 : child.pipe_capacity(Pipe::output) / 50;
    for (; id <= last; ++id) input += request_line(id, *model_a_, "Be brief.", "item " + std::to_string(id), 1);
    std::thread writer([&] {
      child.write(input);
      child.close_stdin();
    });

    // Nothing is read before the helper has met the pipe full.
    EXPECT_TRUE(wait_until_helper_waits_for_room(child, {STDOUT_FILENO})) << "it neither waited nor ended";

    std::uint64_t next = 1;
    while (auto line = child.read_line()) {
      const json reply = parse_reply(*line);
      EXPECT_EQ(reply["id"], next) << line->substr(0, 200);
      if (next == 1 && c.starts_with_long_reply) {
        EXPECT_NE(reply["error"].get<std::string>().find("string \"" + echoed + "\""), std::string::npos);
      } else {
        EXPECT_TRUE(reply["error"].is_null()) << *line;
      }
      ++next;
    }
    writer.join();
    EXPECT_EQ(next - 1, last) << "replies that arrived";
    const ChildExit end = child.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(has_line(end.stderr_text, "quillfern-voice-llm: exiting (Ok(Eof))\n")) << end.stderr_text;
  }
}

TEST_F(Helper, VerboseStandardErrorOnANonBlockingPipeIsWaitedOnAndNoLineIsLost) {
  // Every switch of model loads one anew, and llama.cpp logs each load at
  // length, more than the one-page pipe holds: the first load meets the pipe
  // full, and the lines after it show what was lost.
  const std::string no_template = (*dir_ / "no-template.gguf").string();
  TestModelOptions options;
  options.chat_template = ChatTemplate::none;
  ASSERT_EQ(write_test_model(no_template, options), std::nullopt);
  constexpr std::uint64_t kRequests = 4;
  std::string input;
  for (std::uint64_t id = 1; id <= kRequests; ++id) input += request_line(id, id % 2 ? *model_a_ : no_template);

  struct Case {
    const char* name;
    ErrorTo stderr_to;
  };
  for (const Case& c : {Case{"shared with standard output", ErrorTo::stdout_pipe},
                        Case{"a pipe of its own", ErrorTo::own_pipe}}) {
    SCOPED_TRACE(c.name);
    ChildProcess::Setup setup = with_args({"-v"});
    setup.stderr_to = c.stderr_to;
    setup.nonblocking_stdout = c.stderr_to == ErrorTo::stdout_pipe;
    setup.nonblocking_stderr = true;
    // Standard output, when it is a pipe of its own, holds every reply.
    setup.small_stdout_pipe = c.stderr_to == ErrorTo::stdout_pipe;
    setup.small_stderr_pipe = c.stderr_to == ErrorTo::own_pipe;
    ChildProcess child(kProgram, setup);
    std::thread writer([&] {
      child.write(input);
      child.close_stdin();
    });

    // Nothing is read before the helper has met the pipe of standard error full.
    const bool waited = c.stderr_to == ErrorTo::stdout_pipe
                            ? wait_until_helper_waits_for_room(child, {STDOUT_FILENO, STDERR_FILENO})
                            : wait_until_helper_waits_for_room(child, {STDERR_FILENO});
    EXPECT_TRUE(waited) << "it neither waited nor ended";
    std::vector<std::string> lines;
    if (c.stderr_to == ErrorTo::stdout_pipe) {
      while (auto line = child.read_line()) lines.push_back(std::move(*line));
    }
    // With a pipe of its own, standard error is read to its end first: the
    // replies wait in the pipe of standard output, which holds them all.
    const ChildExit end = child.wait();
    writer.join();
    while (auto line = child.read_line()) lines.push_back(std::move(*line));
    std::istringstream error_lines(end.stderr_text);
    for (std::string line; std::getline(error_lines, line);) lines.push_back(line);

    std::uint64_t next = 1;
    std::size_t glued = 0;
    std::size_t context_lines = 0;
    bool exiting = false;
    for (const std::string& line : lines) {
      const std::size_t reply_at = line.find("{\"id\":");
      if (reply_at != std::string::npos) {
        // Behind text that lost its line feed, a reply is lost to a caller.
        if (reply_at != 0) ++glued;
        const json reply = parse_reply(line.substr(reply_at));
        EXPECT_EQ(reply["id"], next) << line.substr(0, 200);
        EXPECT_EQ(reply["text"], "world") << line.substr(0, 200);
        ++next;
      }
      if (line.rfind("quillfern-voice-llm: context ", 0) == 0) ++context_lines;
      if (line == "quillfern-voice-llm: exiting (Ok(Eof))") exiting = true;
    }
    EXPECT_EQ(next - 1, kRequests) << "replies that arrived";
    EXPECT_EQ(glued, 0u) << "replies glued behind other text";
    EXPECT_EQ(context_lines, kRequests) << "context lines that arrived whole";
    EXPECT_TRUE(exiting);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
  }
}

// A valid request line of exactly `bytes` bytes, padded with an unknown key.
std::string request_of_size(std::uint64_t id, const std::string& model, std::size_t bytes) {
  std::string line = request_line(id, model);
  line.pop_back();
  line.pop_back();  // the closing brace
  line += ",\"pad\":\"\"}";
  line.insert(line.size() - 2, bytes - line.size(), 'p');
  return line + "\n";
}

TEST_F(Helper, LineLimitFallsBetween397312And397313Bytes) {
  ChildProcess child(kProgram, with_args({}));
  const std::string longest = request_of_size(11, *model_a_, kMaxLineBytes);
  const std::string too_long = request_of_size(12, *model_a_, kMaxLineBytes + 1);
  ASSERT_EQ(longest.size(), kMaxLineBytes + 1);
  ASSERT_TRUE(child.write(longest + too_long));

  json decoded = parse_reply(child.read_line().value_or(""));
  EXPECT_EQ(decoded["id"], 11);
  EXPECT_TRUE(decoded["error"].is_null()) << decoded;
  EXPECT_EQ(decoded["text"], "world");

  json refused = parse_reply(child.read_line().value_or(""));
  EXPECT_EQ(refused["id"], 12);
  EXPECT_EQ(refused["error"], kTooLong);
  EXPECT_EQ(refused["loadMs"].get<double>(), 0.0);
  child.close_stdin();
  EXPECT_EQ(child.wait().status, 0);
}

TEST_F(Helper, ThousandMixedLinesGetOneValidReplyEachInOrder) {
  enum class Kind { good, bad_json, bad_field, overlong, blank, bad_utf8 };
  std::string input;
  struct Expected {
    std::uint64_t id;
    Kind kind;
  };
  std::vector<Expected> expected;
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    // Model runs are the slow kind, and more slowly still on a busy machine;
    // about one line in twenty-four makes one, a few dozen between the others.
    const Kind kind = n % 97 == 0   ? Kind::overlong
                      : n % 7 == 0  ? Kind::blank
                      : n % 40 == 0 ? Kind::good
                      : n % 43 == 0 ? Kind::bad_utf8
                      : n % 2 == 0  ? Kind::bad_json
                                    : Kind::bad_field;
    switch (kind) {
      case Kind::good:
        input += request_line(n, *model_a_, "Be brief.", "item " + std::to_string(n), 1);
        break;
      case Kind::bad_json:
        input += "{\"id\":" + std::to_string(n) + ",\"model\":\n";
        break;
      case Kind::bad_field:
        input += "{\"id\":" + std::to_string(n) + ",\"maxTokens\":-1}\n";
        break;
      case Kind::overlong:
        input += "{\"id\":" + std::to_string(n) + ",\"user\":\"" + std::string(kMaxLineBytes, 'o') + "\"}\n";
        break;
      case Kind::blank:
        input += n % 2 ? " \t \n" : "\xE3\x80\x80\r\n";
        break;
      case Kind::bad_utf8: {
        // Bytes that are not UTF-8 inside the user's text: they arrive as U+FFFD.
        std::string line = request_line(n, *model_a_, "Be brief.", "caf@", 1);
        line.replace(line.find('@'), 1, "\xE9 \xFF\xFE");
        input += line;
        break;
      }
    }
    if (kind != Kind::blank) expected.push_back({kind == Kind::bad_json ? 0 : n, kind});
  }

  ChildProcess child(kProgram, with_args({}));
  std::thread writer([&] {
    child.write(input);
    child.close_stdin();
  });
  std::size_t index = 0;
  while (auto line = child.read_line()) {
    ASSERT_LT(index, expected.size()) << "an extra reply: " << *line;
    const json reply = parse_reply(*line);
    const Expected& want = expected[index++];
    EXPECT_EQ(reply["id"], want.id) << *line;
    switch (want.kind) {
      case Kind::good:
      case Kind::bad_utf8:
        EXPECT_TRUE(reply["error"].is_null()) << *line;
        break;
      case Kind::bad_json:
      case Kind::bad_field:
        EXPECT_EQ(reply["error"].get<std::string>().rfind("bad request: ", 0), 0u) << *line;
        break;
      case Kind::overlong:
        EXPECT_EQ(reply["error"], kTooLong) << *line;
        break;
      case Kind::blank:
        break;
    }
  }
  writer.join();
  EXPECT_EQ(index, expected.size());
  const ChildExit end = child.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.stderr_text, "");
}

TEST_F(Helper, HundredRequestSessionEndsCleanly) {
  // Run in the sanitizer build too: any leak or memory error report lands on
  // standard error or in the exit status.
  ChildProcess child(kProgram, with_args({}));
  std::string input;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    const std::string& model = (n / 25) % 2 ? *model_b_ : *model_a_;
    json request = {{"id", n},         {"model", model}, {"system", "System " + std::to_string(n % 3)},
                    {"user", "Question " + std::to_string(n)}, {"maxTokens", 1 + n % 6},
                    {"temperature", n % 4 * 0.5},                {"seed", n}};
    input += request.dump() + "\n";
  }
  std::thread writer([&] {
    child.write(input);
    child.close_stdin();
  });
  std::uint64_t next = 1;
  while (auto line = child.read_line()) {
    const json reply = parse_reply(*line);
    EXPECT_EQ(reply["id"], next++);
    EXPECT_TRUE(reply["error"].is_null()) << *line;
  }
  writer.join();
  EXPECT_EQ(next, 101u);
  const ChildExit end = child.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.stderr_text, "");
}

// Resident memory must not follow the length of an overlong line. Skipped in
// the sanitizer build, whose shadow memory would swamp the figure.
TEST_F(Helper, MemoryFiftyMegabyteLineStreamsPast) {
  ChildProcess child(kProgram, with_args({}));
  ASSERT_TRUE(child.write("{\"id\":1}\n"));
  ASSERT_TRUE(child.read_line().has_value());
  const std::uint64_t baseline_kb = child.peak_rss_kb();
  ASSERT_GT(baseline_kb, 0u);

  std::thread writer([&] {
    child.write("{\"id\":77,\"user\":\"");
    const std::string chunk(64 * 1024, 'z');
    for (std::size_t sent = 0; sent < 50u * 1000 * 1000; sent += chunk.size()) {
      if (!child.write(chunk)) return;
    }
    child.write("\"}\n{\"id\":2}\n");
  });
  json refused = parse_reply(child.read_line().value_or(""));
  EXPECT_EQ(refused["id"], 77);
  EXPECT_EQ(refused["error"], kTooLong);
  EXPECT_EQ(parse_reply(child.read_line().value_or(""))["id"], 2);
  writer.join();

  const std::uint64_t peak_kb = child.peak_rss_kb();
  const double growth_mb = static_cast<double>(peak_kb - baseline_kb) / 1024.0;
  std::printf("a 50 MB line raised the peak resident memory by %.2f MB (baseline %.1f MB, peak %.1f MB)\n",
              growth_mb, baseline_kb / 1024.0, peak_kb / 1024.0);
  RecordProperty("rss_growth_kb", std::to_string(peak_kb - baseline_kb));
  EXPECT_LT(growth_mb, 4.0);
  child.close_stdin();
  EXPECT_EQ(child.wait().status, 0);
}

}  // namespace
}  // namespace voicellm::testing
