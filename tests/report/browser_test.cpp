// report.html in a real browser: headless Chromium loads the report of a small fixture run,
// its script must run without an error, draw each file's candidates as spans, and paint a page
// that is not blank.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "audio/audio_clip.h"
#include "util/csv.h"
#include "regions/bf_segment_extractor.h"
#include "regions/hand_regions.h"
#include "regions/region_run.h"
#include "support/report_page.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets the test's own environment.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;

// Applies to one browser launch. render() launches twice, so a single page may take up to twice
// this long.
constexpr int BROWSER_TIMEOUT_S = 90;

// A status of -1 means that the program did not start or was ended by a signal; timed_out tells a
// run that hit the deadline from the others.
struct Ran {
    int status = -1;
    bool timed_out = false;
    std::string out, err;
};

// Runs `argv` (no shell) in a process group of its own, so a browser that hangs is killed with
// all its helpers.
Ran run(const std::vector<std::string>& argv, const std::string& scratch, int timeout_s) {
    // Output goes to files and not pipes, so a child that prints a lot can't block on a full pipe
    // while the loop below waits. The files are truncated on each run, so two runs must not share
    // a scratch folder at the same time.
    const std::string out_path = scratch + "/.out", err_path = scratch + "/.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's own pid. That is what lets kill(-pid)
    // below reach the child and its helpers without touching the test process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The spawn call wants writable char pointers. They point into this copy, which must stay
    // alive and unchanged until the spawn, and the list must end with a null pointer.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    Ran r;
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // pid is still 0 here if the spawn failed. Going on would reach kill(-pid), and a pid of 0
    // there means the caller's own process group.
    if (spawned != 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int wstatus = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, so the loop polls about
        // every 50 ms and can check the deadline in between.
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            // After the kill this wait may block. It reaps the child, so no zombie is left, and
            // fills wstatus for the code below.
            waitpid(pid, &wstatus, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);  // helpers the browser may have left behind
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = fixture::read_file(out_path);
    r.err = fixture::read_file(err_path);
    return r;
}

// Percent-encodes the bytes of the absolute path that are not letters, digits or one of "/-._~".
// The byte 0x3C ('<') becomes %3C: c >> 4 is 3 and c & 15 is 12, which picks 'C'. The loop
// variable is unsigned because isalnum and the shift both need a value from 0 to 255.
std::string file_url(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : fs::absolute(path).string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// Looks in /usr/bin before /usr/local/bin, and returns an empty string when neither has a browser.
// render() turns that into a test failure.
std::string chromium() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        for (const char* name : {"chromium", "chromium-browser"})
            if (fs::exists(std::string(dir) + "/" + name)) return std::string(dir) + "/" + name;
    return "";
}

// The fields come from two launches: dom and console from the first, shot from the second. If no
// browser was found they stay empty and the image is null, which the checks below report as
// failures.
struct Rendered {
    std::string dom;
    std::string console;  // what the page's console said
    QImage shot;
};

// The page as headless Chromium leaves it, and a screenshot of its top.
Rendered render(const std::string& page, const std::string& scratch) {
    const std::string browser = chromium();
    if (browser.empty()) {
        // ADD_FAILURE records the failure and goes on. FAIL and the ASSERT macros can't be used
        // here because they return without a value, and this function has to return one.
        ADD_FAILURE() << "chromium not found: run `make deps` (it installs Debian's chromium)";
        return {};
    }
    // Each launch gets its own profile folder, so the second does not start from the state of the
    // first. Logging to stderr brings the page's console messages into Ran::err, and the virtual
    // time budget lets page timers run ahead before the result is taken.
    auto common = [&](const std::string& profile) {
        return std::vector<std::string>{browser, "--headless", "--no-sandbox", "--disable-gpu",
                                        "--no-first-run", "--disable-extensions",
                                        "--user-data-dir=" + scratch + "/" + profile,
                                        "--enable-logging=stderr", "--v=0",
                                        "--virtual-time-budget=15000", "--window-size=1280,1800"};
    };
    Rendered r;
    auto dom_args = common("profile-dom");
    dom_args.push_back("--dump-dom");
    dom_args.push_back(file_url(page));
    Ran dom = run(dom_args, scratch, BROWSER_TIMEOUT_S);
    EXPECT_FALSE(dom.timed_out) << "the browser did not finish within " << BROWSER_TIMEOUT_S << " s";
    r.dom = dom.out;
    // Splits stderr into lines and keeps those that carry the console marker. A last line without
    // a newline ends at the text's size, which also ends the loop.
    for (std::size_t at = 0, end; at < dom.err.size(); at = end + 1) {
        end = dom.err.find('\n', at);
        if (end == std::string::npos) end = dom.err.size();
        const std::string line = dom.err.substr(at, end - at);
        if (line.find(":CONSOLE") != std::string::npos) r.console += line + "\n";
    }
    auto shot_args = common("profile-shot");
    const std::string png = scratch + "/shot.png";
    shot_args.push_back("--screenshot=" + png);
    shot_args.push_back("--hide-scrollbars");
    shot_args.push_back(file_url(page));
    Ran shot = run(shot_args, scratch, BROWSER_TIMEOUT_S);
    EXPECT_FALSE(shot.timed_out);
    // A missing or unreadable screenshot gives a null image, which expect_painted() checks first.
    r.shot = QImage(QString::fromStdString(png));
    return r;
}

// The <svg> of file `index`'s timeline and how many candidate spans it holds (-1: none drawn).
int spans_of_file(const std::string& dom, std::size_t index) {
    // The closing quote is part of the search text, so index 1 does not match data-file="10".
    const std::string open = "data-file=\"" + std::to_string(index) + "\"";
    const auto at = dom.find(open);
    if (at == std::string::npos) return -1;
    const auto end = dom.find("</svg>", at);
    int count = 0;
    // Matches "span" and "span play" but not "silent-span", so the silence marks in the level lane
    // are not counted as candidates.
    const std::regex span("<rect class=\"span( play)?\"");
    const std::string svg = dom.substr(at, end - at);
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), span); it != std::sregex_iterator(); ++it)
        ++count;
    return count;
}

// Not blank: many colours, and a good part of the page differs from its background.
void expect_painted(const QImage& shot) {
    ASSERT_FALSE(shot.isNull()) << "no screenshot";
    EXPECT_GE(shot.width(), 1000);
    std::map<QRgb, int> histogram;
    // Reads every second pixel in both directions, a quarter of the image: 640 x 900 = 576,000
    // samples for a 1280 x 1800 window.
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) ++histogram[shot.pixel(x, y)];
    int total = 0, most = 0;
    for (const auto& [rgb, n] : histogram) {
        total += n;
        most = std::max(most, n);
    }
    EXPECT_GE(histogram.size(), 40u) << "too few colours for a drawn page";
    // The most frequent colour is taken as the background. It has to cover less than 90 percent of
    // the samples.
    EXPECT_GT(1.0 - double(most) / total, 0.10) << "the page is nearly all one colour";
}

// The page has to carry data-ready="1" and no data-error attribute, and its console must show no
// error. The console text is attached to each check because it usually holds the reason.
void expect_clean(const Rendered& r) {
    EXPECT_NE(r.dom.find("data-ready=\"1\""), std::string::npos) << "the script did not finish\n"
                                                                 << r.console;
    EXPECT_EQ(r.dom.find("data-error="), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Uncaught"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Error"), std::string::npos) << r.console;
}

// Manifest lines per source.
std::map<std::string, int> manifest_counts(const std::string& run_dir) {
    std::map<std::string, int> counts;
    const auto rows = parse_csv(fixture::read_file(run_dir + "/manifest.csv"));
    // Starts at 1 to skip the header. Column 0 is the source path. Skipped candidates are counted
    // as well as written ones, which is why the counts can be compared with the drawn spans.
    for (std::size_t i = 1; i < rows.size(); ++i) ++counts[rows[i][0]];
    return counts;
}

TEST(ReportInBrowser, FixedRunFromTheCommandLine) {
    TempDir dir;
    const std::string in = dir.path() + "/in";
    Pcm a;  // windows: written, duplicate, silent, duplicate
    a.tone(1000).tone(1000).silence(1000).tone(1000).tone(400);
    fs::create_directories(in);
    fixture::write_wav(in + "/a.wav", a);
    Pcm b;
    b.noise(2500, 3, 0.05).tone(2000, 220.0, 0.7);
    fixture::write_wav(in + "/b.wav", b);
    // A name that would run script if it reached the page unescaped.
    const std::string evil_dir = in + "/x<\xe2\x80\xa8/script><img src=x onerror=document.body.setAttribute('data-owned',1)>";
    fs::create_directories(evil_dir);
    fixture::write_wav(evil_dir + "/c.wav", Pcm().tone(1500, 330.0, 0.2));

    Ran cli = run({CORVANE_CLI, "fixed", "--report", "--duration", "1", "--hop", "0.5",
                   "--silence-thresh", "-40", "--dedup", "--output", dir.path() + "/out", in},
                  dir.path(), 120);
    ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
    std::smatch m;
    // The run folder's name is taken from the command's own output. A dot does not match a
    // newline, so the capture stays within one line.
    ASSERT_TRUE(std::regex_search(cli.out, m, std::regex("Wrote report: (.*)/report.html\n"))) << cli.out;
    const std::string run_dir = m[1];

    const Rendered r = render(run_dir + "/report.html", dir.path());
    expect_clean(r);
    EXPECT_EQ(r.dom.find("data-owned=\""), std::string::npos);  // the name's script never ran
    // A literal "<img" in the dumped page would mean that the folder name had become an element or
    // reached the embedded data unescaped. Shown as text, its angle bracket is dumped as &lt;.
    EXPECT_EQ(r.dom.find("<img"), std::string::npos);
    // Files are in run order (a.wav, b.wav, the odd one); every manifest line of a file is a span.
    const auto counts = manifest_counts(run_dir);
    EXPECT_EQ(spans_of_file(r.dom, 0), counts.at(in + "/a.wav"));
    EXPECT_EQ(spans_of_file(r.dom, 1), counts.at(in + "/b.wav"));
    EXPECT_EQ(spans_of_file(r.dom, 2), counts.at(evil_dir + "/c.wav"));
    // The starts are 0, 0.5 and so on up to 3.0, which makes seven. A window from 3.5 would end at
    // 4.5, past the end of the audio.
    EXPECT_EQ(counts.at(in + "/a.wav"), 7);  // 1 s windows every 0.5 s over 4.4 s
    expect_painted(r.shot);
}

// A region run with the report over park.wav and street.wav, with regions made by hand: park's
// back, fore (one window) and backfore, street's fore and back; fore and backfore exported at 1.5 s.
struct ParkAndStreet {
    std::string a, b, run_dir;
    RegionRunTotals totals;
};
ParkAndStreet run_park_and_street(const std::string& dir, bool labels) {
    configure_ffmpeg();
    using testing::region;
    ParkAndStreet run{dir + "/in/park.wav", dir + "/in/street.wav", dir + "/run", {}};
    fs::create_directories(dir + "/in");
    fixture::write_wav(run.a, Pcm().noise(9000, 1, 0.2));
    fixture::write_wav(run.b, Pcm().tone(6000, 500.0, 0.3));
    auto sure = [](RegionRecord r, double confidence) {
        r.confidence = confidence;
        return r;
    };
    std::map<std::string, std::vector<RegionRecord>> regions = {
        {run.a, {sure(region("back", 0, 2, -0.4, 0.3), 0.91), sure(region("fore", 2, 1, 0.6, -0.2), 0.62),
                 sure(region("backfore", 3, 3, 0.1, 0.5), 0.77)}},
        {run.b, {sure(region("fore", 0, 1, 0.8, 0.1), 0.55), sure(region("back", 1, 3, -0.7, -0.6), 0.98)}},
    };
    set_segmenter_builder([&]() -> std::unique_ptr<RegionAnalyser> {
        return std::make_unique<testing::HandRegions>(regions);
    });
    RegionSettings settings;
    settings.duration_sec = 1.5;
    settings.include_types = {"fore", "backfore"};
    settings.write_report = true;
    settings.write_labels = labels;
    fs::create_directories(run.run_dir + "/corpus");
    RunCallbacks quiet;
    quiet.error_details = [](const std::string&) {};
    run.totals = run_regions({run.a, run.b}, run.run_dir, settings, quiet);
    set_segmenter_builder({});
    return run;
}

TEST(ReportInBrowser, RegionRun) {
    TempDir dir;
    const auto [a, b, run_dir, totals] = run_park_and_street(dir.path(), false);
    ASSERT_EQ(totals.report_path, run_dir + "/report.html");

    // The data keeps every region found, the excluded types too; the spans are the records.
    const JsonValue data = fixture::report_data(totals.report_path);
    EXPECT_EQ(data["mode"].string_or_empty(), "regions");
    EXPECT_EQ(data["regions"]["file"].items().size(), 5u);

    const Rendered r = render(totals.report_path, dir.path());
    expect_clean(r);
    const auto counts = manifest_counts(run_dir);
    EXPECT_EQ(spans_of_file(r.dom, 0), counts.at(a));
    EXPECT_EQ(spans_of_file(r.dom, 0), 2);  // the fore region is one window: too short
    EXPECT_EQ(spans_of_file(r.dom, 1), counts.at(b));
    EXPECT_NE(r.dom.find("data-points=\"3\""), std::string::npos) << "arousal x valence points";
    expect_painted(r.shot);
}

// With the silence filter and tiling: the silent tiles are drawn and counted, the header names
// both options, and the level lane marks the digital silence, which a plain region run's lane
// (above) has none of.
TEST(ReportInBrowser, RegionRunWithSilenceFilterAndTiles) {
    TempDir dir;
    configure_ffmpeg();
    using testing::region;
    const std::string a = dir.path() + "/in/lead.wav";
    fs::create_directories(dir.path() + "/in");
    // Three seconds of digital silence and 4.5 s of tone make 7.5 s, room for seven whole
    // one-second tiles.
    fixture::write_wav(a, Pcm().silence(3000).tone(4500, 500.0, 0.3));
    std::map<std::string, std::vector<RegionRecord>> regions = {{a, {region("fore", 0, 5, 0.2, 0.1)}}};
    set_segmenter_builder([&]() -> std::unique_ptr<RegionAnalyser> {
        return std::make_unique<testing::HandRegions>(regions);
    });
    RegionSettings settings;
    settings.include_types = {"fore", "back", "backfore"};
    settings.silence_thresh_dbfs = -40;
    settings.tile = true;
    settings.write_report = true;
    const std::string run_dir = dir.path() + "/run";
    fs::create_directories(run_dir + "/corpus");
    RunCallbacks quiet;
    quiet.error_details = [](const std::string&) {};
    const RegionRunTotals totals = run_regions({a}, run_dir, settings, quiet);
    set_segmenter_builder({});
    ASSERT_EQ(totals.report_path, run_dir + "/report.html");
    EXPECT_EQ(totals.total_written, 4);  // seven one-second tiles, the first three silent

    const Rendered r = render(totals.report_path, dir.path());
    expect_clean(r);
    // Four written tiles and three silent ones: a skipped tile is still drawn.
    EXPECT_EQ(spans_of_file(r.dom, 0), 7);
    const auto svg_at = r.dom.find("data-file=\"0\"");
    ASSERT_NE(svg_at, std::string::npos);
    // Cuts out the first file's timeline, so the two class checks below can't be met by a style
    // rule or another part of the page.
    const std::string svg = r.dom.substr(svg_at, r.dom.find("</svg>", svg_at) - svg_at);
    EXPECT_NE(svg.find("class=\"level-lane\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"silent-span\""), std::string::npos);
    EXPECT_NE(r.dom.find("silence threshold <b>-40 dBFS</b>"), std::string::npos);
    EXPECT_NE(r.dom.find("tiling <b>every full-length excerpt</b>"), std::string::npos);
    // The angle brackets require the status to be the whole text of an element. The same word in
    // the page's embedded data stands in quotes and does not match.
    EXPECT_NE(r.dom.find(">skipped_silent<"), std::string::npos);
    expect_painted(r.shot);
}

// The page as `render` leaves it, with `script` run after the page's own (copied beside it, so
// links stay relative); `profile` keeps the browser's storage from one load to the next.
// A copy of `page` beside it, named `name`, with `script` run at the end of its body.
std::string page_with_script(const std::string& page, const std::string& script, const std::string& name) {
    std::string text = fixture::read_file(page);
    const auto body_end = text.rfind("</body>");
    text.insert(body_end, "<script>\n" + script + "\n</script>\n");
    const std::string copy = fs::path(page).parent_path().string() + "/" + name;
    std::ofstream(copy, std::ios::binary) << text;
    return copy;
}

std::string dom_with_script(const std::string& page, const std::string& script, const std::string& name,
                            const std::string& scratch, const std::string& profile) {
    const std::string copy = page_with_script(page, script, name);
    const std::vector<std::string> args = {chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--disable-extensions", "--user-data-dir=" + profile,
                                           "--virtual-time-budget=15000", "--window-size=1280,1800", "--dump-dom",
                                           file_url(copy)};
    Ran r = run(args, scratch, BROWSER_TIMEOUT_S);
    EXPECT_FALSE(r.timed_out);
    return r.out;
}

// What an element's text became in the dumped DOM (the serialiser escapes &, < and >).
std::string element_text(const std::string& dom, const std::string& id) {
    const auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "<no " + id + ">";
    const auto begin = dom.find('>', at) + 1;
    std::string text = dom.substr(begin, dom.find("</pre>", begin) - begin), out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, "&amp;") == 0) { out += '&'; i += 4; }
        else if (text.compare(i, 4, "&lt;") == 0) { out += '<'; i += 3; }
        else if (text.compare(i, 4, "&gt;") == 0) { out += '>'; i += 3; }
        else out += text[i];
    }
    return out;
}

// `text` with the label field (`column`, tab-separated) of line `line` replaced.
std::string with_field(const std::string& text, std::size_t line, std::size_t column, const std::string& value) {
    std::vector<std::string> lines;
    std::string out;
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size(); ++n) {
        const auto end = text.find('\n', at);
        std::string row = text.substr(at, end - at);
        if (n == line) {
            std::size_t from = 0;
            for (std::size_t c = 0; c < column; ++c) from = row.find('\t', from) + 1;
            const auto to = row.find('\t', from);
            row.replace(from, (to == std::string::npos ? row.size() : to) - from, value);
        }
        out += row + "\n";
        at = end + 1;
    }
    return out;
}

// A reviewer relabels two regions on the timelines; after a reload the labels are still there,
// and the downloads (a file's label track and table, and the run's table) are labels/'s files
// with those labels.
TEST(ReportInBrowser, ReviewLabelsSurviveAReloadAndReachTheDownloads) {
    TempDir dir;
    const auto [a, b, run_dir, totals] = run_park_and_street(dir.path(), true);
    ASSERT_EQ(totals.report_path, run_dir + "/report.html");
    ASSERT_FALSE(totals.labels_failed);
    const std::string profile = dir.path() + "/profile";

    // The page loaded again in the same browser (one process: a second one may start before the
    // first has written its storage to disk): the labels are back; the downloads are captured as
    // the page hands them to the browser.
    const std::string check = R"(
var got = [];
var createURL = URL.createObjectURL;
URL.createObjectURL = function (blob) { got.push(blob); return createURL.call(URL, blob); };
var names = [];
HTMLAnchorElement.prototype.click = function () { names.push(this.getAttribute("download")); };
var labels = [].map.call(document.querySelectorAll("rect.region"), function (r) { return r.getAttribute("data-label"); });
document.querySelector('#tl-0 button[data-download="audacity"]').click();
document.querySelector('#tl-1 button[data-download="raven"]').click();
document.getElementById("dl-run-raven").click();
Promise.all(got.map(function (b) { return b.text(); })).then(function (texts) {
  texts.forEach(function (t, k) {
    var pre = document.createElement("pre");
    pre.id = "got-" + k;
    pre.setAttribute("data-name", names[k]);
    pre.textContent = t;
    document.body.appendChild(pre);
  });
  var pre = document.createElement("pre");
  pre.id = "labels";
  pre.textContent = labels.join(",");
  document.body.appendChild(pre);
  document.body.setAttribute("data-driver", "done");
});)";
    // Regions 0-2 are park's, 3-4 street's: park's one-window fore becomes none, street's back fore.
    const std::string edit = R"(
function click(sel) {
  var e = document.querySelector(sel);
  if (!e) throw new Error("no " + sel);
  e.dispatchEvent(new MouseEvent("click", { bubbles: true }));
}
click('svg[data-file="0"] rect.region[data-r="1"]');
click('#rv-0 button[data-label="none"]');
click('svg[data-file="1"] rect.region[data-r="4"]');
click('#rv-1 button[data-label="fore"]');
location.replace("check.html");)";

    page_with_script(totals.report_path, check, "check.html");
    const std::string dom = dom_with_script(totals.report_path, edit, "edit.html", dir.path(), profile);
    ASSERT_NE(dom.find("data-driver=\"done\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_EQ(dom.find("data-error="), std::string::npos);
    EXPECT_NE(dom.find("2 region(s) relabelled"), std::string::npos);
    EXPECT_EQ(element_text(dom, "labels"), "back,none,backfore,fore,fore");
    EXPECT_NE(dom.find("id=\"got-0\" data-name=\"park.txt\""), std::string::npos);
    EXPECT_NE(dom.find("id=\"got-1\" data-name=\"street.selections.txt\""), std::string::npos);
    EXPECT_NE(dom.find("id=\"got-2\" data-name=\"raven_run.selections.txt\""), std::string::npos);

    const std::string track = fixture::read_file(run_dir + "/labels/audacity/park.txt");
    EXPECT_EQ(element_text(dom, "got-0"), with_field(track, 1, 2, "none (was fore 0.620 skipped_too_short)")) << track;
    const std::string table = fixture::read_file(run_dir + "/labels/raven/street.selections.txt");
    EXPECT_EQ(element_text(dom, "got-1"), with_field(table, 2, 7, "fore")) << table;
    const std::string run_table = fixture::read_file(run_dir + "/labels/raven_run.selections.txt");
    EXPECT_EQ(element_text(dom, "got-2"), with_field(with_field(run_table, 2, 9, "none"), 5, 9, "fore")) << run_table;
}

}  // namespace
}  // namespace corvane
