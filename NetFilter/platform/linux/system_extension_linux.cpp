// System-extension mode on Linux: the flow-source socket beside the control
// service's socket (see flow_source.h).
#include <memory>
#include <mutex>
#include <string>

#include "platform/bundle_info.h"
#include "platform/linux/flow_source.h"
#include "platform/linux/runtime_paths.h"
#include "platform/log.h"
#include "platform/system_extension.h"

namespace netfilter {

namespace {

// The class the bundle declares as its data-filter provider.
constexpr const char* kFilterProviderClass = "QFFilterDataProvider";

class LinuxSystemExtension final : public SystemExtension {
 public:
  void start() override {
    auto serviceName = BundleInfo::main().string({"NetworkExtension", "NEMachServiceName"});
    if (!serviceName) {
      log().error("no NEMachServiceName: no flow source");
      return;
    }
    auto path = serviceSocketPath(*serviceName, ".flows.sock");
    if (!path) {
      log().error("no runtime folder: no flow source");
      return;
    }
    std::string error;
    auto server = linux_platform::FlowSourceServer::listen(*path, kFilterProviderClass, error);
    if (!server) {
      log().error("no flow source: " + error);
      return;
    }
    log().info("waiting for a flow source on " + *path);
    std::lock_guard<std::mutex> hold(mutex_);
    server_ = std::move(server);
  }

  void stop(std::int64_t reason) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!server_) return;
    server_->stopProvider(reason);
    // Closing the server removes its socket file, as the control service's
    // stop removes its own.
    server_.reset();
  }

 private:
  std::mutex mutex_;  // guards server_
  std::unique_ptr<linux_platform::FlowSourceServer> server_;
};

}  // namespace

SystemExtension& SystemExtension::Default() {
  static SystemExtension* const instance = new LinuxSystemExtension();
  return *instance;
}

}  // namespace netfilter
