#pragma once
// report.html: one self-contained page that shows what a run made. Summary, plots, a timeline per
// source file (waveform envelope with every candidate as a span), sortable and filterable tables
// of files and excerpts, and written excerpts playable from the page, linked relative to the run
// folder. The data is embedded once as JSON and drawn by the page's own script; nothing is
// fetched from the network.

#include <string>

namespace corvane {

struct ReportOptions {
    // A folder without report_data/ (a run made without the report option): decode the sources
    // that are still there for their waveform and length. Off: timelines without waveform.
    bool decode_sources = true;
    // Envelope frames per file that the page gets, enough for a timeline's width; runs of more
    // than 5,000 files get fewer (down to 200), so the page stays quick to load.
    std::size_t envelope_frames = 400;
};

// The page's data, as embedded, collected from `run_dir`: reads manifest.csv and report_data/,
// loads each file's levels from its sidecar (in a folder without report_data/, decodes the
// sources, as the options allow, and keeps their levels there for the next time), and writes
// it all as JSON. Throws std::runtime_error "nothing to report: {run_dir} has no manifest.csv"
// when the folder has neither, and the system's error when a file cannot be read.
std::string collect_report_data(const std::string& run_dir, const ReportOptions& options = {});

// The page around `data_json`, titled after `run_name`.
std::string build_report_page(const std::string& data_json, const std::string& run_name);

// Writes "{run_dir}/report.html" whole (temporary name, then rename) and returns its path.
std::string write_report(const std::string& run_dir, const ReportOptions& options = {});

// The page's template, with the markers the data and title replace (generated from
// report/report_page.html).
extern const char* const REPORT_PAGE_TEMPLATE;

}  // namespace corvane
