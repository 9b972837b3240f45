/*
 * Each decode is a job that pairs a future with a cancel flag, which its thread registers before
 * decoding. take() drops the jobs it has no use for, starts whichever of the two wanted ones are
 * missing, then blocks on the first. The threads read this object's decoder, so the destructor
 * waits for them.
 */
#include "audio/decode_ahead.h"

#include <algorithm>
#include <utility>

#include "util/process.h"

namespace corvane {

DecodeAhead::DecodeAhead(std::vector<std::string> paths, Decoder decode)
    : paths_(std::move(paths)), decode_(std::move(decode)) {}

DecodeAhead::~DecodeAhead() {
    // All flags go up before the first wait, so the threads wind down side by side.
    for (auto& job : jobs_) job.cancel->store(true);
    for (auto& job : jobs_) abandon(job);
}

void DecodeAhead::abandon(Job& job) {
    job.cancel->store(true);
    if (job.clip.valid()) job.clip.wait();
}

void DecodeAhead::start(std::size_t index) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({index, cancel, std::async(std::launch::async, [this, cancel, path = paths_.at(index)] {
                         set_thread_cancel_flag(cancel.get());
                         return decode_(path);
                     })});
}

SpooledAudio DecodeAhead::take(std::size_t index) {
    // Only this file and the next may be in the making; anything else was made for nothing.
    auto wanted = [&](const Job& job) { return job.index == index || job.index == index + 1; };
    for (auto& job : jobs_)
        if (!wanted(job)) abandon(job);
    std::erase_if(jobs_, [&](const Job& job) { return !wanted(job); });

    if (std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.index == index; }))
        start(index);
    if (index + 1 < paths_.size() &&
        std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.index == index + 1; }))
        start(index + 1);
    // With only job 4 held, take(3) appends job 3 behind it; sorting brings the requested one to
    // the front.
    std::sort(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.index < b.index; });

    std::future<SpooledAudio> clip = std::move(jobs_.front().clip);
    // Erased before get(), which may throw, so a failed decode leaves no spent job behind.
    jobs_.erase(jobs_.begin());
    return clip.get();
}

}  // namespace corvane
