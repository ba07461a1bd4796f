// Where the extension keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace netfilter {

// The extension's per-user application-data folder, or nullopt when the
// platform reports none. The folder may not exist yet; it is not created here.
// On Linux: $XDG_DATA_HOME (when set to an absolute path), else $HOME/.local/share,
// followed by "com.quillfern.app.net-filter/". Any thread; reads the
// environment at each call.
std::optional<std::filesystem::path> applicationDataFolder();

}  // namespace netfilter
