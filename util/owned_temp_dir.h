#pragma once
// Private folders under $TMPDIR that tell whose they are. A killed process cannot remove its
// folder, so each one is named "{prefix}-{pid}-XXXXXX" and locked while its owner lives; a later
// process removes those whose owner is gone and nobody holds the lock.

#include <string>
#include <vector>

namespace corvane {

// The temporary folder ($TMPDIR, else /tmp). Throws MachineFailure, with the text of
// std::filesystem's error, when $TMPDIR names no folder.
std::string temporary_folder();

class OwnedTempDir {
public:
    // A new folder (mode 0700) in `parent` (default: the temporary folder). Throws MachineFailure
    // "could not make a temporary folder in {parent}: {reason}", or temporary_folder()'s.
    explicit OwnedTempDir(const std::string& prefix, const std::string& parent = {});
    // Removes the folder with everything in it.
    ~OwnedTempDir();
    OwnedTempDir(const OwnedTempDir&) = delete;
    OwnedTempDir& operator=(const OwnedTempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int lock_fd_ = -1;
};

// Removes the folders of `prefixes` in `parent` (default: the temporary folder) that belong to
// this user, whose owner process is gone and whose lock nobody holds. A folder whose pid is
// alive is kept even when that pid is now another program's. Returns how many were removed.
int remove_abandoned_temp_dirs(const std::vector<std::string>& prefixes, const std::string& parent = {});

}  // namespace corvane
