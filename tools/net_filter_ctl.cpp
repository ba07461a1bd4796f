// net-filter-ctl: sends one request to the filter's control service and prints the
// reply dictionary as one JSON line.
//
//   net-filter-ctl [--socket PATH] apply FILE|-
//   net-filter-ctl [--socket PATH] clear
//   net-filter-ctl [--socket PATH] status
//
// Exit status: 0 when the reply says "ok" true, 1 when it says false, 2 when the
// service cannot be reached or closes the connection without a reply.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "message_json.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/runtime_paths.h"

using namespace netfilter;

namespace {

constexpr const char* kDefaultService = "com.quillfern.app.net-filter.control";

int usage() {
  std::cerr << "usage: net-filter-ctl [--socket PATH] apply FILE|- | clear | status\n";
  return 2;
}

std::optional<Bytes> readAll(const std::string& file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    text << in.rdbuf();
  }
  const std::string s = text.str();
  return Bytes(s.begin(), s.end());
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
    auto bytes = readAll(args[1]);
    if (!bytes) {
      std::cerr << "net-filter-ctl: cannot read " << args[1] << "\n";
      return 2;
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
    std::cout << tools::messageToJson(reply->body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return messageBool(reply->body, "ok").value_or(false) ? 0 : 1;
  }
}
