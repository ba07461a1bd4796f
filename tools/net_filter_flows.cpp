// net-filter-flows: plays the operating system's side of the filter's flow source.
// Reads one JSON event per line on standard input, sends them in order, and prints
// each verdict as one JSON line carrying the event's "id", and each message the
// filter pushes (settings, cuts) as one JSON line as it arrives. Ends with status 0
// when standard input ends, the filter has admitted the source (its settings came)
// and every event has had its reply; with status 1 when it skipped a line it could
// not read as an event. Ends at once with status 2 and a message on standard error
// when the filter closes the connection first, also while standard input is still
// open (a source the filter turns away, or still waiting for its settings when the
// filter stops, is closed before any message), and when the output cannot be
// written. A closed standard input counts as an empty one.
//
//   net-filter-flows [--socket PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "message_json.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/runtime_paths.h"

using namespace netfilter;

namespace {

constexpr const char* kDefaultService = "com.quillfern.app.net-filter.control";

std::mutex outputMutex;  // one line at a time on stdout

// Writes the object as one line on standard output; false, with errno set,
// when it cannot.
bool printLine(const nlohmann::json& object) {
  std::lock_guard<std::mutex> lock(outputMutex);
  const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives each closed standard stream /dev/null, so that no connection takes
// its number: a closed input reads as empty, and a closed output stays
// unwritable (opened for reading only), so that its loss is reported. False
// when one cannot be opened.
bool openStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
    // The lowest free number: this one, as every lower one is open.
    if (::open("/dev/null", flags) != fd) return false;
  }
  return true;
}

// Standard input, a line at a time, read only while `stopFd` has nothing to
// read, so that a closed connection is noticed while the input stays open.
class InputLines {
 public:
  explicit InputLines(int stopFd) : stopFd_(stopFd) {}

  // The next line without its line end (a last line may lack one); false at
  // the end of the input, or once `stopFd` is readable.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      if (ended_) {
        if (buffer_.empty()) return false;
        line.swap(buffer_);
        buffer_.clear();
        return true;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      if (fds[1].revents != 0) return false;
      char chunk[65536];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True once the whole input has been read.
  bool ended() const { return ended_ && buffer_.empty(); }

 private:
  const int stopFd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (!openStandardStreams()) return 2;
  // A reader of the output that has gone shows as a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  std::string socketPath;
  if (argc == 3 && std::string(argv[1]) == "--socket") {
    socketPath = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: net-filter-flows [--socket PATH] < events.jsonl\n";
    return 2;
  }
  if (socketPath.empty()) {
    auto path = serviceSocketPath(kDefaultService, ".flows.sock");
    if (!path) {
      std::cerr << "net-filter-flows: no runtime folder; give --socket PATH\n";
      return 2;
    }
    socketPath = *path;
  }
  std::string error;
  auto client = LocalSocketClient::connect(socketPath, error);
  if (!client) {
    std::cerr << "net-filter-flows: " << error << "\n";
    return 2;
  }

  // Written once the connection has closed; standard input is read until then.
  int closedPipe[2];
  if (::pipe2(closedPipe, O_CLOEXEC) != 0) {
    std::cerr << "net-filter-flows: cannot make a pipe\n";
    return 2;
  }

  std::mutex mutex;  // guards pending, admitted, closed and outputError
  std::condition_variable changed;
  std::map<std::uint64_t, std::string> pending;  // serial -> event id
  bool admitted = false;  // the filter has sent something: it took the source
  bool closed = false;
  std::string outputError;  // why the output could not be written

  std::thread receiver([&] {
    for (;;) {
      auto frame = client->receive();
      if (!frame) break;
      nlohmann::json object = tools::messageToJson(frame->body);
      std::lock_guard<std::mutex> lock(mutex);
      admitted = true;
      if (frame->kind == FrameKind::reply) {
        auto it = pending.find(frame->serial);
        if (it != pending.end()) {
          object["id"] = it->second;
          pending.erase(it);
        }
      }
      if (!printLine(object)) {
        outputError = std::strerror(errno);
        break;
      }
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(closedPipe[1], &byte, 1);
  });

  std::uint64_t serial = 0;
  std::string line;
  int status = 0;
  InputLines input(closedPipe[0]);
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    auto message = tools::jsonToMessage(event, error);
    if (!message) {
      std::cerr << "net-filter-flows: skipped line: " << (event.is_discarded() ? "not JSON" : error) << "\n";
      status = 1;
      continue;
    }
    Frame frame;
    frame.kind = FrameKind::request;
    frame.serial = ++serial;
    frame.body = std::move(*message);
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending[frame.serial] = messageString(frame.body, "id").value_or("");
    }
    if (!client->send(frame)) break;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return (admitted && pending.empty()) || closed; });
    if (!outputError.empty()) {
      std::cerr << "net-filter-flows: cannot write the output: " << outputError << "\n";
      status = 2;
    } else if (!admitted) {
      std::cerr << "net-filter-flows: the filter closed the connection before sending the settings (it takes one "
                   "flow source at a time, running as root or as the filter's own user, and closes its source when "
                   "it stops)\n";
      status = 2;
    } else if (!pending.empty()) {
      std::cerr << "net-filter-flows: connection closed with " << pending.size() << " events unanswered\n";
      status = 2;
    } else if (!input.ended()) {
      std::cerr << "net-filter-flows: the filter closed the connection\n";
      status = 2;
    }
  }
  ::shutdown(client->fd(), SHUT_RDWR);
  receiver.join();
  ::close(closedPipe[0]);
  ::close(closedPipe[1]);
  return status;
}
