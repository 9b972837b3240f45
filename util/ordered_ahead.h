#pragma once
// Work started ahead, taken in input order: item i's result is asked for when its turn comes,
// while the next items are already under way elsewhere (analysis workers). However the work
// finishes, the caller sees the results in the order of the items, so its output does not
// depend on how many run at once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <utility>

namespace corvane {

// The future's result, or its failure rethrown. While it waits, `stop` is asked every tenth of a
// second on the caller's thread; once it says true, `on_stop` is called (it should make the work
// end soon) and the wait goes on until the work ends, normally with a failure saying so.
// `tick`, when given, is called as often, before `stop` (a progress bar).
template <typename T>
T wait_stoppable(std::future<T>& future, const std::function<bool()>& stop,
                 const std::function<void()>& on_stop, const std::function<void()>& tick = {}) {
    bool stop_sent = false;
    while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
        if (tick) tick();
        if (!stop_sent && stop && stop()) {
            stop_sent = true;
            if (on_stop) on_stop();
        }
    }
    return future.get();
}

template <typename T>
class OrderedAhead {
public:
    using Start = std::function<std::future<T>(std::size_t index)>;

    // `depth` items at most are under way at once (at least 1), the one being taken included.
    OrderedAhead(std::size_t count, std::size_t depth, Start start)
        : count_(count), depth_(depth > 0 ? depth : 1), start_(std::move(start)) {}

    // Item `index`'s result, or its failure rethrown, waited for as wait_stoppable does (with its
    // `tick`). Items
    // before it that were never taken are dropped.
    T take(std::size_t index, const std::function<bool()>& stop = {},
           const std::function<void()>& on_stop = {}, const std::function<void()>& tick = {}) {
        pending_.erase(pending_.begin(), pending_.lower_bound(index));
        for (std::size_t i = std::max(next_, index); i < count_ && i < index + depth_; ++i) {
            pending_.emplace(i, start_(i));
            next_ = i + 1;
        }
        auto it = pending_.find(index);
        if (it == pending_.end()) it = pending_.emplace(index, start_(index)).first;
        std::future<T> future = std::move(it->second);
        pending_.erase(it);
        return wait_stoppable(future, stop, on_stop, tick);
    }

private:
    std::size_t count_;
    std::size_t depth_;
    Start start_;
    std::size_t next_ = 0;  // the first item not started yet
    std::map<std::size_t, std::future<T>> pending_;
};

}  // namespace corvane
