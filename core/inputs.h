#pragma once
// Input discovery and split assignment: the sorted list of distinct audio files a run processes,
// and the train/val/test label of a whole source file from its path alone.

#include <array>
#include <string>
#include <vector>

#include "util/file_names.h"

namespace corvane {

// Accepted input extensions, lower case with their dot.
inline constexpr std::array<const char*, 8> AUDIO_EXTENSIONS = {
    ".wav", ".mp3", ".flac", ".ogg", ".aiff", ".aif", ".m4a", ".wma",
};

bool has_audio_extension(const std::string& name);

// True for a folder that an earlier run made: named "{prefix}_{YYYYmmdd_HHMMSS}" or
// "{prefix}_{YYYYmmdd_HHMMSS}_{n}" with the run prefix of one of MODE_WORDS (core/run_words.h), and holding manifest.csv; or
// a folder holding run.settings (a run folder named with --run-dir).
bool is_run_folder(const std::string& dir);

// How find_audio_files treats links and extensions; the defaults are the plain rules.
struct InputSearch {
    // Enter links to folders met inside a walk (a folder given directly is walked either way).
    bool follow_links = false;
    // Take a file named directly whatever its extension; it fails in its turn if it does not decode.
    bool any_extension = false;
};

// Every audio file that `paths` name, directly or by walking folders at every depth, each once,
// sorted by bytes. Files must have one of AUDIO_EXTENSIONS (unless `search.any_extension`, for
// files named directly). Found paths begin with the text given; missing paths are passed over
// silently. Links to folders met inside a walk are not entered, unless `search.follow_links`:
// then a folder (by device and inode) is walked once per walk, so link loops end and each file
// is listed under one spelling. Run folders met inside a walk are not entered, so an output
// folder inside an input folder does not feed earlier runs' excerpts back in; they are added to
// `skipped_run_folders` when given. Folders that cannot be listed and audio files that cannot be
// read are left out, each with the line "Skipped unreadable folder: {dir}" or "Skipped
// unreadable file: {file}" in `unreadable` (sorted; paths in escape_path_text's form).
std::vector<std::string> find_audio_files(const std::vector<std::string>& paths,
                                          const InputSearch& search = {},
                                          std::vector<std::string>* skipped_run_folders = nullptr,
                                          std::vector<std::string>* unreadable = nullptr);

// "Skipped earlier run folder: {dir}", the log line for a run folder left out of a walk; {dir}
// in escape_path_text's form.
std::string skipped_run_folder_line(const std::string& dir);



// "train", "val" or "test" from the MD5 of the absolute path text. Throws std::invalid_argument
// "train/val/test percentages must sum to 100, got {total}" when the sum is off.
std::string assign_split(const std::string& path, int train_pct, int val_pct, int test_pct);
std::string assign_split(const std::string& path, double train_pct, double val_pct,
                         double test_pct);

}  // namespace corvane
