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
        std::free(name);
        return text;
    } catch (...) {
        return "non-standard exception";
    }
}

namespace {

bool machine_errno(int code) { return code == ENOSPC || code == EDQUOT || code == EROFS; }

// What children (ffmpeg, the analysis worker) and our own calls say about the machine, as the
// error texts carry it across the process boundary.
constexpr const char* MACHINE_TEXTS[] = {
    "No space left on device",
    "Disk quota exceeded",
    "Read-only file system",
    "could not make a temporary folder",  // the analysis worker's scratch folder (TMPDIR)
    "temp_directory_path",                // std::filesystem found no temporary folder
    "could not run ",                     // a program that cannot be started
    "ffmpeg not found",
};

}  // namespace

std::optional<std::string> machine_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MachineFailure& e) {
        return std::string(e.what());
    } catch (const std::system_error& e) {
        const std::error_code& code = e.code();
        if ((code.category() == std::generic_category() || code.category() == std::system_category()) &&
            machine_errno(code.value()))
            return std::string(e.what());
        const std::string text = e.what();
        for (const char* known : MACHINE_TEXTS)
            if (text.find(known) != std::string::npos) return text;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        for (const char* known : MACHINE_TEXTS)
            if (text.find(known) != std::string::npos) return text;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace corvane
