#pragma once
// The label files of a run folder's labels/ read back as annotated recordings, so that a person
// corrects them where the run wrote them and trains from them: each track's audio is the run's
// own source file (its absolute path in run.files), not a file beside the track.
//
// Every file of the run has its labels in up to three places: labels/audacity/{name}.txt,
// labels/raven/{name}.selections.txt and its rows of labels/raven_run.selections.txt (by their
// Begin Path), and Label Studio exports saved into labels/label_studio/. The one a person changed
// is the one taken; when none was changed they all hold the run's labels and the Audacity track is
// taken; when two were changed differently the build is refused (the same corrections in several,
// as the report's downloads give them, are taken once).

#include <optional>
#include <string>
#include <vector>

#include "core/label_track.h"

namespace corvane {

// The run folder `path` is, or whose labels/ holds `path` (labels/, one of its folders or one of
// its files); nothing for any other path. Throws std::runtime_error for a run folder without
// labels/.
std::optional<std::string> labels_run_folder(const std::string& path);

struct RunTrack {
    std::string audio;          // the source's absolute path
    std::string shown;          // the label file its spans come from, for messages
    double duration_sec = 0.0;  // of the decoded audio, in whole milliseconds
    std::vector<LabelSpan> spans;
};

// The tracks of the files of `run_dir` found at or under `path` (as labels_run_folder took it),
// in run order. A file without one is named in `untracked` (its source as the run was given it).
// Throws std::runtime_error, naming the label file and saying what to do, for a label file that
// names no file of the run, two label files of one file changed differently, or a track whose
// audio is gone;
// and as read_label_files and the readers of the formats do.
std::vector<RunTrack> read_run_tracks(const std::string& run_dir, const std::string& path,
                                      std::vector<std::string>& untracked);

}  // namespace corvane
