#pragma once
// libc's messages in another language for a scope: LANGUAGE chooses the translation, and a
// locale other than "C" (C.UTF-8, always there) makes libc use it.

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace corvane::testing {

class MessagesIn {
public:
    explicit MessagesIn(const char* language) {
        if (const char* old = std::getenv("LANGUAGE")) old_ = old;
        ::setenv("LANGUAGE", language, 1);
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    ~MessagesIn() {
        if (old_)
            ::setenv("LANGUAGE", old_->c_str(), 1);
        else
            ::unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, "C");
    }
    MessagesIn(const MessagesIn&) = delete;
    MessagesIn& operator=(const MessagesIn&) = delete;

    // Whether libc has the translation here (its messages differ from the English ones).
    static bool translated() { return std::string(std::strerror(ENOSPC)) != "No space left on device"; }

private:
    std::optional<std::string> old_;
};

}  // namespace corvane::testing
