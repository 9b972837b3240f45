#pragma once
// One lazily built object for the whole process, safe to ask for from several threads.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane {

// Builds its object on the first get() and hands out the same one from then on. Two threads
// asking at once get the same object, built once. When building throws, nothing is kept, the
// error goes to the caller, and the next get() tries again.
template <typename T>
class SharedInstance {
public:
    explicit SharedInstance(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

    T& get() {
        std::lock_guard lock(mutex_);
        if (!object_) object_ = make_();
        return *object_;
    }

    bool built() const {
        std::lock_guard lock(mutex_);
        return object_ != nullptr;
    }

private:
    std::function<std::unique_ptr<T>()> make_;
    mutable std::mutex mutex_;
    std::unique_ptr<T> object_;
};

}  // namespace corvane
