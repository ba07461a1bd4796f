// net-filter-flows: plays the operating system's side of the filter's flow source.
// Reads one JSON event per line on standard input, sends them in order, and prints
// each verdict as one JSON line carrying the event's "id", and each message the
// filter pushes (settings, cuts) as one JSON line as it arrives. Ends when standard
// input ends and every event has had its reply.
//
//   net-filter-flows [--socket PATH]
#include <sys/socket.h>

#include <condition_variable>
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

void printLine(const nlohmann::json& object) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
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

  std::mutex mutex;  // guards pending and closed
  std::condition_variable changed;
  std::map<std::uint64_t, std::string> pending;  // serial -> event id
  bool closed = false;

  std::thread receiver([&] {
    for (;;) {
      auto frame = client->receive();
      if (!frame) break;
      nlohmann::json object = tools::messageToJson(frame->body);
      if (frame->kind == FrameKind::reply) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(frame->serial);
        if (it != pending.end()) {
          object["id"] = it->second;
          pending.erase(it);
        }
        printLine(object);
        changed.notify_all();
      } else {
        printLine(object);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
  });

  std::uint64_t serial = 0;
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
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
    changed.wait(lock, [&] { return pending.empty() || closed; });
    if (!pending.empty()) {
      std::cerr << "net-filter-flows: connection closed with " << pending.size() << " events unanswered\n";
      status = 2;
    }
  }
  ::shutdown(client->fd(), SHUT_RDWR);
  receiver.join();
  return status;
}
