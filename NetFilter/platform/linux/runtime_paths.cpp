/*
 * Works out where this user's sockets live; serviceSocketPath() builds on runtimeDirectory(),
 * which checks the fallback folder anew on each call.
 */
#include "platform/linux/runtime_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace netfilter {

std::optional<std::string> runtimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value falls through to the folder under /tmp.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const uid_t uid = ::getuid();
  std::string dir = "/tmp/quillfern-" + std::to_string(uid);
  // An existing folder is no failure yet; the checks below judge it. Mode 0750, for example,
  // leaves 050 under the mask and is refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st;
  // lstat: a link planted by another user must not redirect our sockets.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

std::optional<std::string> serviceSocketPath(const std::string& serviceName, const std::string& suffix) {
  // The name must stay a single path component, and a NUL would cut the path short in C calls.
  if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
      serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto dir = runtimeDirectory();
  if (!dir) return std::nullopt;
  return *dir + "/" + serviceName + suffix;
}

}  // namespace netfilter
