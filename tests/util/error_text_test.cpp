// Failures of the machine told apart from failures of the file: a run stops on the first kind and
// journals only the second. The kind is decided where the failure arises, so it is the same
// whatever language libc's messages are in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/language.h"
#include "support/temp_dir.h"
#include "util/error_text.h"
#include "util/file_io.h"
#include "util/owned_temp_dir.h"
#include "util/process.h"

namespace corvane {
namespace {

// Wraps the error without throwing it. The generic category makes `code` an errno value, and
// what() becomes `what`, a colon and the system's text for that code.
std::exception_ptr system_error(int code, const char* what) {
    return std::make_exception_ptr(std::system_error(code, std::generic_category(), what));
}

// The failure `fail` throws.
std::exception_ptr caught(const std::function<void()>& fail) {
    try {
        fail();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// $TMPDIR set for a scope.
class TmpdirSetTo {
public:
    explicit TmpdirSetTo(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirSetTo() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// The failures, made as they arise where that can be done here, in the current language.
void expect_kinds() {
    TempDir dir;
    const std::string gone = dir.path() + "/gone";
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool machine;
    };
    const Case cases[] = {
        {"full disk", system_error(ENOSPC, "/run/corpus/a_seg0000.wav"), true},
        {"quota", system_error(EDQUOT, "/run/journal/00000001"), true},
        {"read-only destination", system_error(EROFS, "/run/corpus"), true},
        {"full disk, told by filesystem",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "cannot create", std::error_code(ENOSPC, std::generic_category()))),
         true},
        {"program that cannot start", caught([] { run_process({"/nonexistent/ffmpeg"}); }), true},
        {"scratch folder that cannot be made", caught([&] { OwnedTempDir("corvane-test", gone); }), true},
        {"$TMPDIR that names no folder", caught([&] {
             TmpdirSetTo tmpdir(gone);
             OwnedTempDir("corvane-test");
         }),
         true},
        {"our own folder gone", caught([&] { into_own_folder([&] { write_file_atomically(gone + "/x", ""); }); }),
         true},
        {"our own folder replaced by a file", caught([&] {
             write_file_atomically(gone, "a file");
             into_own_folder([&] { std::filesystem::create_directories(gone + "/corpus"); });
         }),
         true},
        {"declared", std::make_exception_ptr(MachineFailure("could not start the analysis worker")), true},
        // The file's own faults.
        {"input gone", caught([&] { read_whole_file(dir.path() + "/a.wav"); }), false},
        {"input unreadable", system_error(EACCES, "/in/a.wav"), false},
        {"not audio", std::make_exception_ptr(std::runtime_error("Invalid data found when processing input")), false},
        {"words alone decide nothing",
         std::make_exception_ptr(std::runtime_error("Error writing trailer: No space left on device")), false},
        {"too large for the file size limit, in our own folder",
         caught([] { into_own_folder([] { throw std::system_error(EFBIG, std::generic_category(), "/run/corpus/a.wav"); }); }),
         false},
        {"not an exception", std::make_exception_ptr(42), false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.error) << c.name << ": nothing failed";
        EXPECT_EQ(machine_failure(c.error).has_value(), c.machine) << c.name << ": " << error_text(c.error);
        EXPECT_EQ(failure_kind(c.error), c.machine ? FailureKind::machine : FailureKind::file) << c.name;
    }
    EXPECT_EQ(machine_failure(system_error(ENOSPC, "x")).value_or(""), "x: " + std::string(std::strerror(ENOSPC)));
    // A machine's failure keeps its text, and its code when it has one.
    const auto spawn = caught([] { run_process({"/nonexistent/ffmpeg"}); });
    EXPECT_EQ(failure_code(spawn), ENOENT);
    EXPECT_EQ(error_text(spawn), "could not run /nonexistent/ffmpeg: " + std::string(std::strerror(ENOENT)));
}

TEST(MachineFailure, ToldApartFromTheFilesOwn) { expect_kinds(); }

TEST(MachineFailure, ToldApartInAnotherLanguage) {
    testing::MessagesIn german("de");
    if (!testing::MessagesIn::translated()) GTEST_SKIP() << "libc has no German messages here";
    EXPECT_EQ(std::string(std::strerror(ENOENT)), "Datei oder Verzeichnis nicht gefunden");
    expect_kinds();
}

// A folder that cannot take a file, judged by writing one (for children that tell why in words).
TEST(MachineFailure, DestinationFaultOfAFolder) {
    TempDir dir;
    EXPECT_EQ(destination_fault(dir.path()), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 0)
        << "the probe was left behind";
    EXPECT_EQ(destination_fault(dir.path() + "/gone"), ENOENT);
    write_file_atomically(dir.path() + "/file", "x");
    EXPECT_EQ(destination_fault(dir.path() + "/file"), ENOTDIR);
}

}  // namespace
}  // namespace corvane
