#pragma once
// Whole-file I/O: reading a file, writing one so that a crash never leaves half of it, and a
// file's MD5. Every failure is a std::system_error with the path and the system's error code.

#include <optional>
#include <string>

namespace corvane {

// The file's bytes. Throws std::system_error(errno, path) when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// The same, but std::nullopt when the file cannot be opened (most often: it is not there); a
// read that fails once the file is open still throws.
std::optional<std::string> read_file_if_present(const std::string& path);

// Writes `contents` to `path` whole: into a temporary file in the same folder, then renamed over
// the target, so a crash or a full disk never leaves a half-written file over a good one.
// Throws std::system_error with the system's message. `sync` false skips the fsync, for caches
// that may be lost in a crash.
void write_file_atomically(const std::string& path, const std::string& contents, bool sync = true);

// The same, but only when nothing is at `path` yet: of several processes writing the same path
// at once exactly one succeeds (the temporary file is linked to the name, which fails when the
// name exists). Returns false, writing nothing, when the name was taken.
bool write_file_exclusively(const std::string& path, const std::string& contents);

// Why `folder` cannot take a new file, judged by writing one: a probe of 64 KiB (more than a
// child program writes at once), synced, then removed. The error code when destination_errno
// accepts it (full, over quota, read-only, no permission, gone), else 0. For a child program or a
// library that failed while writing into the folder and told why only in words.
int destination_fault(const std::string& folder);

// The MD5 of the file's bytes, 32 lower-case hexadecimal digits; read in pieces, so a large
// file is never held whole.
std::string file_md5(const std::string& path);

}  // namespace corvane
