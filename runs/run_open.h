#pragma once
// Opening a run, the one way both front ends do it: the request's values checked against the
// option table, then its folder (a new timestamped one under --output, or its own run folder with
// its lock, settings, input list and journal), then the mode's set-up of that run folder (region
// mode: the models it keeps, of the classifier the request asks for). A settings struct names its
// set-up: `static void set_up_run_folder(const RunFolderPlan&, Settings&)`.

#include <string>
#include <vector>

#include "runs/option_binding.h"
#include "runs/run_folder.h"

namespace corvane {

// Where the mode's set-up of a run folder runs: while the run is opened, or later on the run's own
// thread (the window, whose thread must not train models), before its first file.
enum class SetUpRunFolder { while_opening, on_run_thread };

template <class Settings>
struct OpenedRun {
    RunTargetOpened state = RunTargetOpened::failed;
    RunTarget target;
    Settings settings;  // as the run takes them (region mode: the run folder's models)
    bool set_up_pending = false;

    // The set-up left for the run's thread, if any; throws what it throws, whose message is for
    // the run's log.
    void finish_set_up() {
        if (!set_up_pending) return;
        set_up_pending = false;
        Settings::set_up_run_folder(*target.plan, settings);
    }
};

// What run.settings holds for the request.
template <class Settings>
RunSettingsText run_settings_text(const RunRequest<Settings>& request) {
    return settings_text(Settings::mode, option_values(request));
}

// A value out of its option's range is refused here as the CLI refuses it ("--duration must be a
// number from ..."), reported through `log.error`, and nothing is created. `files` may be spelled
// otherwise than when a resumed run began: the run keeps its own.
template <class Settings>
OpenedRun<Settings> open_run(const RunFolderLog& log, const RunRequest<Settings>& request,
                             const std::vector<std::string>& files,
                             SetUpRunFolder set_up = SetUpRunFolder::while_opening) {
    OpenedRun<Settings> run;
    run.settings = request;
    const RunOptionValues values = option_values(request);
    if (auto problem = option_values_problem(Settings::mode, values)) {
        log.error(*problem);
        return run;
    }
    // --prepare-only is the set-up and nothing else, so it never waits for a run's thread.
    const bool now = set_up == SetUpRunFolder::while_opening || request.prepare_only;
    run.state = open_run_target(
        log, request, request, files, settings_text(Settings::mode, values), std::string(Settings::mode.run_prefix),
        run.target, [&](const RunFolderPlan& plan) {
            if (now)
                Settings::set_up_run_folder(plan, run.settings);
            else
                run.set_up_pending = true;
        });
    return run;
}

}  // namespace corvane
