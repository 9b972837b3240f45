/*
 * Sorts caught exceptions by rethrowing the pointer and letting the catch clauses pick the type,
 * so the pointer must hold an exception. An error code counts only when system_code accepts its
 * category; after that rethrow_for_own_folder applies the wider list of errno values and
 * machine_failure the narrower one.
 */
#include "util/error_text.h"

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <system_error>
#include <exception>
#include <typeinfo>

namespace corvane {

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string error_type(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string text = status == 0 && name ? name : typeid(e).name();
        // The demangled name is allocated with malloc; it is null on failure, which free accepts.
        std::free(name);
        return text;
    } catch (...) {
        return "non-standard exception";
    }
}

namespace {

// Numbers of other categories mean other things: std::io_errc::stream is 1, which would otherwise
// pass for EPERM.
bool system_code(const std::error_code& code) {
    return code.category() == std::generic_category() || code.category() == std::system_category();
}

}  // namespace

bool machine_errno(int code) { return code == ENOSPC || code == EDQUOT || code == EROFS; }

bool destination_errno(int code) {
    return machine_errno(code) || code == EACCES || code == EPERM || code == ENOENT || code == ENOTDIR;
}

namespace error_detail {

void rethrow_for_own_folder(const std::system_error& e) {
    if (system_code(e.code()) && destination_errno(e.code().value()))
        throw MachineFailure(e.what(), e.code().value());
    // Rethrows the exception being handled with its own type, so this function must be called from
    // inside a catch block.
    throw;
}

}  // namespace error_detail

std::optional<std::string> machine_failure(std::exception_ptr error) {
    try {
        // Stands before its base std::system_error: a MachineFailure counts whatever its code,
        // even 0 or EACCES, which machine_errno refuses.
        std::rethrow_exception(error);
    } catch (const MachineFailure& e) {
        return std::string(e.what());
    } catch (const std::system_error& e) {
        if (system_code(e.code()) && machine_errno(e.code().value())) return std::string(e.what());
    } catch (...) {
    }
    return std::nullopt;
}

FailureKind failure_kind(std::exception_ptr error) {
    return machine_failure(error) ? FailureKind::machine : FailureKind::file;
}

int failure_code(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        if (system_code(e.code())) return e.code().value();
    } catch (...) {
    }
    return 0;
}

}  // namespace corvane
