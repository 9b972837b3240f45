#pragma once
// A caught failure as text: its message, and its type for the details on standard error.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane {

std::string error_text(std::exception_ptr error);
std::string error_type(std::exception_ptr error);

// A failure of the machine rather than of the file in hand (a program or worker that cannot
// start, say): a run stops on it instead of recording it as the file's outcome.
class MachineFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure's text when it is one of the machine: a MachineFailure; a system error of a full
// disk, an exhausted quota or a read-only file system; or the same told by a child program (its
// text); a missing or unwritable temporary folder; a program that could not be started.
// Nothing for anything else, which is the file's own.
std::optional<std::string> machine_failure(std::exception_ptr error);

}  // namespace corvane
