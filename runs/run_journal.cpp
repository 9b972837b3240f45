/*
 * Sets up a run folder or checks that it holds the same run, and keeps one binary entry per
 * finished input there so that an interrupted run can go on. open_run_folder settles the settings
 * and the input list first; a RunJournal then loads the entries it finds, recheck_finished drops
 * those that no longer match the disk, and commit adds new ones. remove_unfinished_files spares
 * the excerpts of the entries still held, so its result depends on whether the recheck ran before
 * it. Entries are written by put_result and journal_entry_bytes and read by get_result and
 * read_journal_entry, which must handle the same fields in the same order.
 */
#include "runs/run_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "core/run_layout.h"
#include "util/binary_io.h"
#include "util/file_io.h"
#include "core/inputs.h"
#include "util/md5.h"
#include "core/manifest.h"
#include "runs/run_options.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The one form that is still written. The array has no closing NUL, so its sizeof is exactly the 8
// bytes that reading compares and skips. The form decides which fields the reader expects, so a
// new layout needs a new magic.
constexpr char ENTRY_MAGIC[8] = {'C', 'R', 'V', 'J', 'R', 'N', 'L', '3'};
// Older forms read as before: the first holds no failures, neither holds what resume checks.
constexpr char ENTRY_MAGIC_2[8] = {'C', 'R', 'V', 'J', 'R', 'N', 'L', '2'};
constexpr char ENTRY_MAGIC_1[8] = {'C', 'R', 'V', 'J', 'R', 'N', 'L', '1'};

// run.files of the second form: this header, then per input its path as given, its absolute
// path text, size and modification time. The first form is the paths alone, each ended by a
// NUL, so it cannot begin with one.
constexpr char FILES_HEADER[] = "\0CRVFILES2\0";
// sizeof also counts the terminator the compiler adds, which is taken off here; the NULs at both
// ends of the header stay, giving 11 bytes. strlen would give 0.
constexpr std::size_t FILES_HEADER_SIZE = sizeof FILES_HEADER - 1;

// What a run folder may hold besides a run's own files while that run is being set up.
bool belongs_to_a_run(const std::string& name) {
    for (const char* own : RunLayout::SET_UP_NAMES) {
        const std::string o = own;
        // The rfind from position 0 is a prefix test. Temporary names pass too, because another
        // process may be writing the list or settings at this moment, or may have been killed
        // while doing so.
        if (name == o || name.rfind(o + ".tmp-", 0) == 0) return true;
    }
    return false;
}


// Feeds the digest in with_files. Ending each path with a NUL keeps {"a", "bc"} and {"ab", "c"}
// apart, which plain joining would not; order and spelling count as well.
std::string files_text(const std::vector<std::string>& files) {
    std::string text;
    for (const auto& f : files) {
        text += f;
        text += '\0';  // the one byte a path cannot hold
    }
    return text;
}

std::string inputs_text(const std::vector<RunInput>& inputs) {
    // The length must be passed: the header begins with a NUL, so built from the pointer alone the
    // string would be empty.
    std::string text(FILES_HEADER, FILES_HEADER_SIZE);
    for (const auto& in : inputs) {
        for (const std::string& field : {in.path, in.absolute, std::to_string(in.stamp.size),
                                         std::to_string(in.stamp.mtime_ns)}) {
            text += field;
            text += '\0';
        }
    }
    return text;
}

// The stamps are taken from disk during this call, so the list keeps the inputs as they were when
// the folder was set up. An input that cannot be examined is still listed, with -1 for both
// numbers.
std::string stored_files_text(const std::vector<std::string>& files) {
    std::vector<RunInput> inputs;
    inputs.reserve(files.size());
    for (const auto& f : files) inputs.push_back({f, absolute_path_text(f), input_stamp(f)});
    return inputs_text(inputs);
}

// Each field must be closed by a NUL; a tail without one is dropped. Empty fields are kept, so
// that the fields of an input stay in their places.
std::vector<std::string> nul_fields(const std::string& text, std::size_t at) {
    std::vector<std::string> out;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Text that is no number becomes -1, the value that means unknown in an InputStamp, instead of an
// error.
long long to_number(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// Neither keys nor values may hold a newline, and keys no '=', or parse_settings would split them
// elsewhere.
std::string settings_text(const RunSettingsText& settings) {
    std::string text;
    for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
    return text;
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '=' are passed
// over, and a last line without a newline still counts.
RunSettingsText parse_settings(const std::string& text) {
    RunSettingsText out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const auto eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

// The settings with the input list's size and digest, which stand for the list itself.
RunSettingsText with_files(RunSettingsText settings, const std::vector<std::string>& files) {
    // difference_text skips these two keys, but takes_shard_count compares them, so there the list
    // must match in spelling and order too.
    settings.emplace_back("input_files", std::to_string(files.size()));
    settings.emplace_back("input_files_md5", md5_hex(files_text(files)));
    return settings;
}

// Empty when both sides agree. The order of the settings does not matter, and a key that one side
// lacks counts as a difference, shown as "(none)".
std::string difference_text(const RunSettingsText& stored, const RunSettingsText& given) {
    std::map<std::string, std::string> a(stored.begin(), stored.end()), b(given.begin(), given.end());
    std::string out;
    std::set<std::string> keys;
    for (const auto& [k, v] : a) keys.insert(k);
    for (const auto& [k, v] : b) keys.insert(k);
    for (const auto& k : keys) {
        // The input list is compared file by file, by absolute path.
        if (k == "input_files" || k == "input_files_md5") continue;
        const std::string x = a.count(k) ? a[k] : "(none)", y = b.count(k) ? b[k] : "(none)";
        if (x != y) out += "\n  " + k + ": " + x + " there, " + y + " here";
    }
    return out;
}

// "runs/a" and "runs/a//" both give "runs/a/". The closing slash keeps "runs/ab/x" from counting
// as inside "runs/a".
std::string run_prefix(const std::string& run_dir) {
    std::string p = run_dir;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p + "/";
}

// With prefix "runs/a/", the path "runs/a/corpus/x" is stored as 1 and "corpus/x". The test
// compares text only and asks for something after the prefix, so an empty path is stored with 0
// and get_path gives it back empty instead of as the folder itself.
void put_path(binary::Writer& w, const std::string& prefix, const std::string& path) {
    const bool inside = path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
    w.put<std::uint8_t>(inside);
    w.put_text(inside ? path.substr(prefix.size()) : path);
}

std::string get_path(binary::Reader& r, const std::string& run_dir) {
    const bool inside = r.get<std::uint8_t>() != 0;
    std::string text = r.text();
    return inside ? path_join(run_dir, text) : text;
}

// A folder set up with --prepare-only but without --shard, where nothing has run yet, takes the
// shard count of its first shard, so that "prepare, then run each shard" needs no count twice.
bool takes_shard_count(const std::string& run_dir, const RunSettingsText& stored, const RunSettingsText& wanted) {
    const std::string key(SHARD_OPTION.settings_key);
    std::map<std::string, std::string> a(stored.begin(), stored.end()), b(wanted.begin(), wanted.end());
    // Only a stored "off" may give way to a count. A folder that already has a count keeps it, and
    // a wrong one is then reported by open_run_folder.
    if (!a.count(key) || !b.count(key) || a[key] != "off" || b[key] == "off") return false;
    a.erase(key);
    b.erase(key);
    // With the shard key gone from both, everything else must be equal. A manifest or anything in
    // the journal folder, even a temporary file, shows that work has begun, after which the count
    // may no longer change. A journal folder that does not exist sets ec and counts as empty.
    if (a != b || fs::exists(RunLayout(run_dir).manifest())) return false;
    std::error_code ec;
    for (fs::directory_iterator it(RunLayout(run_dir).journal(), ec), end; !ec && it != end; it.increment(ec))
        return false;
    return true;
}

}  // namespace

void check_run_folder_is_free(const std::string& run_dir) {
    std::error_code ec;
    // Nothing to check when the folder is missing or already has settings; whether those fit is
    // for open_run_folder to decide.
    if (!fs::is_directory(run_dir, ec) || fs::exists(RunLayout(run_dir).settings(), ec)) return;
    for (const auto& entry : fs::directory_iterator(run_dir)) {
        const std::string name = entry.path().filename().string();
        if (!belongs_to_a_run(name))
            throw RunFolderConflict("Run folder " + run_dir + " is not empty and holds no run (it has '" + name +
                                    "'). Choose a new or empty folder.");
    }
}

// stat follows symbolic links, so the stamp is that of the file a link points to. On failure both
// numbers are -1. A time of 2 s and 5 ns becomes 2000000005.
InputStamp input_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::vector<RunInput> read_run_inputs(const std::string& run_dir) {
    const std::string text = read_whole_file(RunLayout(run_dir).inputs());
    std::vector<RunInput> inputs;
    // A text shorter than the header, even an empty one, simply compares unequal and is read as
    // the first form.
    if (text.compare(0, FILES_HEADER_SIZE, FILES_HEADER, FILES_HEADER_SIZE) != 0) {
        for (auto& path : nul_fields(text, 0)) {
            RunInput in;
            // Must come before the move below, which empties path. This form kept no absolute
            // path, so it is worked out from the present working directory, and the stamp stays
            // unknown.
            in.absolute = absolute_path_text(path);
            in.path = std::move(path);
            inputs.push_back(std::move(in));
        }
        return inputs;
    }
    const std::vector<std::string> fields = nul_fields(text, FILES_HEADER_SIZE);
    // A list cut off inside an input leaves, say, 7 fields instead of 8. Without this test the
    // loop below would read past the end.
    if (fields.size() % 4 != 0) throw RunFolderConflict(RunLayout(run_dir).inputs() + " is damaged");
    for (std::size_t i = 0; i < fields.size(); i += 4)
        inputs.push_back({fields[i], fields[i + 1], InputStamp{to_number(fields[i + 2]), to_number(fields[i + 3])}});
    return inputs;
}

std::vector<std::string> open_run_folder(const std::string& run_dir, const RunSettingsText& settings,
                                         const std::vector<std::string>& files) {
    fs::create_directories(run_dir);
    const std::string settings_path = RunLayout(run_dir).settings();
    const RunSettingsText wanted = with_files(settings, files);
    if (!fs::exists(settings_path)) {
        check_run_folder_is_free(run_dir);
        // The list first: a folder with settings always has its list.
        write_file_exclusively(RunLayout(run_dir).inputs(), stored_files_text(files));
        // Settings are what marks a folder as a run, here and in read_run_settings, so they must
        // appear last.
        write_file_exclusively(settings_path, settings_text(wanted));
    }
    // Read back even after writing: when several processes start at once, the one whose files did
    // not win must compare itself with those that did.
    RunSettingsText stored = parse_settings(read_whole_file(settings_path));
    if (takes_shard_count(run_dir, stored, wanted)) {
        // From here the folder has a fixed count: a later shard that asks for a different one no
        // longer finds "off" and ends in the conflict below.
        write_file_atomically(settings_path, settings_text(wanted));
        stored = parse_settings(read_whole_file(settings_path));
    }
    const std::string diff = difference_text(stored, wanted);
    if (!diff.empty())
        throw RunFolderConflict("Run folder " + run_dir + " holds a run with other settings:" + diff +
                                "\nStart it again with its own settings, or choose another run folder.");
    // The same files however they are spelled (relative or absolute): by absolute path text.
    const std::vector<RunInput> inputs = read_run_inputs(run_dir);
    // As sets, the lists match in any order, and a file named twice counts once.
    std::set<std::string> there, here;
    for (const auto& in : inputs) there.insert(in.absolute);
    for (const auto& f : files) here.insert(absolute_path_text(f));
    std::string listed;
    for (const auto& f : here)
        if (!there.count(f)) listed += "\n  added: " + f;
    for (const auto& f : there)
        if (!here.count(f)) listed += "\n  removed: " + f;
    if (!listed.empty())
        throw RunFolderConflict("Run folder " + run_dir + " holds a run of other input files:" + listed +
                                "\nStart it again with its own inputs, or choose another run folder.");
    // The run goes on with the spellings it began with, so its manifest reads the same.
    std::vector<std::string> run_files;
    // Handing back the stored list also keeps places and sources valid: entries are numbered by
    // place in it, and get_result refuses an entry whose source is spelled differently.
    run_files.reserve(inputs.size());
    for (const auto& in : inputs) {
        // Happens when a run begun with relative paths is started again with absolute ones from
        // elsewhere: "a.wav" listed for /data/a.wav would now open /home/a.wav if started in
        // /home.
        if (absolute_path_text(in.path) != in.absolute)
            throw RunFolderConflict("Run folder " + run_dir + " names its inputs relative to the folder it was "
                                    "started in (" + in.path + " stands for " + in.absolute +
                                    "). Start it again from that folder.");
        run_files.push_back(in.path);
    }
    return run_files;
}

// Only looks and never sets a folder up. Any exception on the way becomes "nothing", so a caller
// cannot tell a damaged folder from one with another run.
std::optional<std::size_t> files_done_in_run_folder(const std::string& run_dir,
                                                    const RunSettingsText& settings,
                                                    const std::vector<std::string>& files) {
    try {
        const std::string settings_path = RunLayout(run_dir).settings();
        if (!fs::exists(settings_path)) return std::nullopt;
        if (!difference_text(parse_settings(read_whole_file(settings_path)), with_files(settings, files)).empty())
            return std::nullopt;
        // The same inputs, however they are spelled, as a run started again would take them.
        std::set<std::string> there, here;
        for (const auto& in : read_run_inputs(run_dir)) there.insert(in.absolute);
        for (const auto& f : files) here.insert(absolute_path_text(f));
        if (there != here) return std::nullopt;
        // Counts entries by name without opening them, so damaged or outdated ones are included
        // and a resume may run more files than this number suggests.
        const std::vector<bool> done = journaled_files(run_dir, files.size());
        return static_cast<std::size_t>(std::count(done.begin(), done.end(), true));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RunSettingsText read_run_settings(const std::string& run_dir) {
    const std::string path = RunLayout(run_dir).settings();
    // Tested first so that the message says this is no run folder, instead of a bare read error.
    if (!fs::exists(path)) throw RunFolderConflict(run_dir + " is not a run folder (no " + RunLayout::SETTINGS + ")");
    return parse_settings(read_whole_file(path));
}

// In the stored order, which the journal's indexes refer to.
std::vector<std::string> read_run_files(const std::string& run_dir) {
    std::vector<std::string> files;
    for (auto& in : read_run_inputs(run_dir)) files.push_back(std::move(in.path));
    return files;
}

// A journal folder that is missing or cannot be listed gives all false.
std::vector<bool> journaled_files(const std::string& run_dir, std::size_t count) {
    std::vector<bool> present(count, false);
    std::error_code ec;
    for (fs::directory_iterator it(RunLayout(run_dir).journal(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Entries only: temporary files of a write under way have a suffix.
        if (name.size() < 8 || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long long index = std::stoull(name);
        if (index < count) present[index] = true;
    }
    return present;
}

namespace {

// The field order here is the file format, and get_result must follow it exactly. The records'
// confidences are not among these fields; journal_entry_bytes adds them at the end of the entry.
void put_result(binary::Writer& w, const std::string& prefix, const SegmentResult& result) {
    w.put_text(result.source);
    put_path(w, prefix, result.output_dir);
    w.put<std::int64_t>(result.segments_written);
    w.put<std::int64_t>(result.segments_skipped_silent);
    w.put<std::int64_t>(result.segments_skipped_duplicate);
    w.put<std::int64_t>(result.segments_skipped_other);
    w.put<std::uint8_t>(result.dropped_short_tail);
    w.put<std::uint64_t>(result.records.size());
    for (const auto& r : result.records) {
        w.put_text(r.source);
        w.put_text(r.split);
        w.put<std::int64_t>(r.segment_index);
        w.put<double>(r.start_sec);
        w.put<double>(r.end_sec);
        w.put<double>(r.dbfs);
        w.put_text(r.status);
        put_path(w, prefix, r.output_path);
        put_path(w, prefix, r.duplicate_of);
        w.put_text(r.region_type);
        w.put_text(r.arousal);
        w.put_text(r.valence);
    }
    w.put_texts(result.notes);
    w.put_text(result.name_stem);
    w.put<std::uint64_t>(result.excerpts.size());
    for (const auto& e : result.excerpts) {
        // An excerpt names its record by place in result.records, so the records must be stored in
        // unchanged order.
        w.put<std::uint64_t>(e.record);
        w.put_text(e.name_tail);
        w.put_text(e.digest);
    }
}

SegmentResult get_result(binary::Reader& r, const std::string& run_dir, const std::string& source) {
    SegmentResult result;
    result.source = r.text();
    // Compared as text, so the caller must pass the spelling the run began with, even for the same
    // file.
    if (result.source != source) r.fail("it belongs to " + result.source + ", not " + source);
    result.output_dir = get_path(r, run_dir);
    result.segments_written = r.get<std::int64_t>();
    result.segments_skipped_silent = r.get<std::int64_t>();
    result.segments_skipped_duplicate = r.get<std::int64_t>();
    result.segments_skipped_other = r.get<std::int64_t>();
    result.dropped_short_tail = r.get<std::uint8_t>() != 0;
    result.records.resize(r.count());
    for (auto& rec : result.records) {
        rec.source = r.text();
        rec.split = r.text();
        rec.segment_index = r.get<std::int64_t>();
        rec.start_sec = r.get<double>();
        rec.end_sec = r.get<double>();
        rec.dbfs = r.get<double>();
        rec.status = r.text();
        rec.output_path = get_path(r, run_dir);
        rec.duplicate_of = get_path(r, run_dir);
        rec.region_type = r.text();
        rec.arousal = r.text();
        rec.valence = r.text();
    }
    result.notes = r.texts();
    result.name_stem = r.text();
    result.excerpts.resize(r.count());
    for (auto& e : result.excerpts) {
        e.record = r.get<std::uint64_t>();
        // Checked here so that later users of the excerpt can index records without a test of
        // their own. With 3 records, 0 to 2 pass.
        if (e.record >= result.records.size()) r.fail("an excerpt of no record");
        e.name_tail = r.text();
        e.digest = r.text();
    }
    return result;
}

}  // namespace

namespace {


// For a failed file the records that count are those it finished before failing; outcome.result is
// not filled when read_journal_entry finds a failure.
const SegmentResult& written_part(const FileOutcome& outcome) {
    return outcome.failure ? outcome.failure->partial : outcome.result;
}

}  // namespace

EntryStamps entry_stamps(const std::string& source, const FileOutcome& outcome) {
    EntryStamps stamps;
    stamps.input = input_stamp(source);
    for (const auto& r : written_part(outcome).records) {
        if (r.status != STATUS_WRITTEN) continue;
        struct stat st {};
        // An excerpt that is recorded as written but missing throws, so commit stores no entry for
        // it. The whole file is then read for its digest, while recheck_finished reads it again
        // only when asked to verify.
        if (::stat(r.output_path.c_str(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), r.output_path);
        stamps.excerpts.push_back({r.output_path, static_cast<long long>(st.st_size), file_md5(r.output_path)});
    }
    return stamps;
}

// Called with default stamps, the entry holds an input size of -1 and no excerpts, and
// recheck_finished then has nothing to compare it with.
std::string journal_entry_bytes(const std::string& run_dir, std::size_t index,
                                const FileOutcome& outcome, const EntryStamps& stamps) {
    const std::string prefix = run_prefix(run_dir);
    binary::Writer w;
    w.bytes().append(ENTRY_MAGIC, sizeof ENTRY_MAGIC);
    w.put<std::uint64_t>(index);
    const FileFailure* failure = outcome.failure ? &*outcome.failure : nullptr;
    put_result(w, prefix, failure ? failure->partial : outcome.result);
    // The result sits in the same place whether or not the file failed; this byte tells the reader
    // if the four failure fields follow.
    w.put<std::uint8_t>(failure != nullptr);
    if (failure) {
        w.put_text(failure->error);
        w.put_text(failure->type);
        w.put_texts(failure->name_tails);
        w.put_text(failure->failed_digest);
    }
    w.put<std::int64_t>(stamps.input.size);
    w.put<std::int64_t>(stamps.input.mtime_ns);
    w.put<std::uint64_t>(stamps.excerpts.size());
    for (const auto& e : stamps.excerpts) {
        put_path(w, prefix, e.path);
        w.put<std::int64_t>(e.size);
        w.put_text(e.md5);
    }
    // Last, and only when the run asks for confidences, so other entries keep their bytes: one
    // per record, NaN for none.
    const SegmentResult& written = failure ? failure->partial : outcome.result;
    // No flag announces this part: the reader knows it is there because bytes remain after the
    // stamps. Anything added to the format later has to take that into account.
    if (has_confidence_column(written.records)) {
        w.put<std::uint64_t>(written.records.size());
        for (const auto& r : written.records) w.put<double>(r.confidence.value_or(std::nan("")));
    }
    return w.finish();
}

FileOutcome read_journal_entry(const std::string& run_dir, std::size_t index,
                               const std::string& source, std::optional<EntryStamps>* stamps) {
    const std::string path = RunLayout(run_dir).journal_entry(index);
    const std::string bytes = read_whole_file(path);
    auto starts_with = [&](const char* magic) {
        return bytes.size() >= sizeof ENTRY_MAGIC && bytes.compare(0, sizeof ENTRY_MAGIC, magic, sizeof ENTRY_MAGIC) == 0;
    };
    // The first form holds the result alone, the second adds the failure byte and its fields, and
    // the current one also has stamps and perhaps confidences.
    const bool first_form = starts_with(ENTRY_MAGIC_1);
    const bool stamped = starts_with(ENTRY_MAGIC);
    if (!first_form && !stamped && !starts_with(ENTRY_MAGIC_2))
        throw std::runtime_error(path + ": not a journal entry");
    binary::Reader r(path, "journal entry", bytes, sizeof ENTRY_MAGIC);
    // Must come before the fields are read, because the counts in a damaged entry would set the
    // sizes of vectors.
    if (!r.check_matches()) r.fail("its check does not match its contents");
    // Catches an entry copied or renamed to another index.
    if (r.get<std::uint64_t>() != index) r.fail("it belongs to another file");
    FileOutcome outcome;
    SegmentResult result = get_result(r, run_dir, source);
    // The order of the two tests matters: the first form has no failure byte, and reading one
    // would take a byte of something else.
    if (!first_form && r.get<std::uint8_t>() != 0) {
        FileFailure failure;
        failure.error = r.text();
        failure.type = r.text();
        failure.name_tails = r.texts();
        failure.failed_digest = r.text();
        failure.partial = std::move(result);
        outcome.failure = std::move(failure);
    } else {
        outcome.result = std::move(result);
    }
    // Read even when the caller wants no stamps, since the reader has to get past them to reach
    // the confidences.
    if (stamped) {
        EntryStamps got;
        got.input.size = r.get<std::int64_t>();
        got.input.mtime_ns = r.get<std::int64_t>();
        got.excerpts.resize(r.count());
        for (auto& e : got.excerpts) {
            e.path = get_path(r, run_dir);
            e.size = r.get<std::int64_t>();
            e.md5 = r.text();
        }
        if (stamps) *stamps = std::move(got);
    } else if (stamps) {
        stamps->reset();
    }
    if (stamped && !r.done()) {
        SegmentResult& written = outcome.failure ? outcome.failure->partial : outcome.result;
        // Values are matched to records by place alone, so the counts must agree. NaN leaves a
        // record's confidence unset.
        if (r.count() != written.records.size()) r.fail("confidences of other records");
        for (auto& rec : written.records) {
            const double c = r.get<double>();
            if (!std::isnan(c)) rec.confidence = c;
        }
    }
    if (!r.done()) r.fail("bytes after its end");
    return outcome;
}

void update_run_input_stamp(const std::string& run_dir, std::size_t index, const InputStamp& stamp) {
    // The shards of a run share run.files: one rewrite at a time, under a lock on the journal
    // folder, which never moves.
    const std::string journal = RunLayout(run_dir).journal();
    // A lock on run.files itself would not do: replacing it by rename leaves the lock on the old
    // file, and the next process would lock the new one.
    const int fd = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), journal);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // close may change errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot lock " + journal);
    }
    try {
        // Read only once the lock is held; a list read earlier could lack another shard's new
        // stamp, and writing it back would undo that.
        std::vector<RunInput> inputs = read_run_inputs(run_dir);
        // An unknown stamp stays unknown. Lists of the first form have no others, so they are
        // never rewritten in the second form here.
        if (index < inputs.size() && inputs[index].stamp.size >= 0 && inputs[index].stamp != stamp) {
            inputs[index].stamp = stamp;
            write_file_atomically(RunLayout(run_dir).inputs(), inputs_text(inputs));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);  // releases the lock
}

RunJournal::RunJournal(std::string run_dir, std::vector<std::string> files,
                       std::vector<std::size_t> indexes)
    : run_dir_(std::move(run_dir)), files_(std::move(files)), indexes_(std::move(indexes)) {
    fs::create_directories(RunLayout(run_dir_).journal());
    try {
        for (const RunInput& in : read_run_inputs(run_dir_)) listed_stamps_.push_back(in.stamp);
    } catch (const std::exception&) {
        listed_stamps_.clear();  // no list (a journal of its own, in tests): nothing to keep up to date
    }
    // Needs indexes_ in ascending order and as long as files_: {1, 5, 9} asks for 10 flags, enough
    // for each lookup below. An unsorted list could look past the end.
    const std::vector<bool> present = journaled_files(run_dir_, indexes_.empty() ? 0 : indexes_.back() + 1);
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (!present[indexes_[k]]) continue;
        // An entry that cannot be read (a damaged disk) counts as not finished: the file runs again.
        try {
            std::optional<EntryStamps> stamps;
            // Keys in done_, stamps_ and damaged_ are places in this process's list, whereas entry
            // files are named by place in the whole list.
            done_.emplace(k, read_journal_entry(run_dir_, indexes_[k], files_[k], &stamps));
            stamps_[k] = std::move(stamps);
        } catch (const std::runtime_error& e) {
            // System and filesystem errors are runtime_errors too and land here; others, such as
            // running out of memory, still leave the constructor.
            damaged_.emplace(k, e.what());
        }
    }
}

std::vector<std::string> RunJournal::recheck_finished(bool verify, bool dedup) {
    std::vector<std::string> lines;
    for (const auto& [k, error] : damaged_)
        lines.push_back(base_name(files_[k]) + ": its journal entry cannot be read (" + error +
                        "); running the file again.");
    std::optional<std::size_t> first_changed_input;
    for (auto it = done_.begin(); it != done_.end();) {
        const std::size_t k = it->first;
        const std::string name = base_name(files_[k]);
        const std::optional<EntryStamps>& stamps = stamps_[k];
        std::string why;
        // An input that is gone now has size -1, so it differs from its known stamp and counts as
        // changed. An entry with an unknown input stamp goes on to the excerpt checks below only
        // through the next branch.
        if (stamps && stamps->input.size >= 0 && input_stamp(files_[k]) != stamps->input) {
            why = "the input changed since its excerpts were made";
            // done_ is walked in ascending order, so the first one met is the earliest changed
            // input.
            if (!first_changed_input) first_changed_input = k;
        } else if (stamps) {
            for (const auto& e : stamps->excerpts) {
                struct stat st {};
                // lstat does not follow links, so a symbolic link in an excerpt's place counts as
                // missing, as does a directory.
                if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    why = "excerpt " + e.path + " is missing";
                else if (st.st_size != e.size || (verify && file_md5(e.path) != e.md5))
                    why = "excerpt " + e.path + " has changed";
                if (!why.empty()) break;
            }
        } else {
            // Entries of older forms: the excerpts must at least be there.
            for (const auto& r : written_part(it->second).records) {
                struct stat st {};
                if (r.status == STATUS_WRITTEN && ::lstat(r.output_path.c_str(), &st) != 0) {
                    why = "excerpt " + r.output_path + " is missing";
                    break;
                }
            }
        }
        if (why.empty()) {
            ++it;
            continue;
        }
        lines.push_back(name + ": " + why + "; running the file again.");
        // The reference stamps points into this map and is dead after the erase; why is a text of
        // its own and has already been used.
        stamps_.erase(k);
        it = done_.erase(it);
    }
    // Duplicates are decided in input order: later files may have been skipped as copies of what
    // the changed input held.
    if (dedup && first_changed_input) {
        // With 0, 2, 3 and 5 done and input 2 changed, 3 and 5 go and later is 2. Entries dropped
        // above for their own reasons are not counted again. A missing or changed excerpt alone
        // does not lead here.
        std::size_t later = 0;
        for (auto it = done_.upper_bound(*first_changed_input); it != done_.end(); ++later) {
            stamps_.erase(it->first);
            it = done_.erase(it);
        }
        if (later > 0)
            lines.push_back("Running the " + std::to_string(later) +
                            " file(s) done after it again too: their duplicates depend on it.");
    }
    return lines;
}

// Gives a copy, so the entry stays held for remove_unfinished_files.
std::optional<FileOutcome> RunJournal::finished(std::size_t file) {
    auto found = done_.find(file);
    if (found == done_.end()) return std::nullopt;
    return found->second;
}

void RunJournal::commit(std::size_t file, const FileOutcome& outcome) {
    // Everything that can fail on disk comes before done_ is changed, so after an exception this
    // object does not newly count the file as finished. The excerpts must be complete by now, as
    // their sizes and digests are taken here.
    EntryStamps stamps = entry_stamps(files_.at(file), outcome);
    const std::size_t index = indexes_.at(file);
    write_file_atomically(RunLayout(run_dir_).journal_entry(index),
                          journal_entry_bytes(run_dir_, index, outcome, stamps));
    // An input that changed since the run began (and was run again) is listed as it is now.
    if (index < listed_stamps_.size() && listed_stamps_[index].size >= 0 && stamps.input.size >= 0 &&
        listed_stamps_[index] != stamps.input) {
        // The list is shared by all shards and is indexed by place in the whole input list, unlike
        // done_ below.
        update_run_input_stamp(run_dir_, index, stamps.input);
        listed_stamps_[index] = stamps.input;
    }
    done_[file] = outcome;
    stamps_[file] = std::move(stamps);
    // The unreadable entry has just been replaced by a good one.
    damaged_.erase(file);
}

void RunJournal::record_pace(std::size_t file, const PacedFile& paced) {
    // Does nothing until a pace file is set. The place in the whole list is recorded, so numbers
    // from different shards do not clash.
    if (!pace_file_.empty()) append_pace(pace_file_, indexes_.at(file), paced);
}

std::size_t RunJournal::remove_unfinished_files(const std::string& corpus_dir) const {
    std::set<std::string> keep;
    // Only this process's share is known here, so corpus_dir must not hold another shard's
    // excerpts: they would be removed. Excerpts named only by a damaged or dropped entry go as
    // well.
    for (const auto& [k, outcome] : done_)
        for (const auto& r : (outcome.failure ? outcome.failure->partial : outcome.result).records)
            if (r.status == STATUS_WRITTEN) keep.insert(fs::path(r.output_path).lexically_normal().string());
    std::size_t removed = 0;
    std::error_code ec;
    if (!fs::exists(corpus_dir, ec)) return 0;
    // Gathered first and removed afterwards, because deleting during the walk would change the
    // directories being listed.
    std::vector<fs::path> doomed;
    for (auto it = fs::recursive_directory_iterator(corpus_dir); it != fs::recursive_directory_iterator(); ++it) {
        // Directories stay, even when left empty. A link to a directory is treated as a file: the
        // link may be removed, and what it points to is not entered.
        if (it->is_directory() && !it->is_symlink()) continue;
        if (!keep.count(it->path().lexically_normal().string()) &&
            !RunLayout::is_corpus_export_file(it->path().filename().string()))
            doomed.push_back(it->path());
    }
    // remove gives false for a file already gone, so the total holds only what this call deleted.
    for (const auto& p : doomed) removed += fs::remove(p);
    return removed;
}

}  // namespace corvane
