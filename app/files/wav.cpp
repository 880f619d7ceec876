#include "app/files/wav.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "app/files/output_file.hpp"
#include "app/files/samples.hpp"

namespace corvalune::app {

namespace {

// Frames converted and handed to libsndfile at a time.
constexpr std::size_t kChunk = 4096;

// The RIFF sizes are 32-bit; the header's chunks need well under 1 KiB of
// what is left beside the data.
constexpr std::uint64_t kPlainLimit = 0xFFFFFFFFull - 1024;

std::uint64_t bytes_per_sample(Format format) {
    switch (format) {
        case Format::F32: return 4;
        case Format::S24: return 3;
        case Format::S16: return 2;
    }
    return 4;
}

int subtype(Format format) {
    switch (format) {
        case Format::F32: return SF_FORMAT_FLOAT;
        case Format::S24: return SF_FORMAT_PCM_24;
        case Format::S16: return SF_FORMAT_PCM_16;
    }
    return SF_FORMAT_FLOAT;
}

std::string sndfile_fault(SNDFILE* file) {
    std::string text = sf_strerror(file);
    // libsndfile ends some of its texts with a full stop; callers add context.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t rate, Format format,
                                    std::optional<std::uint64_t> frames) {
    // libsndfile stores the rate as int; larger values cannot be written.
    if (rate == 0 || rate > 0x7FFFFFFFu)
        return Error{"a sample rate of " + std::to_string(rate) + " Hz cannot be written"};
    Result<int> fd = open_output(path);
    if (!fd) return Error{fd.error()};

    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    const bool plain = frames && *frames * 2 * bytes_per_sample(format) <= kPlainLimit;
    info.format = (plain ? SF_FORMAT_WAV : SF_FORMAT_RF64) | subtype(format);
    SNDFILE* file = sf_open_fd(*fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        const std::string fault = sndfile_fault(nullptr);
        ::close(*fd);
        return Error{fault};
    }
    if (!plain) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // A PEAK chunk is optional; without it a float header is the plain one.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return WavWriter(file, *fd, format);
}

WavWriter::WavWriter(SNDFILE* file, int fd, Format format) : file_(file), fd_(fd), format_(format) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      floats_(std::move(other.floats_)),
      ints_(std::move(other.ints_)),
      shorts_(std::move(other.shorts_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::exchange(other.file_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        format_ = other.format_;
        floats_ = std::move(other.floats_);
        ints_ = std::move(other.ints_);
        shorts_ = std::move(other.shorts_);
    }
    return *this;
}

WavWriter::~WavWriter() { release(); }

void WavWriter::release() {
    if (file_ != nullptr) sf_close(file_);
    if (fd_ >= 0) ::close(fd_);
    file_ = nullptr;
    fd_ = -1;
}

Status WavWriter::write(std::span<const float> left, std::span<const float> right) {
    if (file_ == nullptr) return Error{"the file is already closed"};
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t start = 0; start < frames; start += kChunk) {
        const std::size_t n = std::min(kChunk, frames - start);
        const auto l = left.subspan(start, n);
        const auto r = right.subspan(start, n);
        sf_count_t written = 0;
        switch (format_) {
            case Format::F32:
                floats_.resize(2 * n);
                for (std::size_t k = 0; k < n; ++k) {
                    floats_[2 * k] = l[k];
                    floats_[2 * k + 1] = r[k];
                }
                written = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(n));
                break;
            case Format::S24:
                // libsndfile keeps the top 24 bits of a 32-bit int: the
                // converted value shifted up by 8 passes through unchanged.
                ints_.resize(2 * n);
                interleave_integers(l, r, 24, 8, ints_);
                written = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(n));
                break;
            case Format::S16: {
                ints_.resize(2 * n);
                interleave_integers(l, r, 16, 0, ints_);
                shorts_.resize(2 * n);
                std::transform(ints_.begin(), ints_.end(), shorts_.begin(),
                               [](std::int32_t v) { return static_cast<std::int16_t>(v); });
                written = sf_writef_short(file_, shorts_.data(), static_cast<sf_count_t>(n));
                break;
            }
        }
        if (written != static_cast<sf_count_t>(n)) return Error{sndfile_fault(file_)};
    }
    return Status::success();
}

Status WavWriter::update_header() {
    if (file_ == nullptr) return Error{"the file is already closed"};
    sf_write_sync(file_);
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return Status::success();
}

Status WavWriter::close() {
    if (file_ == nullptr) return Error{"the file is already closed"};
    const int code = sf_close(std::exchange(file_, nullptr));
    const int fd = std::exchange(fd_, -1);
    const int closed = ::close(fd);
    const int errnum = errno;
    if (code != 0) {
        std::string text = sf_error_number(code);
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        return Error{text};
    }
    if (closed != 0) return Error{std::generic_category().message(errnum)};
    return Status::success();
}

Status write_wav(const std::filesystem::path& path, const Rendered& rendered, Format format) {
    const std::uint64_t frames = std::min(rendered.left.size(), rendered.right.size());
    Result<WavWriter> writer = WavWriter::create(path, rendered.sample_rate, format, frames);
    if (!writer) return Error{writer.error()};
    const Status written = writer->write(rendered.left, rendered.right);
    if (!written) return written;
    return writer->close();
}

}  // namespace corvalune::app
