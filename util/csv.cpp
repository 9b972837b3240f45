/*
 * Turns fields into CSV rows and back, and writes text to disk so that it appears under its final
 * name in one step. Both file writers have write_temporary fill a file beside the target and
 * differ only in the last call: rename replaces what holds the name, link refuses a name that
 * exists. Fields are escaped before quoting on the way out and unescaped after unquoting on the
 * way in, so both directions must change together.
 */
#include "util/csv.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "util/path_text.h"
#include "util/stop_signals.h"

namespace corvane {

std::string csv_field(const std::string& raw) {
    const std::string text = escape_path_text(raw);
    // Tested after escaping, so the decision rests on the text that is really written. A field say
    // "hi" comes out as "say ""hi""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        row += csv_field(fields[i]);
    }
    row += "\r\n";
    return row;
}

namespace {
[[noreturn]] void fail(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}
}  // namespace

namespace {

// Writes `contents` into a new temporary file beside `path`; returns its name.
std::string write_temporary(const std::string& path, const std::string& contents, bool sync) {
    // The same folder matters: neither rename nor link works across file systems. mkstemp
    // overwrites the X's in place, so it needs the writable buffer.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) fail(path, errno);
    TrackedTempFile tracked;  // removed if we are ended at once
    tracked.set(tmp);
    const char* p = contents.data();
    size_t left = contents.size();
    // One write may take only part of the text, so the loop goes on from where it stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(path, err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // mkstemp makes the file 0600; give it the permissions an ordinary new file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // The first error is the one reported: close runs even after a failed fsync, but its own error
    // counts only when there was none before.
    int err = sync && ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        fail(path, err);
    }
    return tmp;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& contents, bool sync) {
    const std::string tmp = write_temporary(path, contents, sync);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(path, err);
    }
}

bool write_file_exclusively(const std::string& path, const std::string& contents) {
    const std::string tmp = write_temporary(path, contents, true);
    const int rc = ::link(tmp.c_str(), path.c_str());
    // Kept before unlink, which may change errno. The temporary name goes in either case; after a
    // successful link the data lives on under `path`.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    fail(path, err);
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, row_open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                // Only the quoting ends here, not the field: that waits for a comma, a line end or
                // the end of the text.
                quoted = false;
            }
            continue;
        }
        row_open = true;
        if (c != '"' && c != ',' && c != '\r' && c != '\n') {
            // A run of plain characters in one piece.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"' && text[end] != ',' && text[end] != '\r' &&
                   text[end] != '\n')
                ++end;
            field.append(text.data() + i, end - i);
            i = end - 1;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(unescape_path_text(field));
            field.clear();
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            // The last field has no comma after it, so the line end stores it. An empty line
            // therefore gives a row of one empty field.
            row.push_back(unescape_path_text(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            row_open = false;
        }
    }
    // Text that ends in a line end has no open row, so no extra empty row is added.
    if (row_open || quoted) {
        row.push_back(unescape_path_text(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane
