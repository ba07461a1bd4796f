// Bundle information held as a JSON object: the Linux form of the bundle's
// information dictionary, also handy as a fake in tests.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/bundle_info.h"

namespace netfilter {

class JsonBundleInfo final : public BundleInfo {
 public:
  // Holds `info`; anything but a JSON object counts as an empty dictionary.
  explicit JsonBundleInfo(nlohmann::json info);

  // Reads a JSON object from `file`; a missing, unreadable or malformed file,
  // or one holding something other than an object, gives an empty dictionary.
  static JsonBundleInfo fromFile(const std::filesystem::path& file);

  std::optional<std::string> string(std::initializer_list<std::string_view> keyPath) const override;

 private:
  nlohmann::json info_;
};

}  // namespace netfilter
