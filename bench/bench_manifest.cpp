// Reading manifest.csv back: the whole text as the report reads it (parse_csv, parse_manifest)
// and one line at a time as the exports read it (ManifestReader), against reading the file's
// bytes whole, on a generated manifest in a temporary folder.
//
//   bench_manifest [LINES=300000] [REPEATS=7]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "util/csv.h"
#include "util/file_io.h"

using namespace corvane;

namespace {

// A region run's lines: every fourth source holds a comma (a quoted field), some a byte that is
// not UTF-8 (an escaped one), and a confidence column after the twelve.
std::string manifest_text(long lines) {
    // Thirteen names, and each row below must give its fields in this same order: the readers take
    // a field by its column, and the last one is fetched by name as "confidence".
    std::string text = csv_row({"source", "split", "segment_index", "start_sec", "end_sec", "dbfs", "status",
                                "output_path", "duplicate_of", "region_type", "arousal", "valence", "confidence"});
    for (long i = 0; i < lines; ++i) {
        const long file = i / 10;
        std::string source = "/data/recordings/site " + std::to_string(file % 97) + "/take_" + std::to_string(file);
        if (file % 4 == 0) source += ", second mic";
        // 31 and 4 share no factor, so some names carry both oddities: files 0, 124, 248 and so on
        // are quoted and hold the raw byte too.
        if (file % 31 == 0) source += "\xff";
        source += ".wav";
        // Every third line is a skipped one with an empty output path, so the parsers also meet
        // empty fields in the middle of a row.
        const bool written = i % 3 != 0;
        text += csv_row({source, i % 5 ? "train" : "val", std::to_string(i % 10), std::to_string(i % 10) + ".000",
                         std::to_string(i % 10 + 1) + ".000", "-23.45", written ? "written" : "skipped_silent",
                         written ? "/out/run/corpus/train/take_" + std::to_string(file) + "_fore_seg000" +
                                       std::to_string(i % 10) + ".wav"
                                 : "",
                         "", "fore", "0.123", "-0.456", "0.789"});
    }
    return text;
}

// Times each run on its own and returns the middle of the sorted times; with an even number of
// repeats that is the upper of the two middle ones (index 2 of 4). `count` keeps what the last run
// returned.
double median_seconds(int repeats, const std::function<std::size_t()>& run, std::size_t& count) {
    std::vector<double> times;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        count = run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 300000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-bench-manifest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "manifest.csv").string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before its size is taken and it is read back.
    std::ofstream(path, std::ios::binary) << manifest_text(lines);
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("%ld lines, %.1f MB, median of %d\n", lines,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, repeats);

    std::size_t n = 0;
    const double read = median_seconds(repeats, [&] { return read_whole_file(path).size(); }, n);
    std::printf("%-34s %8.3f s\n", "read the file whole (reference)", read);
    // Read once outside the timing: the first two readers are charged for parsing alone, while
    // ManifestReader's time includes its file reading.
    const std::string text = read_whole_file(path);
    const struct {
        const char* name;
        std::function<std::size_t()> run;
    } readers[] = {
        {"parse_csv of the text", [&] { return parse_csv(text).size(); }},
        {"parse_manifest of the text", [&] { return parse_manifest(text, path).size(); }},
        {"ManifestReader over the file",
         [&] {
             // A new reader for each run, so that every repeat starts again at the top of the
             // file.
             ManifestReader reader(path);
             std::size_t rows = 0;
             for (ManifestLine line; reader.next(line);) rows += reader.field("confidence").size() > 0;
             return rows;
         }},
    };
    for (const auto& r : readers) {
        const double t = median_seconds(repeats, r.run, n);
        std::printf("%-34s %8.3f s  %5.1fx the reference  (%zu rows)\n", r.name, t, t / read, n);
    }
    if (getloadavg(load, 3) == 3) std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::filesystem::remove_all(dir);
    return 0;
}
