/*
 * Checks the queue that hands lines from one thread to another, and the reader that cuts a
 * descriptor's bytes into such lines. LineQueue::create gives a sender and a receiver;
 * read_requests takes the sender by move, so its return is what lets the receiver report
 * SenderGone after the queued lines are taken. Some tests read a whole temporary file first and
 * drain the queue afterwards, others run the sending side on a second thread to check the waiting.
 */
#include "line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "thread_waits.h"

namespace voicellm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs read_requests over `input` (from a temporary file) to its end and
// gives every line it sent.
std::vector<std::string> lines_read_from(const std::string& input) {
  // std::tmpfile gives a file that is deleted when it is closed, so the fclose below also cleans
  // up.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  // The reader works on the descriptor beneath the stream. Without the flush the bytes could still
  // be in the stream's buffer, and without the rewind reading would start at the end of the file.
  std::fflush(file);
  std::rewind(file);
  auto [sender, receiver] = LineQueue::create();
  // The reader finishes on this thread before anything is received, so sending must queue the
  // lines without waiting for a receiver; otherwise this call would hang.
  read_requests(std::move(sender), fileno(file));
  std::fclose(file);

  std::vector<std::string> lines;
  for (;;) {
    // The sender is already gone, so a deadline of now is enough: a result is either a queued line
    // or SenderGone. TimedOut would fail the check below and end the loop.
    Received got = receiver.receive(Clock::now());
    if (auto* line = std::get_if<std::string>(&got)) {
      lines.push_back(std::move(*line));
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<SenderGone>(got));
    return lines;
  }
}

// An overlong line that starts with `head`, padded past the limit.
std::string overlong_line(const std::string& head) {
  std::string line = head;
  // One byte over the limit, the shortest line that is too long. The newline is added afterwards
  // because it does not count.
  line.resize(MAX_LINE_BYTES + 1, 'x');
  return line + "\n";
}

TEST(LineQueue, DeliversInOrderEvenPastTheDeadlineThenReportsTheSenderGone) {
  auto [sender, receiver] = LineQueue::create();
  ASSERT_TRUE(sender.send("one"));
  ASSERT_TRUE(sender.send("two"));
  { LineSender gone = std::move(sender); }

  // A deadline one second ago shows that a queued line is handed out without regard to the time.
  // std::nullopt means waiting without a deadline.
  const auto past = Clock::now() - 1s;
  EXPECT_EQ(std::get<std::string>(receiver.receive(past)), "one");
  EXPECT_EQ(std::get<std::string>(receiver.receive(std::nullopt)), "two");
  // Sender gone wins over a passed deadline, and stays so.
  EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive(past)));
  EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive(std::nullopt)));
}

TEST(LineQueue, TimesOutWhileTheSenderIsThere) {
  auto [sender, receiver] = LineQueue::create();
  // The sender lives until the end of the test, so the empty queue can only time out: once after a
  // real wait, once with a deadline that has already passed.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.receive(Clock::now() + 20ms)));
  EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.receive(Clock::now() - 1s)));
}

TEST(LineQueue, WaitingReceiverWakesForALineAndForTheSenderLeaving) {
  auto [sender, receiver] = LineQueue::create();
  std::atomic<bool> got_line{false};
  // Each step waits until the receiver waits, so that it is woken rather than
  // finding what it waits for already there.
  std::thread producer([s = std::move(sender), receiving = ::gettid(), &got_line]() mutable {
    EXPECT_TRUE(testing::wait_until([&] { return testing::waits_on_futex(receiving); }));
    s.send("late");
    // The flag is needed because the receiver may still look asleep in its first wait just after
    // the send. The captured sender goes when this thread ends, and that must happen during the
    // second wait.
    EXPECT_TRUE(testing::wait_until([&] { return got_line && testing::waits_on_futex(receiving); }));
  });
  EXPECT_EQ(std::get<std::string>(receiver.receive(std::nullopt)), "late");
  got_line = true;
  EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive(std::nullopt)));
  producer.join();
}

TEST(LineQueue, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = LineQueue::create();
  // This line is never received: send succeeds or fails by whether the receiver exists, not by
  // whether lines are taken.
  EXPECT_TRUE(sender.send("kept"));
  { LineReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("dropped"));
}

TEST(ReadRequests, CutsLinesAtNewlines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  // Bad UTF-8 becomes U+FFFD once per faulty piece. F0 9F 98 is a proper start of a character and
  // gives one mark, while E0 cannot be followed by 80, so both bytes are replaced on their own.
  const std::vector<Case> cases = {
      {"two lines", "a\nb\n", {"a", "b"}},
      {"carriage return kept, empty line passed", "a\r\n\n\r\n", {"a\r", "", "\r"}},
      {"unterminated last line dropped", "a\nb", {"a"}},
      {"empty input", "", {}},
      {"only a partial line", "{\"id\":1", {}},
      {"byte 0xFF", "x\xFFy\n", {"x\uFFFDy"}},
      {"bad second byte: lead alone replaced", "\xE0\x80z\n", {"\uFFFD\uFFFDz"}},
      {"truncated four-byte sequence is one fault", "\xF0\x9F\x98!\n", {"\uFFFD!"}},
      {"surrogate encodings", "\xED\xA0\x80\n", {"\uFFFD\uFFFD\uFFFD"}},
      {"well-formed text untouched", "h\xC3\xA9 \xF0\x9F\x98\x80\n", {"h\xC3\xA9 \xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_read_from(c.input), c.lines) << c.name;
  }
}

TEST(ReadRequests, LimitsALineToMaxLineBytes) {
  const std::string longest(MAX_LINE_BYTES, 'a');
  // With the carriage return this line has MAX_LINE_BYTES + 1 bytes before its newline.
  const std::string crlf_too_long = std::string(MAX_LINE_BYTES, 'b') + "\r\n";
  // The last line shows that reading picks up again right after the newline of an overlong line.
  const auto lines = lines_read_from(longest + "\n" + overlong_line("") + crlf_too_long + "after\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], longest);
  EXPECT_EQ(lines[1], "{\"id\":0,\"tooLong\":true}");
  EXPECT_EQ(lines[2], "{\"id\":0,\"tooLong\":true}") << "the carriage return counts toward the limit";
  EXPECT_EQ(lines[3], "after");
}

TEST(ReadRequests, FindsTheIdOfAnOverlongLineInItsHead) {
  struct Case {
    std::string head;
    const char* marker_id;
  };
  // 55 spaces and the five bytes of the key with its colon make 60, which leaves room for four
  // digits before byte 64: "1234".
  const std::string pad55(55, ' ');
  // White space may follow the colon but not come before it. The digits end at the first other
  // character, so 12.5 gives 12, and a number too large for 64 bits gives 0. In the escaped case a
  // backslash stands before the second quote, so that text is not the key and the later 4 counts.
  const std::vector<Case> cases = {
      {"{\"id\":42,\"user\":\"", "42"},
      {"{\"user\":\"x\",\"id\": \t\xC2\xA0" "7,", "7"},
      {"{\"id\" :42,", "0"},
      {"{\"id\":\"42\",", "0"},
      {"{\"id\":-4,", "0"},
      {"{\"id\":,", "0"},
      {"{\"id\":12.5,", "12"},
      {"{\"id\":007,", "7"},
      {"{\"id\":18446744073709551615,", "18446744073709551615"},
      {"{\"id\":123456789012345678901,", "0"},
      {"{\"user\":\"a\"}", "0"},
      // Digits that run past byte 64 are cut there.
      {pad55 + "\"id\":123456789", "1234"},
      // A key that reaches past byte 64 is not seen.
      {std::string(61, ' ') + "\"id\":5", "0"},
      // The first key text counts, even inside a string.
      {"{\"user\":\"\\\"id\\\":3 \",\"id\":4", "4"},
      {"{\"user\":\"\"id\":3\",\"id\":4", "3"},
  };
  for (const Case& c : cases) {
    const auto lines = lines_read_from(overlong_line(c.head));
    ASSERT_EQ(lines.size(), 1u) << c.head;
    EXPECT_EQ(lines[0], std::string("{\"id\":") + c.marker_id + ",\"tooLong\":true}") << c.head;
  }
}

TEST(ReadRequests, TreatsAClosedDescriptorAsTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto [sender, receiver] = LineQueue::create();
  // Reading from the closed descriptor fails, and the reader has to return and give up its sender,
  // or the receive below would wait forever.
  read_requests(std::move(sender), fds[0]);
  EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive(std::nullopt)));
}

TEST(ReadRequests, PassesOnEachLineAsSoonAsItsNewlineArrives) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [sender, receiver] = LineQueue::create();
  std::thread reader(read_requests, std::move(sender), fds[0]);
  // One line written in pieces, then a second: each is delivered while the
  // pipe is still open.
  for (const char* piece : {"{\"id\"", ":1", "}\n"}) {
    ASSERT_GT(::write(fds[1], piece, std::char_traits<char>::length(piece)), 0);
  }
  // The write end is still open, so a reader that waited for the end of input would leave this
  // call hanging.
  EXPECT_EQ(std::get<std::string>(receiver.receive(std::nullopt)), "{\"id\":1}");
  ASSERT_EQ(::write(fds[1], "next\n", 5), 5);
  EXPECT_EQ(std::get<std::string>(receiver.receive(std::nullopt)), "next");
  ::close(fds[1]);
  EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive(std::nullopt)));
  // The reader has to be finished before the read end is closed, so that it cannot read from a
  // descriptor that is closed or in use again.
  reader.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace voicellm
