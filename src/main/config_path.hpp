// Where the configuration file named on the command line is looked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace staffsync::main {

// The shortest lexical form of `path`: repeated "/" joined, "." elements
// dropped, each ".." removed with the element before it (and dropped right
// after the root); "" becomes ".". No file system access.
std::string cleanPath(std::string_view path);

// `typedPath` as it is opened: a path beginning with "/" unchanged; "~/rest"
// as `home` joined with rest; anything else joined to `workingDir`. When the
// home or working directory is unknown (nullopt) the path stays as typed.
std::string expandConfigPath(std::string_view typedPath, const std::optional<std::string>& home,
                             const std::optional<std::string>& workingDir);

// The same against this process: the home directory from $HOME, else the
// user database; the working directory from getcwd.
std::string expandConfigPath(std::string_view typedPath);

}  // namespace staffsync::main
