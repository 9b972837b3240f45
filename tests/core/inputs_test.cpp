/*
 * Checks how path arguments become a sorted list of audio files, how a path is made absolute as
 * text, and how that text decides a train, val or test label. The search tests build a small tree
 * in a temporary folder, run the search and compare the whole result, order included, with a
 * written-out list. Unreadable entries are tested through a forked child, which sends its listing
 * back over a pipe. Some tests change the working directory, which the whole process shares, so
 * each test that uses relative paths sets it first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "core/inputs.h"
#include "util/md5.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because ofstream does not create them. The single byte is no valid
// audio, so a listed file was accepted without its content being decoded.
void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

TEST(FileNames, ExtensionAndStem) {
    // In every row stem and extension together give back the last path component. Leading dots
    // belong to the stem, so "..wav" has no extension while "._x.wav" does, and a dot in a folder
    // name does not count. The extension keeps its case, yet the audio check ignores it.
    struct Case { const char* path; const char* ext; const char* stem; bool audio; };
    const Case cases[] = {
        {"/x/rain.wav", ".wav", "rain", true},
        {"/x/SONG.WAV", ".WAV", "SONG", true},
        {"/x/a.b.wav", ".wav", "a.b", true},
        {"/x/.wav", "", ".wav", false},
        {"/x/..wav", "", "..wav", false},
        {"/x/._x.wav", ".wav", "._x", true},
        {"/x/x.mp3.bak", ".bak", "x.mp3", false},
        {"/x/x.wave", ".wave", "x", false},
        {"/x/noext", "", "noext", false},
        {"/x.d/noext", "", "noext", false},
        {"rel.Flac", ".Flac", "rel", true},
        {"/x/t.aif", ".aif", "t", true},
        {"/x/t.aiff", ".aiff", "t", true},
        {"/x/t.m4a", ".m4a", "t", true},
        {"/x/t.wma", ".wma", "t", true},
        {"/x/t.ogg", ".ogg", "t", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
        EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(has_audio_extension(c.path), c.audio) << c.path;
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder.
class FindAudioFiles : public ::testing::Test {
protected:
    // Joins as plain text, without normalising, because the searches return strings that are
    // compared byte for byte.
    std::string p(const std::string& rel) const { return dir.path() + "/" + rel; }
    TempDir dir;
};

TEST_F(FindAudioFiles, WalksFoldersSortsByBytesAndDedupes) {
    for (const char* f : {"in/b.wav", "in/B.wav", "in/9.wav", "in/10.wav", "in/sub/deep/c.FLAC",
                          "in/._x.wav", "in/.hidden/h.mp3", "in/notes.txt", "in/x.mp3.bak",
                          "in/.wav", "in/a-b.wav", "in/a/b.wav", "in/é.ogg", "in/z.aiff"})
        touch(p(f));
    fs::create_directories(p("empty"));
    // The folder is given twice and in/b.wav also by name, yet each file is expected once. The
    // text file, the missing file and the empty folder add nothing and raise no error.
    const std::vector<std::string> got = find_audio_files(
        {p("in"), p("in/b.wav"), p("in/notes.txt"), p("missing.wav"), p("empty"), p("in")});
    // Order is by the bytes of the whole path, not folder by folder: '-' (0x2D) sorts before '/'
    // (0x2F), so a-b.wav precedes a/b.wav. Likewise 10 comes before 9, capitals before small
    // letters, and the UTF-8 bytes of é after z.
    const std::vector<std::string> want = {
        p("in/._x.wav"),     p("in/.hidden/h.mp3"), p("in/10.wav"), p("in/9.wav"),
        p("in/B.wav"),       p("in/a-b.wav"),       p("in/a/b.wav"), p("in/b.wav"),
        p("in/sub/deep/c.FLAC"), p("in/z.aiff"),    p("in/é.ogg"),
    };
    EXPECT_EQ(got, want);
}

TEST_F(FindAudioFiles, FoundPathsBeginWithTheTextGiven) {
    touch(p("in/a.wav"));
    touch(p("in/s/b.wav"));
    // The given paths are relative, so they resolve only from inside the temporary folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case { std::vector<std::string> given; std::vector<std::string> want; };
    const Case cases[] = {
        {{"in"}, {"in/a.wav", "in/s/b.wav"}},
        {{"in/"}, {"in/a.wav", "in/s/b.wav"}},
        {{"./in"}, {"./in/a.wav", "./in/s/b.wav"}},
        // Not normalised: two texts for one file give two entries.
        {{"in", "in//a.wav"}, {"in//a.wav", "in/a.wav", "in/s/b.wav"}},
        {{"in/a.wav", "in/a.wav"}, {"in/a.wav"}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_audio_files(c.given), c.want) << c.given[0];
    // Moves the process out of this test's folder, so that no later test starts inside it.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FindAudioFiles, SymbolicLinks) {
    touch(p("real/a.wav"));
    touch(p("other/o.wav"));
    touch(p("f.mp3"));
    fs::create_directory_symlink(p("real"), p("link_to_real"));
    fs::create_directory_symlink(p("other"), p("real/inner_link"));
    fs::create_directory_symlink(p("real"), p("real/loop"));
    fs::create_symlink(p("f.mp3"), p("real/file_link.mp3"));
    // The target is never created, which makes this a dangling link.
    fs::create_symlink(p("gone.wav"), p("real/dangling.wav"));
    // Given directly, a link to a folder is walked; links to folders inside a walk are not
    // followed (no loop); links to files are listed.
    EXPECT_EQ(find_audio_files({p("link_to_real")}),
              (std::vector<std::string>{p("link_to_real/a.wav"), p("link_to_real/dangling.wav"),
                                        p("link_to_real/file_link.mp3")}));
    // Named directly, the dangling link is dropped, although the walk above lists it by its name.
    EXPECT_EQ(find_audio_files({p("real/file_link.mp3"), p("real/dangling.wav")}),
              (std::vector<std::string>{p("real/file_link.mp3")}));
}

// What each option of InputSearch adds to the plain rules, and what it leaves alone.
TEST_F(FindAudioFiles, SearchOptions) {
    touch(p("real/a.wav"));
    touch(p("other/o.wav"));
    touch(p("other/skip.opus"));
    // These files make real/run a run folder, which a walk leaves out and reports as skipped. Its
    // x.wav must therefore be missing from every expected list.
    touch(p("real/run/manifest.csv"));
    touch(p("real/run/run.settings"));
    touch(p("real/run/x.wav"));
    for (const char* f : {"in/a.caf", "in/b.opus", "in/c.wav", "in/notes"}) touch(p(f));
    fs::create_directory_symlink(p("real"), p("link_to_real"));
    fs::create_directory_symlink(p("other"), p("real/inner_link"));
    fs::create_directory_symlink(p("other"), p("real/second_link"));
    // Together with other/back below, this closes two cycles: real/loop leads straight back to
    // real, and other/back returns there through link_to_real. A walk that follows links ends only
    // if it remembers the folders it has visited.
    fs::create_directory_symlink(p("real"), p("real/loop"));
    fs::create_directory_symlink(p("link_to_real"), p("other/back"));
    const std::vector<std::string> walked = {p("link_to_real"), p("in")};
    // Mixes files named directly, where any_extension matters, with one folder, where it does not:
    // other/skip.opus stays out even when in/b.opus is taken.
    const std::vector<std::string> named = {p("in/b.opus"), p("in/a.caf"), p("in/notes"), p("in/c.wav"),
                                            p("in/missing.ac3"), p("other")};
    const InputSearch plain, follow{.follow_links = true}, any{.any_extension = true},
        both{.follow_links = true, .any_extension = true};
    struct Case {
        const char* name;
        InputSearch search;
        std::vector<std::string> given;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"plain walk", plain, walked, {p("in/c.wav"), p("link_to_real/a.wav")}},
        // A folder reached again (a loop, a second link, a link back up) is walked once, under
        // the first spelling in byte order; a run folder is still left out.
        {"links followed", follow, walked,
         {p("in/c.wav"), p("link_to_real/a.wav"), p("link_to_real/inner_link/o.wav")}},
        // A walk keeps to the audio extensions whatever the options.
        {"any extension, walked", any, walked, {p("in/c.wav"), p("link_to_real/a.wav")}},
        {"plain, named", plain, named, {p("in/c.wav"), p("other/o.wav")}},
        {"any extension, named", any, named,
         {p("in/a.caf"), p("in/b.opus"), p("in/c.wav"), p("in/notes"), p("other/o.wav")}},
        {"both, named", both, named,
         {p("in/a.caf"), p("in/b.opus"), p("in/c.wav"), p("in/notes"), p("other/back/a.wav"),
          p("other/o.wav")}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> skipped;
        EXPECT_EQ(find_audio_files(c.given, c.search, &skipped), c.want) << c.name;
        // The run folder lies under real, which is reached either through link_to_real in the
        // walked list or, when links are followed, through other/back. It is reported once even
        // when several links lead to it.
        const bool walks_real = c.given == walked || c.search.follow_links;
        EXPECT_EQ(skipped.size(), walks_real ? 1u : 0u) << c.name;
    }
}

// The files found and the unreadable lines, listed by a process without root's rights (root reads
// every folder): a child that drops to an ordinary user when we are root.
std::string listing_without_root(const std::vector<std::string>& paths, const InputSearch& search) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is changed first, since after setuid the process would no longer have the
        // right to call setgid.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        std::vector<std::string> unreadable;
        std::string text;
        // Found files come first and unreadable lines after them; the expected texts rely on this
        // order.
        for (const auto& f : find_audio_files(paths, search, nullptr, &unreadable)) text += f + "\n";
        for (const auto& line : unreadable) text += line + "\n";
        // A short write counts as failure, so a cut-off listing is never compared. The child
        // leaves through _exit, which skips the destructors and exit handlers that belong to the
        // parent test process.
        const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which arrives only because the parent has closed its own write end.
    // Reading comes before waitpid, as a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed child yields a text that matches no expected listing, so the comparison reports it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

TEST_F(FindAudioFiles, UnreadableFoldersAndFilesAreNamed) {
    touch(p("in/a.wav"));
    touch(p("in/locked/b.wav"));
    touch(p("in/secret.wav"));
    touch(p("in/secret.txt"));  // not audio: not looked at
    // The child may run as another user, who must be able to enter the temporary folder to reach
    // anything below it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(p("in/locked"), fs::perms::none);
    fs::permissions(p("in/secret.wav"), fs::perms::none);
    fs::permissions(p("in/secret.txt"), fs::perms::none);
    struct Case { std::vector<std::string> given; InputSearch search; std::string want; };
    // secret.txt is ruled out by its extension before its permissions matter, so it is reported as
    // unreadable only with any_extension set.
    const Case cases[] = {
        {{p("in")}, {}, p("in/a.wav") + "\nSkipped unreadable file: " + p("in/secret.wav") +
                            "\nSkipped unreadable folder: " + p("in/locked") + "\n"},
        {{p("in/locked")}, {}, "Skipped unreadable folder: " + p("in/locked") + "\n"},
        {{p("in/secret.txt"), p("in/a.wav")}, {}, p("in/a.wav") + "\n"},
        {{p("in/secret.txt"), p("in/a.wav")}, {.any_extension = true},
         p("in/a.wav") + "\nSkipped unreadable file: " + p("in/secret.txt") + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing_without_root(c.given, c.search), c.want) << c.given[0] << " " << c.search.any_extension;
    // Gives the owner access again; without it, a user other than root could not list or delete
    // what the folder holds.
    fs::permissions(p("in/locked"), fs::perms::owner_all);
}

TEST(AbsolutePathText, LexicalNormalisation) {
    ASSERT_EQ(chdir("/tmp"), 0);
    struct Case { const char* given; const char* want; };
    // The rules work on text alone, so the files need not exist. A leading double slash becomes
    // one, ".." at the root stays at the root, and a trailing slash is dropped.
    const Case cases[] = {
        {"/data/a.wav", "/data/a.wav"},
        {"/data//x/./a.wav", "/data/x/a.wav"},
        {"/data/x/../a.wav", "/data/a.wav"},
        {"/data/x/", "/data/x"},
        {"//data/a.wav", "/data/a.wav"},
        {"/../a.wav", "/a.wav"},
        {"a.wav", "/tmp/a.wav"},
        {"./sub/../a.wav", "/tmp/a.wav"},
        {"../a.wav", "/a.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(absolute_path_text(c.given), c.want) << c.given;
}

TEST(AssignSplit, WorkedExamples) {
    struct Case { const char* path; int train, val, test; const char* label; };
    // The bucket is an MD5 remainder from 0 to 9999 divided by 100. Below train it gives train,
    // below train + val it gives val, otherwise test: with 70/15/15 the bounds are 70 and 85, so
    // 90.05 is test.
    const Case cases[] = {
        {"/data/a.wav", 70, 15, 15, "train"},  // bucket 32.91
        {"/data/d.wav", 70, 15, 15, "val"},    // 71.67
        {"/data/e.wav", 70, 15, 15, "test"},   // 90.05
        {"/data//x/../d.wav", 70, 15, 15, "val"},
        {"/data/a.wav", 100, 0, 0, "train"},
        {"/data/e.wav", 100, 0, 0, "train"},
        {"/data/a.wav", 0, 100, 0, "val"},
        {"/data/a.wav", 0, 0, 100, "test"},
        // Both comparisons are strict: a bucket equal to the bound goes to the next label.
        {"/data/a.wav", 32, 1, 67, "val"},     // 32.91 < 33
        {"/data/d.wav", 0, 71, 29, "test"},    // 71.67 >= 71
        {"/data/d.wav", 0, 72, 28, "val"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(assign_split(c.path, c.train, c.val, c.test), c.label) << c.path << " "
                                                                          << c.train;
}

TEST(AssignSplit, BucketEqualToTrainPercentageIsVal) {
    // About one path in 10000 lands on a given bucket, so 200000 tries should give around 20 hits;
    // the first one is enough.
    for (int i = 0; i < 200000; ++i) {
        std::string path = "/b/" + std::to_string(i) + ".wav";
        if (md5_mod(path, 10000) != 7000) continue;  // bucket 70.00
        EXPECT_EQ(assign_split(path, 70, 15, 15), "val") << path;
        // Raising the bound by one hundredth, the bucket's step, moves the same path to train.
        EXPECT_EQ(assign_split(path, 70.01, 14.99, 15.0), "train") << path;
        return;
    }
    // Without this the test would pass without having compared anything.
    FAIL() << "no path with bucket 70.00 found";
}

TEST(AssignSplit, PercentagesMustSumTo100) {
    struct Case { double train, val, test; bool ints; const char* message; };
    const Case cases[] = {
        {50, 25, 24, true, "train/val/test percentages must sum to 100, got 99"},
        {70, 15, 16, true, "train/val/test percentages must sum to 100, got 101"},
        {0, 0, 0, true, "train/val/test percentages must sum to 100, got 0"},
        {50, 25, 24.5, false, "train/val/test percentages must sum to 100, got 99.5"},
        {50, 25, 24, false, "train/val/test percentages must sum to 100, got 99.0"},
    };
    for (const auto& c : cases) {
        try {
            // The argument type shows in the message: whole numbers give "got 99", doubles "got
            // 99.0". The casts select the first form.
            if (c.ints)
                assign_split("/a.wav", int(c.train), int(c.val), int(c.test));
            else
                assign_split("/a.wav", c.train, c.val, c.test);
            // Reached when nothing was thrown; it records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_NO_THROW(assign_split("/a.wav", 33.3, 33.3, 33.4));
}

}  // namespace
}  // namespace corvane
