/*
 * Finds the audio files a run is to read and assigns files to train, val or test. Named files are
 * checked one by one, while folders go through a walk that passes over earlier run folders and can
 * report what it skipped. The combined list is sorted and freed of repeats, so the order of the
 * given paths does not matter. The split comes from a hash of the absolute path and the
 * percentages alone, so adding or removing other files does not move a file to another split.
 */
#include "core/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <utility>
#include <stdexcept>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "core/run_layout.h"
#include "core/run_words.h"
#include "util/md5.h"
#include "util/path_text.h"
#include "util/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

// Only the name's extension is lowered, so entries of AUDIO_EXTENSIONS must be in lower case to
// match. The unsigned char parameter matters: tolower is undefined for negative values, which
// bytes above 127 can be.
bool has_audio_extension(const std::string& name) {
    std::string ext = file_extension(name);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), ext) !=
           AUDIO_EXTENSIONS.end();
}

namespace {

// Follows links. A path that cannot be examined counts as no folder instead of throwing.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_symbolic_link(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(path, ec);
}

// False when the range runs past the end of the text, but true for a count of 0, so a caller that
// needs at least one digit must check that itself.
bool all_digits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "{prefix}_{8 digits}_{6 digits}", optionally followed by "_{digits}".
bool has_run_folder_name(const std::string& name) {
    for (const ModeWords& words : MODE_WORDS) {
        const std::string head = std::string(words.run_prefix) + "_";
        if (name.rfind(head, 0) != 0) continue;
        std::size_t at = head.size();
        // The first all_digits call and the size test come before name[at + 8] is read, which
        // keeps that index in range. The 15 is 8 digits, an underscore and 6 digits: after a
        // prefix "x", "x_12345678_123456" passes.
        if (!all_digits(name, at, 8) || name.size() < at + 15 || name[at + 8] != '_' ||
            !all_digits(name, at + 9, 6))
            return false;
        at += 15;
        if (at == name.size()) return true;
        // The size test turns down a name that ends in a bare underscore, which all_digits would
        // let through as zero digits.
        return name[at] == '_' && name.size() > at + 1 &&
               all_digits(name, at + 1, name.size() - at - 1);
    }
    return false;
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string unreadable_line(const char* what, const std::string& path) {
    return std::string("Skipped unreadable ") + what + ": " + escape_path_text(path, PathTextField::log_line);
}

// Walks `top` and the folders below it, depth first in byte order. Links to folders met inside
// are entered only with `follow_links`; then a folder met again (the same device and inode: a
// link loop, or two links to one folder) is walked only the first time. Earlier runs' folders
// are not entered.
void walk(const std::string& top, bool follow_links, std::vector<std::string>& found,
          std::vector<std::string>* skipped_run_folders, std::vector<std::string>* unreadable) {
    std::set<std::pair<dev_t, ino_t>> seen;
    auto first_visit = [&](const std::string& dir) {
        // Without `follow_links` no linked folder is entered, so there is no loop to guard
        // against.
        if (!follow_links) return true;
        struct stat st {};
        // stat looks through links, so a link and its target give the same pair. A folder that
        // stat cannot examine is treated as not to be walked.
        if (::stat(dir.c_str(), &st) != 0) return false;
        return seen.insert({st.st_dev, st.st_ino}).second;
    };
    // Records the starting folder, so a link inside that leads back to it is not followed again.
    first_visit(top);
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        // One folder that cannot be opened does not stop the walk; the rest of the stack is still
        // handled.
        if (ec) {
            if (unreadable) unreadable->push_back(unreadable_line("folder", dir));
            continue;
        }
        std::vector<std::string> names;
        for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
        // The listing broke off part way. The names read up to then are still used.
        if (ec && unreadable) unreadable->push_back(unreadable_line("folder", dir));
        std::sort(names.begin(), names.end());
        std::vector<std::string> subfolders;
        for (const auto& name : names) {
            std::string path = path_join(dir, name);
            if (is_directory(path)) {  // follows links
                if (!follow_links && is_symbolic_link(path)) continue;
                // Asked only of folders met inside: a run folder given as `top` itself is walked.
                if (is_run_folder(path)) {
                    if (skipped_run_folders) skipped_run_folders->push_back(path);
                    continue;
                }
                if (first_visit(path)) subfolders.push_back(path);
            } else if (has_audio_extension(name)) {
                std::error_code type_ec;
                // A dangling link is listed as before: its decode fails and says so.
                if (fs::exists(path, type_ec) && !readable(path)) {
                    if (unreadable) unreadable->push_back(unreadable_line("file", path));
                } else {
                    // Links to files are taken whatever `follow_links` says, as that setting
                    // concerns folders only.
                    found.push_back(path);
                }
            }
        }
        // Pushed last first: the stack then gives them in byte order.
        for (auto f = subfolders.rbegin(); f != subfolders.rend(); ++f) pending.push_back(std::move(*f));
    }
}

}  // namespace

// A matching name is not enough without a manifest file inside, so a folder that merely looks like
// a run is still searched. A settings file is enough under any name.
bool is_run_folder(const std::string& dir) {
    std::error_code ec;
    // A folder named with --run-dir is known by the settings it keeps.
    return (has_run_folder_name(base_name(dir)) &&
            fs::is_regular_file(RunLayout(dir).manifest(), ec)) ||
           fs::is_regular_file(RunLayout(dir).settings(), ec);
}

std::string skipped_run_folder_line(const std::string& dir) {
    return "Skipped earlier run folder: " + escape_path_text(dir, PathTextField::log_line);
}

// Either list pointer may be null when the caller does not want that report; otherwise the list's
// former content is replaced, not added to.
std::vector<std::string> find_audio_files(const std::vector<std::string>& paths, const InputSearch& search,
                                          std::vector<std::string>* skipped_run_folders,
                                          std::vector<std::string>* unreadable) {
    std::vector<std::string> found;
    std::vector<std::string> skipped;
    std::vector<std::string> unread;
    for (const auto& path : paths) {
        if (is_directory(path)) {
            walk(path, search.follow_links, found, &skipped, &unread);
            continue;
        }
        std::error_code ec;
        // Paths that are missing or are neither folder nor regular file are passed over without a
        // line in `unreadable`.
        if (!fs::is_regular_file(path, ec)) continue;
        // `any_extension` applies to files named directly; files inside folders need a known
        // extension either way.
        if (!search.any_extension && !has_audio_extension(path)) continue;
        if (readable(path))
            found.push_back(path);
        else
            unread.push_back(unreadable_line("file", path));
    }
    if (unreadable) {
        std::sort(unread.begin(), unread.end());
        // Overlapping inputs, such as a folder and one of its subfolders, can report the same
        // entry twice.
        unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
        *unreadable = std::move(unread);
    }
    // std::string compares as unsigned bytes, which is UTF-8 code point order.
    std::sort(found.begin(), found.end());
    // unique drops only neighbouring equals, so the sort has to come first. Paths are compared as
    // text: two spellings of one file both stay.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (skipped_run_folders) {
        std::sort(skipped.begin(), skipped.end());
        skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
        *skipped_run_folders = std::move(skipped);
    }
    return found;
}

namespace {

// Buckets run from 0 to 99.99 in steps of 0.01. With 80/10/10, a remainder of 8250 gives 82.5,
// which is not below 80 but is below 90, so the file goes to val. Test takes what is left, so its
// percentage is not needed.
std::string split_for_bucket(const std::string& path, double train_pct, double val_pct) {
    double bucket = static_cast<double>(md5_mod(absolute_path_text(path), 10000)) / 100.0;
    if (bucket < train_pct) return "train";
    if (bucket < train_pct + val_pct) return "val";
    return "test";
}

[[noreturn]] void bad_total(const std::string& total) {
    throw std::invalid_argument("train/val/test percentages must sum to 100, got " + total);
}

}  // namespace

std::string assign_split(const std::string& path, int train_pct, int val_pct, int test_pct) {
    // Added as long long, so large arguments cannot overflow int before the sum is compared.
    long long total = static_cast<long long>(train_pct) + val_pct + test_pct;
    if (total != 100) bad_total(std::to_string(total));
    return split_for_bucket(path, train_pct, val_pct);
}

std::string assign_split(const std::string& path, double train_pct, double val_pct,
                         double test_pct) {
    // Fractions such as 33.3 have no exact binary form, so the sum may miss 100 by a little; a
    // difference of up to a millionth is accepted.
    double total = train_pct + val_pct + test_pct;
    // A NaN sum fails the comparison, so it is rejected as well.
    if (!(std::fabs(total - 100.0) <= 0.000001)) bad_total(format_real(total));
    return split_for_bucket(path, train_pct, val_pct);
}

}  // namespace corvane
