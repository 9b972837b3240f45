#pragma once
// The runs in progress in this process, so that the program can end without destroying a thread
// that still runs: on quit every run is asked to stop after its current file and waited for.

#include <atomic>
#include <memory>

class QThread;

namespace corvane {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Registers a run's thread (before it starts) and the flag its worker asks between files.
// Window thread only.
void track_run(QThread* thread, StopFlag stop);

// Sets every running run's stop flag, then waits for each run's thread to finish. Window thread
// only; meant for when the event loop has ended (the worker's queued `finished` cannot reach the
// thread's quit then, so the thread is told to quit here directly).
void stop_runs_and_wait();

// Threads of runs that have not finished yet.
int running_runs();

}  // namespace corvane
