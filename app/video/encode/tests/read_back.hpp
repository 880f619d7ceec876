/*
 * read_back opens the file, copies the best video and audio streams' parameters into a ReadBack,
 * then sends every packet to its decoder and flushes both at the end. Key frames, mean lumas and
 * the samples of each channel are collected along the way. If opening or probing fails, it returns
 * the defaults with opened false. top_boxes walks the file's top-level boxes by their size fields
 * alone, and index_of gives a box's position in that list.
 */
#pragma once
// A video read back by FFmpeg's own demuxer and decoders, and the order of
// its top-level boxes: what a player will find in the file. For the tests
// that make videos; they link FFmpeg themselves.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvalune::video::probe {

// What FFmpeg finds in a file.
struct ReadBack {
    // Set only after both opening and stream probing succeed; otherwise every other field keeps
    // its default.
    bool opened = false;
    // Seconds, from the container's AV_TIME_BASE units.
    double duration = 0.0;
    // Pictures.
    int width = 0, height = 0, profile = 0, video_delay = -1;
    AVRational rate{0, 1};
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    double video_seconds = 0.0;
    // Zero-based positions, among the video packets in file order, of the packets flagged as key.
    std::vector<std::size_t> key_frames;
    std::size_t video_packets = 0;
    // Mean luma of each decoded picture.
    std::vector<double> lumas;
    // Sound.
    int sample_rate = 0, channels = 0;
    AVCodecID audio_codec = AV_CODEC_ID_NONE;
    double audio_seconds = 0.0;
    // Decoded samples, read from planes 0 and 1 as planar floats.
    std::vector<float> left, right;
};

inline ReadBack read_back(const std::filesystem::path& path) {
    ReadBack r;
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return r;
    if (avformat_find_stream_info(fc, nullptr) < 0) {
        avformat_close_input(&fc);
        return r;
    }
    r.opened = true;
    // For example, a duration of 2,000,000 in AV_TIME_BASE units gives 2.0 s.
    r.duration = static_cast<double>(fc->duration) / AV_TIME_BASE;
    // A negative index means no such stream; it leaves dec[k] null and skips that side everywhere
    // below.
    const int vi = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // dec[0] decodes the pictures, dec[1] the sound.
    AVCodecContext* dec[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        const int i = k == 0 ? vi : ai;
        if (i < 0) continue;
        const AVCodecParameters* p = fc->streams[i]->codecpar;
        dec[k] = avcodec_alloc_context3(avcodec_find_decoder(p->codec_id));
        avcodec_parameters_to_context(dec[k], p);
        avcodec_open2(dec[k], avcodec_find_decoder(p->codec_id), nullptr);
    }
    if (vi >= 0) {
        const AVStream* s = fc->streams[vi];
        r.width = s->codecpar->width;
        r.height = s->codecpar->height;
        r.profile = s->codecpar->profile;
        r.video_delay = s->codecpar->video_delay;
        r.rate = s->avg_frame_rate;
        r.range = s->codecpar->color_range;
        r.space = s->codecpar->color_space;
        r.primaries = s->codecpar->color_primaries;
        r.transfer = s->codecpar->color_trc;
        // Stream duration times time base: for example, 30,720 ticks of 1/15,360 s give 2.0 s.
        r.video_seconds = static_cast<double>(s->duration) * av_q2d(s->time_base);
    }
    if (ai >= 0) {
        const AVStream* s = fc->streams[ai];
        r.sample_rate = s->codecpar->sample_rate;
        r.channels = s->codecpar->ch_layout.nb_channels;
        r.audio_codec = s->codecpar->codec_id;
        r.audio_seconds = static_cast<double>(s->duration) * av_q2d(s->time_base);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every frame the decoder has ready. It runs after each packet and again after the
    // flush, so frames held back are counted too.
    const auto take = [&](int k) {
        while (avcodec_receive_frame(dec[k], frame) == 0) {
            if (k == 0) {
                double sum = 0.0;
                for (int y = 0; y < frame->height; ++y)
                    for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
                r.lumas.push_back(sum / (frame->width * frame->height));
            } else {
                const auto* l = reinterpret_cast<const float*>(frame->data[0]);
                const auto* rr = reinterpret_cast<const float*>(frame->data[1]);
                r.left.insert(r.left.end(), l, l + frame->nb_samples);
                r.right.insert(r.right.end(), rr, rr + frame->nb_samples);
            }
        }
    };
    while (av_read_frame(fc, packet) >= 0) {
        // k is 0 for video, 1 for sound and −1 for any other stream, whose packets are only
        // released.
        const int k = packet->stream_index == vi ? 0 : packet->stream_index == ai ? 1 : -1;
        if (k == 0) {
            // The index is taken before the count goes up, so it is the packet's own zero-based
            // position.
            if (packet->flags & AV_PKT_FLAG_KEY) r.key_frames.push_back(r.video_packets);
            ++r.video_packets;
        }
        if (k >= 0) {
            avcodec_send_packet(dec[k], packet);
            take(k);
        }
        av_packet_unref(packet);
    }
    for (int k = 0; k < 2; ++k) {
        if (!dec[k]) continue;
        // A null packet starts draining, so take collects the frames the decoder still holds.
        avcodec_send_packet(dec[k], nullptr);
        take(k);
        avcodec_free_context(&dec[k]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&fc);
    return r;
}

inline std::vector<std::string> top_boxes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::string> types;
    std::uint64_t pos = 0;
    const std::uint64_t size = std::filesystem::file_size(path);
    // A box header needs at least 8 bytes: a 32-bit size and a four-character type.
    while (pos + 8 <= size) {
        unsigned char h[16];
        f.seekg(static_cast<std::streamoff>(pos));
        f.read(reinterpret_cast<char*>(h), 16);
        // The size is stored big-endian.
        std::uint64_t s = (std::uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        // A size of 1 means a 64-bit size follows the type, in bytes 8 to 15.
        if (s == 1) {
            s = 0;
            for (int i = 8; i < 16; ++i) s = (s << 8) | h[i];
        }
        types.emplace_back(reinterpret_cast<const char*>(h + 4), 4);
        // The type is recorded first. A size below 8, including 0, then ends the walk, so pos
        // always moves forward.
        if (s < 8) break;
        pos += s;
    }
    return types;
}

// Gives v.size() when s is absent. For example, index_of(boxes, "moov") < index_of(boxes, "mdat")
// checks that the index comes first.
inline std::size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

}  // namespace corvalune::video::probe
