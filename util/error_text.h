#pragma once
// A caught failure as text: its message, and its type for the details on standard error. And
// whose fault it is: the file's, or the machine's, decided where the failure arises (from the
// failing call or its error code), never from the message, which a locale or a new version of a
// program can change.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace corvane {

std::string error_text(std::exception_ptr error);
std::string error_type(std::exception_ptr error);

// The file's failure is recorded as its outcome; on the machine's a run stops, and the file runs
// again when the run is started again. The numbers travel in the worker's Failure message.
enum class FailureKind : std::uint8_t { file = 0, machine = 1 };

// A failure of the machine rather than of the file in hand: a program or worker that cannot
// start, a temporary folder that cannot be made, the run's own folders that cannot take a file.
// `code` is the system's error code (errno) when there is one, else 0; the text is the whole
// message.
class MachineFailure : public std::system_error {
public:
    explicit MachineFailure(std::string text, int code = 0)
        : std::system_error(std::error_code(code, std::generic_category()), text), text_(std::move(text)) {}
    // "{what}: {the system's text for code}", as a std::system_error of that code reads.
    static MachineFailure of_errno(int code, const std::string& what) {
        return MachineFailure(what + ": " + std::generic_category().message(code), code);
    }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A full disk, an exhausted quota, a read-only file system: the machine's, whatever the call.
bool machine_errno(int code);
// What a write into the run's own folders fails with when those folders cannot take files: the
// above, and no permission, or the folder removed or replaced by a file under the run.
bool destination_errno(int code);

// Runs `write`, a write into the run's own folders, and throws a system error it fails with as a
// MachineFailure (same text, same code) when destination_errno says so.
template <typename Write>
decltype(auto) into_own_folder(Write&& write);

// The failure's text when it is the machine's: a MachineFailure, or a system error whose code
// machine_errno accepts. Nothing for anything else, which is the file's own.
std::optional<std::string> machine_failure(std::exception_ptr error);
FailureKind failure_kind(std::exception_ptr error);
// The system's error code of a system error (std::system_error, filesystem errors), else 0.
int failure_code(std::exception_ptr error);

namespace error_detail {
[[noreturn]] void rethrow_for_own_folder(const std::system_error& e);
}

template <typename Write>
decltype(auto) into_own_folder(Write&& write) {
    try {
        return std::forward<Write>(write)();
    } catch (const MachineFailure&) {
        throw;
    } catch (const std::system_error& e) {
        error_detail::rethrow_for_own_folder(e);
    }
}

}  // namespace corvane
