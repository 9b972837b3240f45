#include "gui/run_registry.h"

#include <QPointer>
#include <QThread>
#include <vector>

namespace corvane {
namespace {

struct TrackedRun {
    QPointer<QThread> thread;  // becomes null when the thread deletes itself after its run
    StopFlag stop;
};

std::vector<TrackedRun>& tracked_runs() {
    static std::vector<TrackedRun> runs;
    return runs;
}

void forget_finished_runs() {
    auto& runs = tracked_runs();
    std::erase_if(runs, [](const TrackedRun& r) { return !r.thread || r.thread->isFinished(); });
}

}  // namespace

void track_run(QThread* thread, StopFlag stop) {
    forget_finished_runs();
    tracked_runs().push_back({thread, std::move(stop)});
}

void stop_runs_and_wait() {
    forget_finished_runs();
    for (auto& run : tracked_runs()) run.stop->store(true);
    for (auto& run : tracked_runs()) {
        if (!run.thread) continue;
        // The quit is repeated because one that comes while the worker's run() is still going
        // may reach the thread before its event loop has begun.
        do {
            run.thread->quit();
        } while (!run.thread->wait(50));
    }
    forget_finished_runs();
}

int running_runs() {
    forget_finished_runs();
    return static_cast<int>(tracked_runs().size());
}

}  // namespace corvane
