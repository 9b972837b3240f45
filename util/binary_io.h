#pragma once
// The byte layout of our own binary files (saved models, run journal entries) and of the
// analysis workers' messages: fixed-width little-endian numbers, doubles as their IEEE bits,
// texts and lists with a 64-bit count; a file ends with an MD5 check of everything before it.
// Header-only: the writer appends to a string, the reader walks one and names the file in every
// error, or leaves the error to its caller for a message.

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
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
    void put_doubles(const std::vector<double>& v) { put_doubles(v.data(), v.size()); }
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
    // Throws the caller's error for `reason`.
    using Refuse = void (*)(const std::string& reason);

    // Reads bytes[start, size - CHECK_BYTES); `what` names the file in errors ("{path}: damaged
    // {kind} ({reason})").
    Reader(std::string path, std::string kind, const std::string& bytes, std::size_t start)
        : path_(std::move(path)), kind_(std::move(kind)), bytes_(bytes), at_(start),
          end_(bytes.size() >= start + CHECK_BYTES ? bytes.size() - CHECK_BYTES : start) {
        if (bytes.size() < start + CHECK_BYTES) fail("cut short");
    }

    // Reads all of `bytes`, which end without a check; `refuse` throws the error for a reason.
    // Counts are bounded only by the bytes left (a message's size is bounded by its frame).
    Reader(std::string_view bytes, Refuse refuse)
        : refuse_(refuse), bytes_(bytes), at_(0), end_(bytes.size()), max_count_(UINT64_MAX) {}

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
        if (n > max_count_) fail("a count of " + std::to_string(n) + " is out of range");
        return n;
    }
    std::string text() {
        const auto n = count_of(1);
        return std::string(take(n), n);
    }
    std::vector<std::string> texts() {
        std::vector<std::string> list(count_of(sizeof(std::uint64_t)));
        for (auto& s : list) s = text();
        return list;
    }
    std::vector<double> doubles() {
        const auto n = count_of(sizeof(double));
        std::vector<double> v(n);
        const char* from = take(n * sizeof(double));
        if (n > 0) std::memcpy(v.data(), from, n * sizeof(double));  // an empty vector's data() may be null
        return v;
    }
    bool done() const { return at_ == end_; }
    [[noreturn]] void fail(const std::string& reason) const {
        if (refuse_) refuse_(reason);
        throw std::runtime_error(path_ + ": damaged " + kind_ + " (" + reason + ")");
    }

private:
    // A count of items of at least `item_bytes` each, refused before anything is allocated for
    // them when the bytes left cannot hold them.
    std::uint64_t count_of(std::size_t item_bytes) {
        const auto n = count();
        if (n > (end_ - at_) / item_bytes) fail("cut short");
        return n;
    }
    const char* take(std::size_t n) {
        if (n > end_ - at_) fail("cut short");
        const char* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::string path_, kind_;
    Refuse refuse_ = nullptr;
    std::string_view bytes_;
    std::size_t at_, end_;
    std::uint64_t max_count_ = MAX_COUNT;
};

}  // namespace corvane::binary
