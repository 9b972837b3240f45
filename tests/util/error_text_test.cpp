// Failures of the machine told apart from failures of the file: a run stops on the first kind and
// journals only the second.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/error_text.h"

namespace corvane {
namespace {

// Wraps the error without throwing it. The generic category makes `code` an errno value, and
// what() becomes `what`, a colon and the system's text for that code.
std::exception_ptr system_error(int code, const char* what) {
    return std::make_exception_ptr(std::system_error(code, std::generic_category(), what));
}

TEST(MachineFailure, ToldApartFromTheFilesOwn) {
    // The error is held as an exception_ptr so that one table can mix exception types, even a
    // thrown int.
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool machine;
    };
    // ENOENT stands on both sides with the same exception type: "could not run /usr/bin/ffmpeg"
    // counts as the machine's failure, "/in/a.wav" as the file's. The code alone therefore can't
    // settle a case; the message has to count too.
    const Case cases[] = {
        {"full disk", system_error(ENOSPC, "/run/corpus/a_seg0000.wav"), true},
        {"quota", system_error(EDQUOT, "/run/journal/00000001"), true},
        {"read-only destination", system_error(EROFS, "/run/corpus"), true},
        {"full disk, told by filesystem",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "cannot create", std::error_code(ENOSPC, std::generic_category()))),
         true},
        {"ffmpeg on a full disk",
         std::make_exception_ptr(std::runtime_error("Error writing trailer: No space left on device")), true},
        {"program that cannot start", system_error(ENOENT, "could not run /usr/bin/ffmpeg"), true},
        {"worker's scratch folder (TMPDIR)",
         std::make_exception_ptr(std::runtime_error(
             "could not make a temporary folder in /gone: No such file or directory")),
         true},
        {"no ffmpeg", std::make_exception_ptr(std::runtime_error("ffmpeg not found: install the ffmpeg package")), true},
        {"declared", std::make_exception_ptr(MachineFailure("could not start the analysis worker")), true},
        // The file's own faults.
        {"input gone", system_error(ENOENT, "/in/a.wav"), false},
        {"input unreadable", system_error(EACCES, "/in/a.wav"), false},
        {"not audio", std::make_exception_ptr(std::runtime_error("Invalid data found when processing input")), false},
        {"too large for the file size limit", system_error(EFBIG, "/run/corpus/a_seg0000.wav"), false},
        {"not an exception", std::make_exception_ptr(42), false},
    };
    // Only the presence of a value is compared here; the name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(machine_failure(c.error).has_value(), c.machine) << c.name;
    // The value carries the full what() text, path first. value_or turns a missing value into an
    // empty string, so the check fails with a readable mismatch.
    EXPECT_EQ(machine_failure(system_error(ENOSPC, "x")).value_or(""), "x: No space left on device");
}

}  // namespace
}  // namespace corvane
