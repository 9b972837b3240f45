#pragma once
// A caught failure as text: its message, and its type for the details on standard error.

#include <exception>
#include <string>

namespace corvane {

std::string error_text(std::exception_ptr error);
std::string error_type(std::exception_ptr error);

}  // namespace corvane
