// Where the extension keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace netfilter {

// The extension's per-user application-data folder, or nullopt when the
// platform reports none. The folder may not exist yet; it is not created here.
// On Linux: $XDG_DATA_HOME (when set to an absolute path), else $HOME/.local/share
// (where HOME is unset, the home folder the user database gives the user),
// followed by "com.quillfern.app.net-filter/". Any thread; reads the
// environment, and the user database where it must, at each call.
std::optional<std::filesystem::path> applicationDataFolder();

}  // namespace netfilter
