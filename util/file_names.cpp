/*
 * Works on paths as text, and asks the system only for a file's type and the current folder. Stem
 * and extension both start from base_name, so a dot in a folder name never counts.
 */
#include "util/file_names.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <sys/stat.h>

namespace corvane {

namespace fs = std::filesystem;

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string file_extension(const std::string& name) {
    std::string base = base_name(name);
    auto dot = base.rfind('.');
    if (dot == std::string::npos) return "";
    // True when the first character that is not a dot comes after the last dot, or is missing:
    // ".wav" gives 1 >= 0, so no extension, while "a.wav" gives 0 >= 1.
    bool only_dots_before = base.find_first_not_of('.') >= dot;
    return only_dots_before ? "" : base.substr(dot);
}

std::string file_stem(const std::string& path) {
    std::string base = base_name(path);
    // Cuts by length, so stem and extension always add up to the base name: "a.b.wav" keeps 7 - 4
    // = 3 characters.
    return base.substr(0, base.size() - file_extension(base).size());
}

std::string path_join(const std::string& dir, const std::string& name) {
    // An empty `dir` adds no slash, which would turn a relative name into one under the root.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string not_regular_file_text(const std::string& path, unsigned mode) {
    const char* what = S_ISFIFO(mode)                    ? "a named pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISDIR(mode)                  ? "a folder"
                                                        : "not a plain file";
    return path + ": not a regular file (" + what + ")";
}

void require_regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(not_regular_file_text(path, st.st_mode));
}

std::string absolute_path_text(const std::string& path) {
    // lexically_normal keeps a trailing slash; the loop below strips it but leaves the root "/"
    // whole.
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace corvane
