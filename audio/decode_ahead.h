#pragma once
// Decodes the files of a run ahead, on threads of their own: while one file is cut and written,
// the next is being decoded, and while the run waits for a file, the one after it is decoded too
// (for compressed types that is ffmpeg's work, on the other core). No more than two files are held
// or in the making at any time: the one taken and the next, or the two being decoded.

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/spooled_audio.h"

namespace corvane {

class DecodeAhead {
public:
    using Decoder = std::function<SpooledAudio(const std::string& path)>;

    DecodeAhead(std::vector<std::string> paths, Decoder decode);
    // Abandons the decodes under way: their ffmpeg children are killed, their threads waited for.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The clip of file `index` (its decoding error is thrown here), once it is decoded; the
    // decode of the file after it is under way when this returns. Meant to be called with rising
    // indexes, each once the clip taken before is gone; decodes made for other files are
    // abandoned.
    SpooledAudio take(std::size_t index);

private:
    struct Job {
        std::size_t index;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::future<SpooledAudio> clip;
    };
    void start(std::size_t index);
    static void abandon(Job& job);

    std::vector<std::string> paths_;
    Decoder decode_;
    std::vector<Job> jobs_;  // by rising index, at most two
};

}  // namespace corvane
