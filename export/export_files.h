#pragma once
// The files an export writes: a buffered output file that can also take another file's bytes
// without passing them through user space, a gzip stream over one, ustar archives with fixed
// owners and times, and the staging folder that an export's files are written into and that then
// replaces the previous export of that format in one rename.

#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

namespace corvane {

class OutputFile {
public:
    // Creates (or truncates) `path`. Throws std::system_error.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    // The whole of regular file `path`, `size` bytes as stat gave them (refused when it changed).
    void copy_file(const std::string& path, std::uint64_t size);
    std::uint64_t size() const { return written_ + buffered_.size(); }
    // Flushes, syncs the data to disk and closes. Throws std::system_error.
    void close();

private:
    void flush();
    std::string path_;
    int fd_ = -1;
    std::string buffered_;
    std::uint64_t written_ = 0;
};

// gzip (RFC 1952) of the text written, with no name and no time in its header, so the same text
// gives the same bytes.
class GzipFile {
public:
    explicit GzipFile(const std::string& path);
    ~GzipFile();
    GzipFile(const GzipFile&) = delete;
    GzipFile& operator=(const GzipFile&) = delete;
    void write(std::string_view text);
    void close();

private:
    void deflate_some(int flush);
    OutputFile out_;
    z_stream z_{};
    bool open_ = false;
};

// A POSIX ustar archive: members of regular files, mode 0644, owner and group 0 without names,
// time 0, in the order added; the end is padded to whole 10240-byte records as tar does.
class TarFile {
public:
    explicit TarFile(const std::string& path) : out_(path) {}
    // `name` of at most 100 bytes.
    void add_bytes(const std::string& name, std::string_view bytes);
    void add_file(const std::string& name, const std::string& path, std::uint64_t size);
    std::uint64_t size() const { return out_.size(); }
    void close();

    // The bytes a member of `size` bytes takes in the archive (header and padding).
    static std::uint64_t member_bytes(std::uint64_t size);

private:
    void header(const std::string& name, std::uint64_t size);
    void pad(std::uint64_t size);
    OutputFile out_;
};

// "{export_dir}/.{name}.partial", emptied; commit() puts it at "{export_dir}/{name}", replacing
// what was there in one exchange of names, so a reader sees the old export or the new one whole.
class StagedFolder {
public:
    StagedFolder(const std::string& export_dir, const std::string& name);
    ~StagedFolder();  // removes the staging folder when not committed
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    const std::string& path() const { return staging_; }
    std::string file(const std::string& name) const;
    // Returns the final folder's path.
    std::string commit();

private:
    std::string final_, staging_;
    bool committed_ = false;
};

}  // namespace corvane
