#pragma once
// File names as text: base name, stem and extension, joining, absolute path text, and the check
// that a path names a regular file.

#include <string>

namespace corvane {

// The base name's extension: from its last dot on, when some character before that dot is not a
// dot; otherwise empty ("a.b.wav" -> ".wav", ".wav" -> "", "..wav" -> "").
std::string file_extension(const std::string& name);
// The base name without that extension ("/x/a.b.wav" -> "a.b", "/x/.wav" -> ".wav").
std::string file_stem(const std::string& path);
// The text after the last '/' (the whole text when there is none).
std::string base_name(const std::string& path);
// `dir` and `name` with one '/' between them ("out" + "a" -> "out/a", "out/" + "a" -> "out/a").
std::string path_join(const std::string& dir, const std::string& name);

// Reading a named pipe or a device would wait for a writer or never end: only regular files are
// read. Throws "{path}: not a regular file (a named pipe)" (or "a device", "a socket", "a
// folder") for anything else, links followed, and the system's text when `path` is missing.
void require_regular_file(const std::string& path);
// The same text for a file whose fstat gave `mode`, when that is not a regular file.
std::string not_regular_file_text(const std::string& path, unsigned mode);

// `path` made absolute against the current folder and normalised lexically (repeated
// separators, "." and ".." folded, no trailing separator); symbolic links are not resolved.
std::string absolute_path_text(const std::string& path);

}  // namespace corvane
