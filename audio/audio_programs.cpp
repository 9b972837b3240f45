// The ffmpeg and ffprobe programs that the facility runs: where they are, and how they are called.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>

#include "audio/audio_clip.h"
#include "audio/audio_internal.h"
#include "util/error_text.h"
#include "util/file_names.h"
#include "util/text_format.h"

namespace corvane {

namespace {

const char* const FFMPEG_NOT_FOUND = "ffmpeg not found: install the ffmpeg package or put ffmpeg on PATH";
// Where a macOS application started from the file manager finds ffmpeg when PATH lacks it.
const char* const FFMPEG_FALLBACKS[] = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                       "/usr/bin/ffmpeg"};

std::mutex programs_mutex;
std::string _ffmpeg_path;   // the converter program; empty until configured
std::string _ffprobe_path;  // the probe program; empty until configured
// A child's time limit: this much, plus so much per MiB of work.
double limit_base_sec = 30.0;
double limit_sec_per_mib = 2.0;

}  // namespace

namespace audio_detail {

std::string ffmpeg_file_arg(const std::string& path) {
    return "file:" + std::filesystem::absolute(path).string();
}

std::string converter() {
    std::lock_guard lock(programs_mutex);
    if (_ffmpeg_path.empty()) throw MachineFailure(FFMPEG_NOT_FOUND);
    return _ffmpeg_path;
}

std::string prober() {
    std::lock_guard lock(programs_mutex);
    return _ffprobe_path;
}

const char* ffmpeg_raw_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return "u8";
        case SampleFormat::S16: return "s16le";
        case SampleFormat::S24: return "s24le";
        case SampleFormat::S32: return "s32le";
        case SampleFormat::F32: return "f32le";
    }
    return "s16le";
}

std::string failure_text(const ProcessResult& r) {
    constexpr std::size_t MAX_TEXT = 2000;
    // ffmpeg prefixes its messages with the address of the object that wrote them
    // ("[wav @ 0x55...] "); without it, the same failure reads the same in every run.
    static const std::regex context_prefix(R"(\[[^\]\n]* @ 0x[0-9a-fA-F]+\] )");
    std::string text = std::regex_replace(trim_text(r.err), context_prefix, "");
    if (text.size() > MAX_TEXT) text = "..." + text.substr(text.size() - MAX_TEXT);
    return text.empty() ? "exit status " + std::to_string(r.exit_status) : text;
}

ProcessResult run_program(const std::vector<std::string>& argv, std::uintmax_t work_bytes,
                          const std::string& doing, std::span<const std::uint8_t> input,
                          std::size_t expected_out) {
    const double limit = program_time_limit(work_bytes);
    try {
        return run_process(argv, input, expected_out, limit);
    } catch (const ProcessTimedOut&) {
        fail_timed_out(argv.at(0), limit, doing);
    }
}

double program_time_limit(std::uintmax_t work_bytes) {
    std::lock_guard lock(programs_mutex);
    return limit_base_sec + limit_sec_per_mib * static_cast<double>(work_bytes) / (1024.0 * 1024.0);
}

void fail_timed_out(const std::string& program, double limit, const std::string& doing) {
    throw std::runtime_error(base_name(program) + " took longer than " + format_fixed(limit, 1) + " s " +
                             doing + " and was stopped");
}

}  // namespace audio_detail

void set_program_time_limit(double base_sec, double sec_per_mib) {
    std::lock_guard lock(programs_mutex);
    limit_base_sec = base_sec;
    limit_sec_per_mib = sec_per_mib;
}

void set_converter_program(const std::string& path) {
    std::lock_guard lock(programs_mutex);
    _ffmpeg_path = path;
}

void set_probe_program(const std::string& path) {
    std::lock_guard lock(programs_mutex);
    _ffprobe_path = path;
}

std::string converter_program() {
    std::lock_guard lock(programs_mutex);
    return _ffmpeg_path;
}

std::string probe_program() {
    std::lock_guard lock(programs_mutex);
    return _ffprobe_path;
}

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // stat follows links
}

// The ffmpeg that a shell would run: the first PATH entry holding an executable that is not a
// folder. An empty entry means the current folder.
std::optional<std::string> which_ffmpeg() {
    const char* env = std::getenv("PATH");
    std::string search = env ? env : "/bin:/usr/bin";
    std::size_t at = 0;
    for (;;) {
        std::size_t colon = search.find(':', at);
        std::string dir = search.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/ffmpeg";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> _locate_ffmpeg() {
    if (auto found = which_ffmpeg(); found && is_regular_file(*found)) return found;
    for (const char* candidate : FFMPEG_FALLBACKS)
        if (is_regular_file(candidate)) return std::string(candidate);
    return std::nullopt;
}

void configure_ffmpeg() {
    auto ffmpeg = _locate_ffmpeg();
    if (!ffmpeg) return;
    set_converter_program(*ffmpeg);
    std::string ffprobe = (std::filesystem::path(*ffmpeg).parent_path() / "ffprobe").string();
    if (is_regular_file(ffprobe)) set_probe_program(ffprobe);
}

}  // namespace corvane
