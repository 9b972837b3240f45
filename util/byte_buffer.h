#pragma once
// A growable byte buffer for big data whose size is not known in advance, such as a child's
// output or a file being read. Its memory is mapped anonymously: growing never zero-fills and
// remaps pages instead of copying them, and room that is never written never becomes resident. A
// 53 MB stream costs 53 MB, where a doubling std::vector touches 64 MB and briefly holds 96.
//
// One big mapping given back is kept for the next buffer: a run that decodes file after file
// then reuses pages already faulted in, instead of having the system zero fresh ones for every
// file (a quarter of the work of cutting WAV files).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane {

// Unmaps the mapping kept for reuse; for the end of a run, so that an idle program holds none.
void release_cached_pages();

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // At least `n` bytes of room after the data (throws std::bad_alloc); returns where it starts.
    std::uint8_t* room(std::size_t n);
    // The first `n` bytes of the room now hold data.
    void commit(std::size_t n) { size_ += n; }
    void append(const void* bytes, std::size_t n);
    // Empty again, keeping its room.
    void clear() { size_ = 0; }

    // The bytes as a shared pointer that frees them when the last copy goes; the buffer is left
    // empty. Lets a decoded clip keep the very pages a child's output was read into.
    std::shared_ptr<const std::uint8_t> release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace corvane
