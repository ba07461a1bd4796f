/*
 * Loads a JSON file into a dictionary and walks it key by key to find text settings. A failure to
 * locate the executable, or to open, read or parse the file, ends in an empty dictionary, so
 * lookups then give nullopt.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/bundle_info.h"
#include "platform/linux/json_bundle_info.h"

namespace netfilter {

JsonBundleInfo::JsonBundleInfo(nlohmann::json info) : info_(std::move(info)) {
  // Also catches the discarded value that a failed parse in fromFile yields, which is not an
  // object.
  if (!info_.is_object()) info_ = nlohmann::json::object();
}

JsonBundleInfo JsonBundleInfo::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return JsonBundleInfo(nlohmann::json::object());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return JsonBundleInfo(nlohmann::json::object());
  return JsonBundleInfo(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false));
}

std::optional<std::string> JsonBundleInfo::string(std::initializer_list<std::string_view> keyPath) const {
  const nlohmann::json* node = &info_;
  for (std::string_view key : keyPath) {
    if (!node->is_object()) return std::nullopt;
    auto found = node->find(std::string(key));
    if (found == node->end()) return std::nullopt;
    node = &*found;
  }
  // An empty keyPath leaves node at the top-level object, so it gives nullopt here.
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

const BundleInfo& BundleInfo::main() {
  static const JsonBundleInfo* const instance = [] {
    std::error_code error;
    // The link holds the executable's own path, so the working directory plays no part.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return new JsonBundleInfo(nlohmann::json::object());
    return new JsonBundleInfo(JsonBundleInfo::fromFile(exe.parent_path() / "Info.json"));
  }();
  return *instance;
}

}  // namespace netfilter
