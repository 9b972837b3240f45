/*
 * Runs a callback on the calling thread and on extra threads, and joins those before returning or
 * rethrowing; the block version only computes ranges and goes through the same path.
 */
#include "models/parallel.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::ml {

int worker_count() { return TRAINING_WORKERS; }

void parallel_workers(const std::function<void(int)>& fn) {
    const int workers = worker_count();
    std::exception_ptr first;
    std::mutex guard;
    auto run = [&](int w) {
        try {
            // An exception that left a thread's function would end the process, so it is held
            // until the joins.
            fn(w);
        } catch (...) {
            std::lock_guard<std::mutex> lock(guard);
            if (!first) first = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(run, w);
    run(0);  // the calling thread is the first worker
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

void parallel_blocks(Eigen::Index n, const std::function<void(int, Eigen::Index, Eigen::Index)>& fn) {
    const int workers = worker_count();
    parallel_workers([&](int w) {
        // With n = 5 and two workers the blocks are [0, 2) and [2, 5).
        const Eigen::Index begin = n * w / workers, end = n * (w + 1) / workers;
        if (end > begin) fn(w, begin, end);
    });
}

}  // namespace corvane::ml
