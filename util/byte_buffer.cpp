/*
 * Keeps a growable byte buffer directly on anonymous memory mappings, so that growing can remap
 * pages instead of copying them. Callers get space from room(), and append() copies into that
 * space and then commits it. Freed mappings of 1 MiB to 1 GiB may wait in a single process-wide
 * slot, guarded by a mutex, for the next large first allocation. release() passes the pages to a
 * shared pointer, whose deleter returns them by the same path as the destructor.
 */
#include "util/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace corvane {

namespace {

constexpr std::size_t MIN_CAPACITY = 64 << 10;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Mappings from this size up are worth keeping for reuse; above the upper bound they hold too much.
constexpr std::size_t REUSE_FROM = std::size_t{1} << 20;
constexpr std::size_t REUSE_UP_TO = std::size_t{1} << 30;

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

struct Mapping {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
};

std::mutex cache_mutex;
Mapping cached;

// Only one mapping is kept: while the slot is occupied, further ones go straight back to the
// kernel. Null is accepted because moved-from and released buffers hold no pages.
void unmap(std::uint8_t* p, std::size_t capacity) {
    if (!p) return;
    if (capacity >= REUSE_FROM && capacity <= REUSE_UP_TO) {
        std::lock_guard lock(cache_mutex);
        if (!cached.data) {
            cached = {p, capacity};
            return;
        }
    }
    ::munmap(p, capacity);
}

// A mapping of at least `want` bytes (a multiple of the page size), the kept one if it is free.
Mapping map_fresh(std::size_t want) {
    // Smaller requests leave the slot alone, so they don't use up a large mapping. A reused
    // mapping still holds its old bytes and may exceed `want`, so callers must take the returned
    // capacity.
    if (want >= REUSE_FROM) {
        std::unique_lock lock(cache_mutex);
        Mapping m = std::exchange(cached, {});
        lock.unlock();
        if (m.data && m.capacity >= want) return m;
        if (m.data) {
            void* p = ::mremap(m.data, m.capacity, want, MREMAP_MAYMOVE);
            if (p != MAP_FAILED) return {static_cast<std::uint8_t*>(p), want};
            ::munmap(m.data, m.capacity);
        }
    }
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return {static_cast<std::uint8_t*>(p), want};
}

}  // namespace

void release_cached_pages() {
    std::unique_lock lock(cache_mutex);
    Mapping m = std::exchange(cached, {});
    lock.unlock();
    if (m.data) ::munmap(m.data, m.capacity);
}

ByteBuffer::~ByteBuffer() { unmap(data_, capacity_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        unmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// Growing may move the data, which invalidates earlier pointers into the buffer. With 65536 bytes
// of capacity, 60000 used and 10000 requested, doubling to 131072 wins over the 70000 needed.
std::uint8_t* ByteBuffer::room(std::size_t n) {
    if (capacity_ - size_ >= n) return data_ + size_;
    std::size_t want = page_rounded(std::max({size_ + n, 2 * capacity_, MIN_CAPACITY}));
    if (!data_) {
        Mapping m = map_fresh(want);
        data_ = m.data;
        capacity_ = m.capacity;
    } else {
        void* p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
        // A failed mremap leaves the old mapping in place, so the buffer is still intact when this
        // throws.
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = want;
    }
#ifdef MADV_HUGEPAGE
    // Faulting megabytes in 4 KiB pages costs more than writing them.
    if (capacity_ >= 2 * HUGE_PAGE) ::madvise(data_, capacity_, MADV_HUGEPAGE);
#endif
    return data_ + size_;
}

void ByteBuffer::append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    commit(n);
}

std::shared_ptr<const std::uint8_t> ByteBuffer::release() {
    std::uint8_t* p = std::exchange(data_, nullptr);
    std::size_t capacity = std::exchange(capacity_, 0);
    size_ = 0;
    // The deleter carries the capacity because munmap needs the length, and the buffer has already
    // forgotten it.
    return std::shared_ptr<const std::uint8_t>(
        p, [capacity](const std::uint8_t* q) { unmap(const_cast<std::uint8_t*>(q), capacity); });
}

}  // namespace corvane
