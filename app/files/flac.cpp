/*
 * Encodes stereo float frames as a FLAC stream held in memory. FlacStream::open configures a
 * libFLAC encoder whose write, seek and tell callbacks all act on one Sink. add converts frames
 * through to_integer in chunks of kBlockSize and feeds them interleaved, storing the first
 * failure. finish closes the encoder, patches STREAMINFO and moves the bytes out. Calls go open,
 * then add any number of times, then finish; encode_flac and the write_flac functions run that
 * sequence over a whole Rendered and hand the bytes to OutputFile.
 */
#include "app/files/flac.hpp"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/files/output_file.hpp"
#include "app/files/samples.hpp"

namespace corvalune::app {

namespace {

constexpr unsigned kBlockSize = 4096;

// The encoder's byte stream, held in memory. libFLAC seeks back to the start
// at the end to fill STREAMINFO's sample count and MD5, so writes land at the
// current position, overwriting or extending.
struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        std::size_t length, std::uint32_t, std::uint32_t,
                                        void* data) {
    Sink& sink = *static_cast<Sink*>(data);
    try {
        // The buffer grows only when a write reaches past its end, so a rewrite after a seek back
        // lands inside the written bytes and just overwrites them. An allocation failure becomes a
        // fatal status, so no exception crosses libFLAC's C code.
        if (sink.position + length > sink.bytes.size()) sink.bytes.resize(sink.position + length);
    } catch (const std::bad_alloc&) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    if (length > 0) std::memcpy(sink.bytes.data() + sink.position, buffer, length);
    sink.position += length;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
    Sink& sink = *static_cast<Sink*>(data);
    // Positions past the written bytes are refused. Exactly the end is allowed, and the next write
    // then appends.
    if (offset > sink.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    sink.position = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<const Sink*>(data)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDelete {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderDelete>;

// Builds the text that follows "FLAC config: ". Both rate statuses name the rate, so a rate of 0
// gives "a sample rate of 0 Hz cannot be encoded"; an encoder error asks the encoder itself for
// detail.
std::string init_fault(FLAC__StreamEncoderInitStatus status, const FLAC__StreamEncoder* encoder,
                       std::uint32_t rate) {
    switch (status) {
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE:
        case FLAC__STREAM_ENCODER_INIT_STATUS_NOT_STREAMABLE:
            return "a sample rate of " + std::to_string(rate) + " Hz cannot be encoded";
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BITS_PER_SAMPLE:
            return "the sample width is not supported";
        case FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR:
            return FLAC__stream_encoder_get_resolved_state_string(encoder);
        default:
            return FLAC__StreamEncoderInitStatusString[status];
    }
}

// Reads the encoder's state after a call has returned false. A client error is the state a failing
// Sink callback leaves behind.
std::string encode_fault(const FLAC__StreamEncoder* encoder) {
    switch (FLAC__stream_encoder_get_state(encoder)) {
        case FLAC__STREAM_ENCODER_MEMORY_ALLOCATION_ERROR:
            return "out of memory";
        case FLAC__STREAM_ENCODER_CLIENT_ERROR:
            return "the encoded stream could not be held in memory";
        default:
            return FLAC__stream_encoder_get_resolved_state_string(encoder);
    }
}

// The encoder lowers STREAMINFO's minimum block size to a shorter last block;
// the stream declares the fixed size it was made with instead.
void declare_fixed_block_size(std::vector<std::uint8_t>& stream) {
    // Acts only on a stream longer than twelve bytes that starts with the marker and whose first
    // metadata block type, in the low seven bits of byte 4, is STREAMINFO (0). Bytes 8 and 9 hold
    // its minimum block size and bytes 10 and 11 its maximum, which open set to 4096.
    if (stream.size() > 12 && std::memcmp(stream.data(), "fLaC", 4) == 0 && (stream[4] & 0x7F) == 0) {
        stream[8] = stream[10];
        stream[9] = stream[11];
    }
}

}  // namespace

// Parts lives on the heap behind one pointer because the encoder holds the Sink's address as its
// client data. Moving parts_ into FlacStream leaves that address unchanged.
struct FlacStream::Parts {
    Encoder encoder;
    Sink sink;
    std::vector<FLAC__int32> block = std::vector<FLAC__int32>(2 * kBlockSize);
};

Result<std::unique_ptr<FlacStream>> FlacStream::open(const std::uint32_t rate, const int bits) {
    // Checked before anything is allocated, so a width of 20 fails here with the "FLAC config:"
    // prefix.
    if (bits != 16 && bits != 24)
        return Error{"FLAC config: " + std::to_string(bits) + " bits per sample is not offered (16 or 24)"};

    auto parts = std::make_unique<Parts>();
    parts->encoder.reset(FLAC__stream_encoder_new());
    if (!parts->encoder) return Error{"FLAC config: out of memory"};
    FLAC__StreamEncoder* e = parts->encoder.get();
    // Every setting must come before init_stream, because libFLAC refuses setters once the encoder
    // is initialised.
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, static_cast<std::uint32_t>(bits));
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_blocksize(e, kBlockSize);
    // libFLAC always signs the samples with MD5; the seek and tell callbacks
    // let it write the signature and the sample count back into STREAMINFO.
    const FLAC__StreamEncoderInitStatus init =
        FLAC__stream_encoder_init_stream(e, on_write, on_seek, on_tell, nullptr, &parts->sink);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) return Error{"FLAC config: " + init_fault(init, e, rate)};
    return std::unique_ptr<FlacStream>(new FlacStream(std::move(parts), bits));
}

FlacStream::FlacStream(std::unique_ptr<Parts> parts, const int bits)
    : parts_(std::move(parts)), scale_(full_scale(bits)) {}

FlacStream::~FlacStream() = default;

void FlacStream::add(const std::span<const float> left, const std::span<const float> right) {
    // After a stored failure every add does nothing, so frames() stops at the last chunk that was
    // encoded.
    if (failed_) return;
    // Converted a block at a time: the same stream as converting everything
    // first, without holding a second copy of the render. libFLAC cuts its
    // own blocks of 4096 frames whatever the calls hand it.
    FLAC__StreamEncoder* e = parts_->encoder.get();
    std::vector<FLAC__int32>& block = parts_->block;
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t start = 0; start < frames; start += kBlockSize) {
        // For example, 10000 frames go as chunks of 4096, 4096 and 1808. Empty spans skip the loop
        // and encode nothing.
        const std::size_t n = std::min<std::size_t>(kBlockSize, frames - start);
        for (std::size_t k = 0; k < n; ++k) {
            block[2 * k] = to_integer(left[start + k], scale_);
            block[2 * k + 1] = to_integer(right[start + k], scale_);
        }
        if (!FLAC__stream_encoder_process_interleaved(e, block.data(), static_cast<std::uint32_t>(n))) {
            failed_ = "FLAC encoding failed: " + encode_fault(e);
            return;
        }
        frames_ += n;
    }
}

Result<std::vector<std::uint8_t>> FlacStream::finish() {
    if (failed_) return Error{*failed_};
    FLAC__StreamEncoder* e = parts_->encoder.get();
    // Finishing flushes the last partial block and rewrites STREAMINFO through on_seek and
    // on_write, so the block-size patch below must come after it.
    if (!FLAC__stream_encoder_finish(e)) return Error{"FLAC encoding failed: " + encode_fault(e)};
    std::vector<std::uint8_t>& bytes = parts_->sink.bytes;
    declare_fixed_block_size(bytes);
    return std::move(bytes);
}

Result<std::vector<std::uint8_t>> encode_flac(const Rendered& rendered, const int bits) {
    Result<std::unique_ptr<FlacStream>> stream = FlacStream::open(rendered.sample_rate, bits);
    if (!stream) return Error{stream.error()};
    (*stream)->add(rendered.left, rendered.right);
    return (*stream)->finish();
}

Status write_flac_stream(OutputFile file, FlacStream& stream) {
    Result<std::vector<std::uint8_t>> bytes = stream.finish();
    if (!bytes) return Error{bytes.error()};
    return write_file(std::move(file), *bytes);
}

Status write_flac(const std::filesystem::path& path, const Rendered& rendered, const int bits) {
    // The file is opened before encoding, so an unusable path fails without any encoding work. If
    // encoding then fails, the dropped OutputFile removes its temporary and nothing reaches path.
    Result<OutputFile> file = OutputFile::replace(path);
    if (!file) return Error{file.error()};
    return write_flac(std::move(file).value(), rendered, bits);
}

Status write_flac(OutputFile file, const Rendered& rendered, const int bits) {
    Result<std::vector<std::uint8_t>> stream = encode_flac(rendered, bits);
    if (!stream) return Error{stream.error()};
    return write_file(std::move(file), *stream);
}

}  // namespace corvalune::app
