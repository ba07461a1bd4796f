// The extension's bundle information: the settings it is shipped with.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace netfilter {

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;

  // The text at `keyPath`, a chain of dictionary keys from the top level
  // ({"CFBundleShortVersionString"}, {"NetworkExtension", "NEMachServiceName"}).
  // nullopt when a key is missing, a step is not a dictionary, or the value is
  // not text. Any thread; never blocks for long.
  virtual std::optional<std::string> string(std::initializer_list<std::string_view> keyPath) const = 0;

  // The bundle information of the running program, never destroyed. On Linux
  // it is the JSON object in "Info.json" next to the executable, read once on
  // first use; a missing, unreadable or non-object file counts as an empty
  // dictionary.
  static const BundleInfo& main();
};

}  // namespace netfilter
