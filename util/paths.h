#pragma once
// Where the shipped data files (datasets/, assets/) lie.
//
// A packaged build announces its resource directory with two environment variables:
// CORVANE_PACKAGED=1 marks the process as packaged, CORVANE_RESOURCE_DIR names the directory.
// Otherwise the base directory is the folder that holds the running program (symbolic links
// resolved), beside which the build and `cmake --install` both place datasets/ and assets/.
// Plain C++: the models read their tables through it on worker threads, and the CLI uses it.

#include <initializer_list>
#include <string>

namespace corvane {

// Throws std::runtime_error "CORVANE_RESOURCE_DIR names no folder: {dir}" when that variable is
// set and names no folder: a wrong resource folder must not quietly give the built-in tables.
std::string base_dir();

std::string data_path(std::initializer_list<std::string> components);

template <typename... Parts>
std::string data_path(const Parts&... parts) {
    return data_path({std::string(parts)...});
}

}  // namespace corvane
