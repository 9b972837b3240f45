/*
 * Growable byte storage kept in anonymous memory mappings, so that growth can move pages with
 * mremap instead of copying bytes. A writer asks room() for space, fills it and then calls
 * commit(); append() does all three for bytes already in memory. release() hands the mapping to a
 * shared_ptr and leaves the buffer empty, ready to be filled again.
 */
#include "core/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace corvane {

namespace {

constexpr std::size_t MIN_CAPACITY = 64 << 10;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

void unmap(std::uint8_t* p, std::size_t capacity) {
    if (p) ::munmap(p, capacity);
}

}  // namespace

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

// Pointers got earlier are stale after a growth, since the mapping may move. A failed growth
// throws before any member changes.
std::uint8_t* ByteBuffer::room(std::size_t n) {
    if (capacity_ - size_ >= n) return data_ + size_;
    // With 4 KiB pages, a first request for 100 bytes maps 64 KiB; one more byte on a full 64 KiB
    // buffer makes it 128 KiB.
    std::size_t want = page_rounded(std::max({size_ + n, 2 * capacity_, MIN_CAPACITY}));
    void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Faulting megabytes in 4 KiB pages costs more than writing them.
    if (want >= 2 * HUGE_PAGE) ::madvise(p, want, MADV_HUGEPAGE);
#endif
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = want;
    return data_ + size_;
}

void ByteBuffer::append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    commit(n);
}

// The byte count is dropped here, so read it beforehand. The deleter carries the capacity because
// munmap needs the length.
std::shared_ptr<const std::uint8_t> ByteBuffer::release() {
    std::uint8_t* p = std::exchange(data_, nullptr);
    std::size_t capacity = std::exchange(capacity_, 0);
    size_ = 0;
    return std::shared_ptr<const std::uint8_t>(
        p, [capacity](const std::uint8_t* q) { unmap(const_cast<std::uint8_t*>(q), capacity); });
}

}  // namespace corvane
