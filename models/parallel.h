#pragma once
// The two workers that training spreads over (the target machine has two cores).

#include <functional>

#include <Eigen/Core>

namespace corvane::ml {

inline constexpr int TRAINING_WORKERS = 2;

int worker_count();

// Calls fn(worker, begin, end) on contiguous blocks that cover [0, n), one block per worker,
// each on its own thread; the first exception thrown is rethrown here after all have ended.
void parallel_blocks(Eigen::Index n, const std::function<void(int, Eigen::Index, Eigen::Index)>& fn);

// Calls fn(worker) once on each worker's thread; same error rule.
void parallel_workers(const std::function<void(int)>& fn);

}  // namespace corvane::ml
