#pragma once
// Who holds a run folder: a run or merge holds "{folder}/.lock" with an fcntl lock (the holder's
// pid written inside) for as long as it works there. Only the probe lives here.

#include <optional>
#include <string>

namespace corvane {

// The pid of the live process that holds `folder`'s lock, or nothing when no one holds it (or
// the folder has no lock file).
std::optional<long> run_lock_holder(const std::string& folder);

}  // namespace corvane
