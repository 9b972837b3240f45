/*
 * Finds the folder of the shipped data files anew on each call, from the environment or else from
 * the running program's own location, and joins slash-separated paths below it.
 */
#include "util/paths.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane {

std::string base_dir() {
    const char* packaged = std::getenv("CORVANE_PACKAGED");
    const char* resources = std::getenv("CORVANE_RESOURCE_DIR");
    if (resources && *resources) {
        std::error_code ec;
        if (!fs::is_directory(resources, ec))
            throw std::runtime_error(std::string("CORVANE_RESOURCE_DIR names no folder: ") + resources);
        // The folder counts only when CORVANE_PACKAGED is exactly "1"; otherwise the program's own
        // folder is used.
        if (packaged && std::string(packaged) == "1") return fs::absolute(resources, ec).string();
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the current folder stands in.
    if (ec) return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string data_path(std::initializer_list<std::string> components) {
    std::string path = base_dir();
    for (const auto& c : components) {
        path += '/';
        path += c;
    }
    return path;
}

}  // namespace corvane
