#pragma once
// Decodes the files of a run one ahead, on a thread of its own: while one file is cut and
// written, the next is being decoded (for compressed types that is ffmpeg's work, on the other
// core). At most two decoded files are held at a time: the one taken and the one after it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/audio_clip.h"

namespace corvane {

class DecodeAhead {
public:
    using Decoder = std::function<AudioClip(const std::string& path)>;

    DecodeAhead(std::vector<std::string> paths, Decoder decode);
    // Abandons the decode under way: its ffmpeg child is killed, and the thread is waited for.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The clip of file `index` (its decoding error is thrown here), once it is decoded; the
    // decode of the file after it starts before this returns. Meant to be called with rising
    // indexes; any other index is decoded on the spot.
    AudioClip take(std::size_t index);

private:
    void abandon();

    std::vector<std::string> paths_;
    Decoder decode_;
    std::size_t ahead_index_ = 0;
    std::future<AudioClip> ahead_;
    std::atomic<bool> cancel_{false};
};

}  // namespace corvane
