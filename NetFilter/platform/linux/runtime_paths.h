#pragma once

#include <optional>
#include <string>

namespace netfilter {

// The folder for this user's runtime sockets: $XDG_RUNTIME_DIR when it is set and
// absolute; otherwise /tmp/quillfern-<uid>, created owner-only when missing and used
// only when it is a real folder owned by this user with no access for others.
// Nothing when no such folder can be had.
std::optional<std::string> runtimeDirectory();

// The socket path of the local service `serviceName`: <runtime folder>/<name><suffix>.
// Nothing when there is no runtime folder or the name could reach outside it.
std::optional<std::string> serviceSocketPath(const std::string& serviceName, const std::string& suffix);

}  // namespace netfilter
