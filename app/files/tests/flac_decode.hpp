/*
 * Decodes a FLAC file with libFLAC's stream decoder and gathers the result in one DecodedFlac,
 * passed as client data to three callbacks. The metadata callback copies STREAMINFO, the frame
 * callback appends each block's size and its samples, and the error callback sets a flag. MD5
 * checking is switched on before init, and finish's return value becomes md5_ok. Failures are
 * recorded with EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning
 * void.
 */
#pragma once
// What libFLAC's own decoder makes of a file, for the tests of everything
// that writes FLAC: the STREAMINFO block, the blocks and the samples, and the
// decoder's verdict on the MD5 signature against the samples.
#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <vector>

namespace corvalune::test_support {

struct DecodedFlac {
    unsigned channels = 0, bits = 0, rate = 0;
    unsigned min_block = 0, max_block = 0;
    std::uint64_t total = 0;
    bool md5_set = false;
    bool md5_ok = false;
    bool error = false;
    std::vector<unsigned> blocks;
    std::vector<std::int32_t> samples;  // interleaved

    // One channel scaled to ±1 by the largest value of the file's sample size.
    std::vector<float> channel(unsigned c) const {
        std::vector<float> out;
        if (channels == 0 || bits == 0) return out;
        // Divides by 2^(bits-1) - 1, the writer's full scale, so 8388607 at 24 bits reads back as
        // exactly 1.0.
        const double full = static_cast<double>((std::int64_t{1} << (bits - 1)) - 1);
        for (std::size_t k = c; k < samples.size(); k += channels)
            out.push_back(static_cast<float>(samples[k] / full));
        return out;
    }
};

inline DecodedFlac decode_flac(const std::filesystem::path& path) {
    const auto on_frame = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                             void* data) {
        DecodedFlac& d = *static_cast<DecodedFlac*>(data);
        d.blocks.push_back(frame->header.blocksize);
        // Samples are appended frame by frame and channel by channel, which gives the same
        // interleaving the encoder was handed.
        for (unsigned k = 0; k < frame->header.blocksize; ++k)
            for (unsigned c = 0; c < frame->header.channels; ++c) d.samples.push_back(buffer[c][k]);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto on_metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        DecodedFlac& d = *static_cast<DecodedFlac*>(data);
        const auto& info = m->data.stream_info;
        d.channels = info.channels;
        d.bits = info.bits_per_sample;
        d.rate = info.sample_rate;
        d.min_block = info.min_blocksize;
        d.max_block = info.max_blocksize;
        d.total = info.total_samples;
        // An all-zero signature means none was written, so any nonzero byte marks the signature as
        // set.
        d.md5_set = std::any_of(std::begin(info.md5sum), std::end(info.md5sum), [](auto b) { return b != 0; });
    };
    const auto on_error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        static_cast<DecodedFlac*>(data)->error = true;
    };
    DecodedFlac d;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    EXPECT_EQ(FLAC__stream_decoder_init_file(decoder, path.c_str(), on_frame, on_metadata, on_error, &d),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
    // With MD5 checking on, finish returns false when the decoded samples do not match
    // STREAMINFO's signature.
    d.md5_ok = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    return d;
}

}  // namespace corvalune::test_support
