// The parts of excerpt writing that fixed-length extraction and region export share.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/inputs.h"
#include "core/md5.h"
#include "core/segment_extractor.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::size_t pick_one_index(const std::string& input_path, std::size_t count) {
    if (count == 0) throw std::invalid_argument("nothing to pick from");
    std::string text = absolute_path_text(input_path);
    auto digest = md5_digest(text.data(), text.size());
    std::uint64_t state = 0;
    for (int i = 0; i < 8; ++i) state = (state << 8) | digest[i];
    const std::uint64_t n = count;
    const std::uint64_t reject_below = (0 - n) % n;  // 2^64 mod n
    for (;;) {
        std::uint64_t r = splitmix64(state);
        if (r >= reject_below) return static_cast<std::size_t>(r % n);
    }
}

std::string excerpt_dest_dir(const std::string& output_dir,
                             const std::optional<std::string>& split_label) {
    if (!split_label || split_label->empty()) return output_dir;
    return path_join(output_dir, *split_label);
}

std::string unclaimed_stem(const std::string& dest_dir, const std::string& stem,
                           const std::vector<std::string>& tails) {
    for (long long n = 1;; ++n) {
        std::string variant = n == 1 ? stem : stem + "_" + std::to_string(n);
        bool taken = false;
        for (const auto& tail : tails) {
            std::error_code ec;
            // symlink_status: a dangling link holds the name too.
            if (fs::exists(fs::symlink_status(path_join(dest_dir, variant + tail), ec))) {
                taken = true;
                break;
            }
        }
        if (!taken) return variant;
    }
}

std::string fixed_excerpt_tail(long long index, const std::string& output_format) {
    std::string digits = std::to_string(index);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "_seg" + digits + "." + output_format;
}

}  // namespace corvane
