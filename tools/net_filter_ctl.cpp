// net-filter-ctl: sends one request to the filter's control service and prints the
// reply dictionary as one JSON line.
//
//   net-filter-ctl [--socket PATH] apply FILE|-
//   net-filter-ctl [--socket PATH] clear
//   net-filter-ctl [--socket PATH] status
//
// Exit status: 0 when the reply says "ok" true, 1 when it says false, 2 when the
// service cannot be reached or closes the connection without a reply.
//
// The snapshot is checked before anything is sent: a FILE that cannot be read
// (a folder, say) ends the tool with a message naming it and status 2, and a
// snapshot larger than the service takes is not sent: the tool prints the
// reply the service gives to one and exits 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "control_channel.h"
#include "message_json.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/runtime_paths.h"
#include "rules.h"

using namespace netfilter;

namespace {

constexpr const char* kDefaultService = "com.quillfern.app.net-filter.control";

int usage() {
  std::cerr << "usage: net-filter-ctl [--socket PATH] apply FILE|- | clear | status\n";
  return 2;
}

// The snapshot in `file`, "-" being standard input, read to its end. Of a file,
// at most one byte more than the service takes is read: enough to tell that it
// is too large. Nothing, with `reason` set, when the file cannot be read.
std::optional<Bytes> readSnapshot(const std::string& file, std::string& reason) {
  if (file == "-") {
    std::ostringstream text;
    text << std::cin.rdbuf();
    const std::string s = text.str();
    return Bytes(s.begin(), s.end());
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  Bytes bytes(RuleSet::maxBytes + 1);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in.get()));
  // A folder opens, and fails only when read.
  if (std::ferror(in.get())) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  return bytes;
}

void printReply(const Message& reply) {
  std::cout << tools::messageToJson(reply).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath;
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();

  Frame request;
  request.kind = FrameKind::request;
  request.serial = 1;
  const std::string& op = args[0];
  if (op == "apply" && args.size() == 2) {
    std::string reason;
    auto bytes = readSnapshot(args[1], reason);
    if (!bytes) {
      std::cerr << "net-filter-ctl: cannot read " << args[1] << ": " << reason << "\n";
      return 2;
    }
    // Sent, it would be refused, or close the connection unanswered once
    // larger than a request may be.
    if (bytes->size() > RuleSet::maxBytes) {
      printReply(Message{{"ok", false}, {"error", ControlChannel::noSnapshotText()}});
      return 1;
    }
    request.body["op"] = op;
    request.body["snapshot"] = std::move(*bytes);
  } else if ((op == "clear" || op == "status") && args.size() == 1) {
    request.body["op"] = op;
  } else {
    return usage();
  }

  if (socketPath.empty()) {
    auto path = serviceSocketPath(kDefaultService, ".sock");
    if (!path) {
      std::cerr << "net-filter-ctl: no runtime folder; give --socket PATH\n";
      return 2;
    }
    socketPath = *path;
  }
  std::string error;
  auto client = LocalSocketClient::connect(socketPath, error);
  if (!client) {
    std::cerr << "net-filter-ctl: " << error << "\n";
    return 2;
  }
  // A peer that is not admitted, or that comes when every connection the
  // service takes is open, is disconnected at once, which may show as a failed
  // send or as a missing reply.
  const char* const closed =
      "net-filter-ctl: the service closed the connection without a reply (not admitted, or at its connection "
      "limit?)\n";
  if (!client->send(request)) {
    std::cerr << closed;
    return 2;
  }
  for (;;) {
    auto reply = client->receive();
    if (!reply) {
      std::cerr << closed;
      return 2;
    }
    if (reply->kind != FrameKind::reply || reply->serial != request.serial) continue;
    printReply(reply->body);
    return messageBool(reply->body, "ok").value_or(false) ? 0 : 1;
  }
}
