#pragma once

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gui/extraction_tab.h"

namespace corvane::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("corvane_gui_test_" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    QString qstr() const { return QString::fromStdString(path_.string()); }

private:
    fs::path path_;
};

// 16-bit mono PCM WAV of a sine tone.
inline void write_tone_wav(const fs::path& path, double seconds, double freq = 440.0,
                           int rate = 8000) {
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * freq * i / rate));
    }
    auto u32 = [](std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t data_bytes = frames * 2;
    out.write("RIFF", 4);
    u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(out, 16);
    u16(out, 1);
    u16(out, 1);
    u32(out, rate);
    u32(out, rate * 2);
    u16(out, 2);
    u16(out, 16);
    out.write("data", 4);
    u32(out, data_bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

inline QStringList log_lines(const QPlainTextEdit* view) {
    QString text = view->toPlainText();
    if (text.isEmpty()) return {};
    return text.split('\n');
}

// A sanitized build runs several times slower (training the region classifier most of all), so
// its waits get room in proportion.
#if defined(__SANITIZE_ADDRESS__)
constexpr int WAIT_SCALE = 10;
#else
constexpr int WAIT_SCALE = 1;
#endif

// Runs the event loop until `done` holds or the time is up.
template <typename Pred>
bool wait_for(Pred done, int timeout_ms = 120000) {
    return QTest::qWaitFor(done, timeout_ms * WAIT_SCALE);
}

// Folders directly inside `dir` whose name starts with `prefix`.
inline std::vector<fs::path> run_dirs_in(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    if (!fs::is_directory(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_directory() && e.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(e.path());
        }
    }
    return found;
}

// A tab is idle when its run button can be pressed again.
inline bool idle(const ExtractionTab& tab) { return tab.run_btn->isEnabled(); }

// The base names of the source files that a run folder's manifest.csv lists.
inline std::set<QString> manifest_sources(const fs::path& run_dir) {
    std::ifstream manifest(run_dir / "manifest.csv");
    std::set<QString> listed;
    std::string row;
    std::getline(manifest, row);  // header
    while (std::getline(manifest, row))
        listed.insert(QString::fromStdString(fs::path(row.substr(0, row.find(','))).filename().string()));
    return listed;
}

}  // namespace corvane::testing
