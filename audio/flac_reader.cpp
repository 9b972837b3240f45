// The in-process FLAC reader, through libFLAC.
#include "audio/flac_reader.h"

#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <exception>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/audio_internal.h"
#include "util/byte_buffer.h"

namespace corvane {

using namespace audio_detail;

namespace {

struct FlacSink {
    ByteBuffer bytes;
    int bits = 0;
    int channels = 0;
    int sample_rate = 0;
    SampleFormat format = SampleFormat::S16;
    bool failed = false;
    bool cancelled = false;
    // The most that a stream's own total length may make us set aside: a header is not to be
    // trusted with an allocation the file's size cannot back.
    std::uint64_t reserve_limit = 0;
    // A failure met inside a callback; no exception may unwind through libFLAC, so it waits here
    // until the decoder has been torn down.
    std::exception_ptr error;
};

// The largest ratio of decoded PCM to FLAC bytes set aside ahead; a stream that compresses
// better (long silence) just grows its buffer as it goes.
constexpr std::uint64_t RESERVE_RATIO = 64;

// 8-bit FLAC is signed; it is held as WAV's unsigned 8-bit so that it stays one byte per sample.
// Odd depths are shifted up to fill their container, which keeps their level relative to full scale.
SampleFormat flac_format(int bits) {
    if (bits <= 8) return SampleFormat::U8;
    if (bits <= 16) return SampleFormat::S16;
    if (bits <= 24) return SampleFormat::S24;
    return SampleFormat::S32;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    auto& sink = *static_cast<FlacSink*>(client);
    if (thread_cancel_requested()) {
        sink.cancelled = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    int channels = static_cast<int>(frame->header.channels);
    int bits = static_cast<int>(frame->header.bits_per_sample);
    if (sink.channels == 0) {
        sink.channels = channels;
        sink.bits = bits;
        sink.sample_rate = static_cast<int>(frame->header.sample_rate);
        sink.format = flac_format(bits);
    }
    if (channels != sink.channels || bits != sink.bits) {
        sink.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const std::size_t n = frame->header.blocksize;
    const int width = bytes_per_sample(sink.format);
    const int shift = width * 8 - bits;
    const std::size_t stride = static_cast<std::size_t>(channels * width);
    std::uint8_t* out = nullptr;
    try {
        out = sink.bytes.room(n * stride);
    } catch (...) {
        sink.error = std::current_exception();
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    for (int c = 0; c < channels; ++c) {
        const FLAC__int32* in = buffer[c];
        std::uint8_t* o = out + c * width;
        switch (sink.format) {
            case SampleFormat::U8:
                for (std::size_t i = 0; i < n; ++i) o[i * stride] = static_cast<std::uint8_t>((in[i] << shift) + 128);
                break;
            case SampleFormat::S16:
                for (std::size_t i = 0; i < n; ++i) store(o + i * stride, static_cast<std::int16_t>(in[i] << shift));
                break;
            case SampleFormat::S24:
                for (std::size_t i = 0; i < n; ++i) store_s24(o + i * stride, in[i] << shift);
                break;
            default:
                for (std::size_t i = 0; i < n; ++i)
                    store(o + i * stride, static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]) << shift));
                break;
        }
    }
    sink.bytes.commit(n * stride);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* client) {
    auto& sink = *static_cast<FlacSink*>(client);
    if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = meta->data.stream_info;
    int width = bytes_per_sample(flac_format(static_cast<int>(info.bits_per_sample)));
    std::uint64_t total = info.total_samples * info.channels * static_cast<std::uint64_t>(width);
    if (total == 0 || total > sink.reserve_limit) return;
    try {
        sink.bytes.room(static_cast<std::size_t>(total));
    } catch (...) {
        // Only a hint: the buffer grows as frames come.
    }
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<FlacSink*>(client)->failed = true;
}

}  // namespace

// The whole stream, or nothing when libFLAC met anything it could not decode cleanly (the caller
// then hands the file to ffmpeg, which conceals what it can or says what is wrong).
std::optional<AudioClip> decode_flac(int fd) {
    FlacSink sink;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        sink.reserve_limit = static_cast<std::uint64_t>(st.st_size) * RESERVE_RATIO;
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    if (!dec) {
        ::close(fd);
        throw std::bad_alloc();
    }
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        FLAC__stream_decoder_delete(dec);
        return std::nullopt;
    }
    // From here on libFLAC owns and closes the file.
    bool ok = FLAC__stream_decoder_init_FILE(dec, file, flac_write, flac_metadata, flac_error, &sink) ==
              FLAC__STREAM_DECODER_INIT_STATUS_OK;
    // A failed init leaves the file to us only if the decoder never got past uninitialised.
    if (!ok && FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(file);
    ok = ok && FLAC__stream_decoder_process_until_end_of_stream(dec) &&
         FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_END_OF_STREAM && !sink.failed;
    FLAC__stream_decoder_finish(dec);
    FLAC__stream_decoder_delete(dec);
    if (sink.error) std::rethrow_exception(sink.error);
    if (sink.cancelled) throw ProcessCancelled();
    if (!ok || sink.channels == 0) return std::nullopt;
    return AudioClip(std::move(sink.bytes), sink.sample_rate, sink.channels, sink.format);
}

namespace {

class FlacStream : public PcmStream {
public:
    // Closes `fd` in every case; `ok()` tells whether the first frame came cleanly.
    explicit FlacStream(int fd) {
        dec_ = FLAC__stream_decoder_new();
        if (!dec_) {
            ::close(fd);
            throw std::bad_alloc();
        }
        FILE* file = ::fdopen(fd, "rb");
        if (!file) {
            ::close(fd);
            return;
        }
        bool ok = FLAC__stream_decoder_init_FILE(dec_, file, flac_write, flac_metadata, flac_error, &sink_) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK;
        if (!ok) {
            if (FLAC__stream_decoder_get_state(dec_) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(file);
            return;
        }
        initialised_ = true;
        while (sink_.channels == 0 && !ended_ && clean_) step();
        if (sink_.channels == 0) clean_ = false;
        sample_rate_ = sink_.sample_rate;
        channels_ = sink_.channels;
        format_ = sink_.format;
    }
    ~FlacStream() override {
        if (initialised_) FLAC__stream_decoder_finish(dec_);
        FLAC__stream_decoder_delete(dec_);
    }
    bool ok() const { return initialised_ && clean_; }

    AudioClip next(std::size_t max_frames) override {
        const std::size_t stride = static_cast<std::size_t>(channels_) * bytes_per_sample(format_);
        while (sink_.bytes.size() < max_frames * stride && !ended_) {
            step();
            if (!clean_) throw ReadAgainThroughFfmpeg();
        }
        const auto bytes = sink_.bytes.bytes();
        AudioClip piece(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), sample_rate_, channels_, format_);
        sink_.bytes.clear();
        return piece;
    }

private:
    // One frame (or the metadata) more; faults turn clean_ off, errors are thrown.
    void step() {
        bool ok = FLAC__stream_decoder_process_single(dec_);
        if (sink_.error) std::rethrow_exception(sink_.error);
        if (sink_.cancelled) throw ProcessCancelled();
        const auto state = FLAC__stream_decoder_get_state(dec_);
        if (!ok || sink_.failed || state > FLAC__STREAM_DECODER_END_OF_STREAM) clean_ = false;
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
    }

    FLAC__StreamDecoder* dec_ = nullptr;
    FlacSink sink_;
    bool initialised_ = false;
    bool clean_ = true;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<PcmStream> open_flac_stream(int fd) {
    auto stream = std::make_unique<FlacStream>(fd);
    if (!stream->ok()) return nullptr;
    return stream;
}

}  // namespace corvane
