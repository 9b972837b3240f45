#pragma once
// The byte layout of our own binary files (saved models, run journal entries): fixed-width
// little-endian numbers, doubles as their IEEE bits, texts and lists with a 64-bit count, and an
// MD5 check of everything before it at the end. Header-only: the writer appends to a string, the
// reader walks one and names the file in every error.

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "util/md5.h"

namespace corvane::binary {

static_assert(std::endian::native == std::endian::little, "our files are written as they lie in memory");

inline constexpr std::size_t CHECK_BYTES = 16;
// Beyond any real file; keeps a damaged count from asking for gigabytes.
inline constexpr std::uint64_t MAX_COUNT = 1ull << 31;

class Writer {
public:
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void put_text(const std::string& s) {
        put<std::uint64_t>(s.size());
        out_ += s;
    }
    void put_texts(const std::vector<std::string>& list) {
        put<std::uint64_t>(list.size());
        for (const auto& s : list) put_text(s);
    }
    void put_doubles(const double* p, std::size_t n) {
        put<std::uint64_t>(n);
        out_.append(reinterpret_cast<const char*>(p), n * sizeof(double));
    }
    // Appends the check; the writer is done afterwards.
    std::string finish() {
        const auto check = md5_digest(out_.data(), out_.size());
        out_.append(reinterpret_cast<const char*>(check.data()), check.size());
        return std::move(out_);
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    // Reads bytes[start, size - CHECK_BYTES); `what` names the file in errors ("{path}: damaged
    // {kind} ({reason})").
    Reader(std::string path, std::string kind, const std::string& bytes, std::size_t start)
        : path_(std::move(path)), kind_(std::move(kind)), bytes_(bytes), at_(start),
          end_(bytes.size() >= start + CHECK_BYTES ? bytes.size() - CHECK_BYTES : start) {
        if (bytes.size() < start + CHECK_BYTES) fail("cut short");
    }

    // True when the check at the end matches everything before it.
    bool check_matches() const {
        const auto check = md5_digest(bytes_.data(), end_);
        return std::memcmp(check.data(), bytes_.data() + end_, CHECK_BYTES) == 0;
    }

    template <typename T>
    T get() {
        T v;
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    std::uint64_t count() {
        const auto n = get<std::uint64_t>();
        if (n > MAX_COUNT) fail("a count of " + std::to_string(n) + " is out of range");
        return n;
    }
    std::string text() {
        const auto n = count();
        return std::string(take(n), n);
    }
    std::vector<std::string> texts() {
        std::vector<std::string> list(count());
        for (auto& s : list) s = text();
        return list;
    }
    std::vector<double> doubles() {
        const auto n = count();
        std::vector<double> v(n);
        std::memcpy(v.data(), take(n * sizeof(double)), n * sizeof(double));
        return v;
    }
    bool done() const { return at_ == end_; }
    [[noreturn]] void fail(const std::string& reason) const {
        throw std::runtime_error(path_ + ": damaged " + kind_ + " (" + reason + ")");
    }

private:
    const char* take(std::size_t n) {
        if (n > end_ - at_) fail("cut short");
        const char* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::string path_, kind_;
    const std::string& bytes_;
    std::size_t at_, end_;
};

}  // namespace corvane::binary
