#include "app/video/encode/writer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvalune::video::ff {

namespace {

constexpr const char* kVideoEncoder = "libx264";
// FFmpeg's own AAC encoder, by name, so that no other AAC encoder is chosen.
constexpr const char* kAudioEncoder = "aac";
// x264's speed and quality trade-off; the bit rate is fixed, so this only
// decides how well the 8 Mbit/s are spent.
constexpr const char* kPreset = "veryfast";

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// FFmpeg reports through its own log; the job reports through its result, so
// only errors are let through (x264's statistics would fill standard error).
void quiet_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

Error fail(std::string_view step, int error) { return Error{failed(step, error)}; }

}  // namespace

bool encoders_present() {
    return avcodec_find_encoder_by_name(kVideoEncoder) != nullptr &&
           avcodec_find_encoder_by_name(kAudioEncoder) != nullptr;
}

std::string failed(std::string_view step, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return std::string(step) + ": " + text;
}

struct Writer::State {
    AVFormatContext* format = nullptr;
    Codec video;
    Codec audio;
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    Frame picture;
    Frame sound;
    Packet packet;
    // Sound waiting for a whole encoder frame, one list per channel.
    std::vector<float> left, right;
    // Sample frames handed to the audio encoder so far.
    std::int64_t sound_sent = 0;
    bool finished = false;

    ~State() {
        if (format) {
            // An unfinished file is closed as it stands; the job deletes it.
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    Status drain(AVCodecContext* codec, AVStream* stream);
    Status send_sound(int count);
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    quiet_log();
    auto s = std::make_unique<State>();
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384)
        return fail("the picture's format", AVERROR(EINVAL));

    const AVCodec* video_codec = avcodec_find_encoder_by_name(kVideoEncoder);
    if (!video_codec) return fail("the picture's encoder", AVERROR_ENCODER_NOT_FOUND);
    const AVCodec* audio_codec = avcodec_find_encoder_by_name(kAudioEncoder);
    if (!audio_codec) return fail("the sound's encoder", AVERROR_ENCODER_NOT_FOUND);

    // Named as a file outright: FFmpeg would read a name such as "a:b" as a
    // protocol "a".
    const std::string url = "file:" + path.string();
    int e = avformat_alloc_output_context2(&s->format, nullptr, "mp4", url.c_str());
    if (e < 0 || !s->format) return fail("the video file could not be made", e < 0 ? e : AVERROR(ENOMEM));
    const bool global_header = (s->format->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    // Pictures: NV12 in, H.264 High out.
    s->video.reset(avcodec_alloc_context3(video_codec));
    if (!s->video) return fail("the picture's format", AVERROR(ENOMEM));
    AVCodecContext* v = s->video.get();
    v->width = static_cast<int>(width);
    v->height = static_cast<int>(height);
    v->pix_fmt = AV_PIX_FMT_NV12;
    v->time_base = AVRational{1, static_cast<int>(kFrameRate)};
    v->framerate = AVRational{static_cast<int>(kFrameRate), 1};
    v->sample_aspect_ratio = AVRational{1, 1};
    v->field_order = AV_FIELD_PROGRESSIVE;
    v->bit_rate = kVideoBitRate;
    v->gop_size = kGop;
    v->max_b_frames = 0;
    v->profile = FF_PROFILE_H264_HIGH;
    v->color_range = AVCOL_RANGE_MPEG;
    v->colorspace = AVCOL_SPC_BT709;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_BT709;
    if (global_header) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "profile", "high", 0);
    av_dict_set(&options, "preset", kPreset, 0);
    // A key frame exactly every 60 frames: no extra ones at scene cuts.
    av_dict_set(&options, "x264-params", "scenecut=0", 0);
    e = avcodec_open2(v, video_codec, &options);
    av_dict_free(&options);
    if (e < 0) return fail("the picture's encoder", e);

    s->video_stream = avformat_new_stream(s->format, nullptr);
    if (!s->video_stream) return fail("the picture's encoder", AVERROR(ENOMEM));
    e = avcodec_parameters_from_context(s->video_stream->codecpar, v);
    if (e < 0) return fail("the picture's format", e);
    s->video_stream->time_base = v->time_base;
    s->video_stream->avg_frame_rate = v->framerate;

    // Sound: 16-bit stereo in, converted to the encoder's planar floats here.
    s->audio.reset(avcodec_alloc_context3(audio_codec));
    if (!s->audio) return fail("the sound's format", AVERROR(ENOMEM));
    AVCodecContext* a = s->audio.get();
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = static_cast<int>(kSampleRate);
    av_channel_layout_default(&a->ch_layout, 2);
    a->bit_rate = kAudioBitRate;
    a->time_base = AVRational{1, static_cast<int>(kSampleRate)};
    if (global_header) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    e = avcodec_open2(a, audio_codec, nullptr);
    if (e < 0) return fail("the sound's encoder", e);

    s->audio_stream = avformat_new_stream(s->format, nullptr);
    if (!s->audio_stream) return fail("the sound's encoder", AVERROR(ENOMEM));
    e = avcodec_parameters_from_context(s->audio_stream->codecpar, a);
    if (e < 0) return fail("the sound's format", e);
    s->audio_stream->time_base = a->time_base;

    // The reused picture and sound frames.
    s->picture.reset(av_frame_alloc());
    s->sound.reset(av_frame_alloc());
    s->packet.reset(av_packet_alloc());
    if (!s->picture || !s->sound || !s->packet) return fail("memory for the encoder", AVERROR(ENOMEM));
    s->picture->format = AV_PIX_FMT_NV12;
    s->picture->width = v->width;
    s->picture->height = v->height;
    e = av_frame_get_buffer(s->picture.get(), 0);
    if (e < 0) return fail("memory for the encoder", e);

    e = avio_open(&s->format->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (e < 0) return fail("the video file could not be made", e);
    // No edit list, which the index move refuses; no fast start either: the
    // index move puts the index first itself.
    AVDictionary* muxer = nullptr;
    av_dict_set(&muxer, "use_editlist", "0", 0);
    e = avformat_write_header(s->format, &muxer);
    av_dict_free(&muxer);
    if (e < 0) return fail("the encoders did not start", e);
    return Writer(std::move(s));
}

Result<nv12::Planes> Writer::picture() {
    AVFrame* f = state_->picture.get();
    // The encoder may still hold the previous picture's buffer.
    const int e = av_frame_make_writable(f);
    if (e < 0) return fail("memory for the encoder", e);
    return nv12::Planes{f->data[0], f->linesize[0], f->data[1], f->linesize[1]};
}

Status Writer::State::drain(AVCodecContext* codec, AVStream* stream) {
    AVPacket* p = packet.get();
    for (;;) {
        int e = avcodec_receive_packet(codec, p);
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
        if (e < 0) return fail("the encoder", e);
        p->stream_index = stream->index;
        if (codec == audio.get()) {
            // The AAC encoder's priming samples would start before zero,
            // which only an edit list could say; the track starts with them.
            p->pts += codec->initial_padding;
            p->dts += codec->initial_padding;
        } else if (p->duration == 0) {
            p->duration = 1;
        }
        av_packet_rescale_ts(p, codec->time_base, stream->time_base);
        e = av_interleaved_write_frame(format, p);
        if (e < 0) return fail("the encoder failed", e);
    }
}

Status Writer::write_picture(std::uint64_t frame) {
    State& s = *state_;
    s.picture->pts = static_cast<std::int64_t>(frame);
    const int e = avcodec_send_frame(s.video.get(), s.picture.get());
    if (e < 0) return fail("the encoder", e);
    return s.drain(s.video.get(), s.video_stream);
}

Status Writer::State::send_sound(int count) {
    AVFrame* f = sound.get();
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = static_cast<int>(kSampleRate);
    f->nb_samples = count;
    int e = av_channel_layout_copy(&f->ch_layout, &audio->ch_layout);
    if (e >= 0) e = av_frame_get_buffer(f, 0);
    if (e < 0) return fail("memory for the encoder", e);
    std::copy_n(left.begin(), count, reinterpret_cast<float*>(f->data[0]));
    std::copy_n(right.begin(), count, reinterpret_cast<float*>(f->data[1]));
    left.erase(left.begin(), left.begin() + count);
    right.erase(right.begin(), right.begin() + count);
    f->pts = sound_sent;
    sound_sent += count;
    e = avcodec_send_frame(audio.get(), f);
    if (e < 0) return fail("the encoder", e);
    return drain(audio.get(), audio_stream);
}

Status Writer::write_sound(std::span<const std::int16_t> samples) {
    State& s = *state_;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        s.left.push_back(static_cast<float>(samples[i]) / 32768.0f);
        s.right.push_back(static_cast<float>(samples[i + 1]) / 32768.0f);
    }
    const auto frame = static_cast<std::size_t>(s.audio->frame_size);
    while (s.left.size() >= frame) {
        if (Status st = s.send_sound(static_cast<int>(frame)); !st) return st;
    }
    return {};
}

Status Writer::finish() {
    State& s = *state_;
    if (s.finished) return {};
    if (!s.left.empty()) {
        // The encoder takes a short last frame; one that does not gets silence.
        const bool short_ok = (s.audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
        if (!short_ok) {
            s.left.resize(static_cast<std::size_t>(s.audio->frame_size), 0.0f);
            s.right.resize(s.left.size(), 0.0f);
        }
        if (Status st = s.send_sound(static_cast<int>(s.left.size())); !st) return st;
    }
    for (auto [codec, stream] : {std::pair{s.video.get(), s.video_stream}, std::pair{s.audio.get(), s.audio_stream}}) {
        const int e = avcodec_send_frame(codec, nullptr);
        if (e < 0) return fail("the encoder", e);
        if (Status st = s.drain(codec, stream); !st) return st;
    }
    int e = av_write_trailer(s.format);
    if (e < 0) return fail("the video could not be finished", e);
    e = avio_closep(&s.format->pb);
    if (e < 0) return fail("the video could not be finished", e);
    s.finished = true;
    return {};
}

}  // namespace corvalune::video::ff
