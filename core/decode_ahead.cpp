/*
 * take() hands over the clip decoded in the background, or decodes it itself, then starts on the
 * next file, while abandon() stops a decode that will not be taken.
 */
#include "core/decode_ahead.h"

#include <utility>

#include "core/process.h"

namespace corvane {

DecodeAhead::DecodeAhead(std::vector<std::string> paths, Decoder decode)
    : paths_(std::move(paths)), decode_(std::move(decode)) {}

DecodeAhead::~DecodeAhead() { abandon(); }

void DecodeAhead::abandon() {
    if (!ahead_.valid()) return;
    // Lowered again only after the wait: the running decode could otherwise miss it, and the next
    // one shares the same flag.
    cancel_ = true;
    ahead_.wait();
    ahead_ = {};
    cancel_ = false;
}

AudioClip DecodeAhead::take(std::size_t index) {
    std::future<AudioClip> current;
    if (ahead_.valid() && ahead_index_ == index)
        current = std::move(ahead_);
    else
        abandon();
    // Waited for before the next decode starts, so that no more than two files are held.
    std::exception_ptr error;
    AudioClip clip;
    try {
        clip = current.valid() ? current.get() : decode_(paths_.at(index));
    } catch (...) {
        // Held back so that the next decode starts even when this file failed.
        error = std::current_exception();
    }
    if (index + 1 < paths_.size()) {
        ahead_index_ = index + 1;
        ahead_ = std::async(std::launch::async, [this, path = paths_[index + 1]] {
            set_thread_cancel_flag(&cancel_);
            return decode_(path);
        });
    }
    if (error) std::rethrow_exception(error);
    return clip;
}

}  // namespace corvane
