#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/csv.h"
#include "core/run_layout.h"
#include "util/json.h"
#include "util/path_text.h"
#include "report/report.h"
#include "report/report_data.h"
#include "fuzz/targets.h"

namespace corvane::fuzz {

namespace {

namespace fs = std::filesystem;

// One scratch run folder per process, in memory when the system offers it.
const fs::path& scratch_run() {
    static const fs::path dir = [] {
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("corvane-fuzz-" + std::to_string(::getpid()) + "-run");
    }();
    return dir;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the writer makes of the rows must read back as the same rows.
void check_round_trip(const std::vector<std::vector<std::string>>& rows) {
    std::string again;
    for (const auto& row : rows) again += csv_row(row);
    if (parse_csv(again) != rows) __builtin_trap();
}

}  // namespace

int manifest_csv(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        check_round_trip(parse_csv(bytes));
    } catch (const CsvError&) {
        // Text cut short inside quotes is refused; every reader of it says so.
    }

    // NUL bytes split the input: manifest.csv, then report_data/run.json, then the report's
    // sidecar of the source "/in/a.wav" (the name the seeds use).
    const fs::path& run = scratch_run();
    std::error_code ec;
    fs::remove_all(run, ec);
    const fs::path sidecar = file_sidecar_path(run.string(), "/in/a.wav");
    fs::create_directories(sidecar.parent_path(), ec);
    if (ec) return 0;
    const fs::path parts[] = {RunLayout(run).manifest(), RunLayout(run).report_run(), sidecar};
    std::string_view rest = bytes;
    for (const fs::path& part : parts) {
        const auto nul = rest.find('\0');
        write_bytes(part, rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    std::string report;
    try {
        ReportOptions options;
        options.decode_sources = false;
        report = collect_report_data(run.string(), options);
    } catch (const std::exception&) {
        // A manifest without its columns is refused; that is a fine outcome for bad bytes.
    }
    // The page embeds the data in a script: it must be one JSON value and UTF-8, whatever bytes
    // the manifest held.
    if (!report.empty()) {
        if (!valid_utf8(report)) __builtin_trap();
        try {
            (void)json_parse(report);
        } catch (const std::exception&) {
            __builtin_trap();
        }
    }
    fs::remove_all(run, ec);
    return 0;
}

}  // namespace corvane::fuzz

#ifdef CORVANE_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvane::fuzz::manifest_csv(data, size);
}
#endif
