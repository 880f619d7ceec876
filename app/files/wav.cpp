/*
 * Writes stereo float renders to WAV files as 32-bit float, 24-bit or 16-bit samples through
 * libsndfile. WavWriter routes libsndfile's I/O through a Sink that owns an OutputFile and keeps
 * the first system error text. The OutputFile is committed only by a successful close. Callers
 * create a writer, call write any number of times, then close; dropping the writer closes
 * libsndfile without committing. write_wav does all three for a whole render, choosing a plain
 * RIFF header when the size is known to fit and RF64 otherwise.
 */
#include "app/files/wav.hpp"

#include <sndfile.h>
#include <sys/stat.h>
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

// Gives the bytes one sample takes on disk, used only to decide whether the data fits a plain
// header. The final return is reached only for a value outside the three enumerators.
std::uint64_t bytes_per_sample(Format format) {
    switch (format) {
        case Format::F32: return 4;
        case Format::S24: return 3;
        case Format::S16: return 2;
    }
    return 4;
}

// Maps each format to a libsndfile subtype, which create ORs with the container type.
int subtype(Format format) {
    switch (format) {
        case Format::F32: return SF_FORMAT_FLOAT;
        case Format::S24: return SF_FORMAT_PCM_24;
        case Format::S16: return SF_FORMAT_PCM_16;
    }
    return SF_FORMAT_FLOAT;
}

// For example, "Foo. " becomes "Foo".
std::string trimmed(std::string text) {
    // libsndfile ends some of its texts with a full stop; callers add context.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// Returns the C library's text for an errno value; for example, ENOSPC gives "No space left on
// device".
Error system_error(int errnum) {
    return Error{std::generic_category().message(errnum)};
}

// libsndfile stores the rate as int; larger values cannot be written.
Status writable_rate(std::uint32_t rate) {
    // 0x7FFFFFFF is the largest int, and zero is refused as well.
    if (rate == 0 || rate > 0x7FFFFFFFu)
        return Error{"a sample rate of " + std::to_string(rate) + " Hz cannot be written"};
    return Status::success();
}

}  // namespace

// The output file under libsndfile's virtual I/O, with the first error the
// system gave, which libsndfile would otherwise word its own way or, for the
// header written at close, not report at all.
struct WavWriter::Sink {
    // The OutputFile is owned here, so every path that drops the Sink also drops the uncommitted
    // output.
    OutputFile file;
    std::string error;  // empty while nothing failed

    // Keeps only the first reason, so later failures do not overwrite it, and returns -1 as
    // libsndfile's error value.
    sf_count_t failed(const std::string& reason) {
        if (error.empty()) error = reason;
        return -1;
    }
    sf_count_t failed() { return failed(system_error(errno).text); }

    // libsndfile passes back the user-data pointer given to sf_open_virtual, which is the Sink.
    static Sink& of(void* data) { return *static_cast<Sink*>(data); }

    // Reports the current size from fstat as the file's length.
    static sf_count_t length(void* data) {
        Sink& sink = of(data);
        struct stat info {};
        if (::fstat(sink.file.fd(), &info) != 0) return sink.failed();
        return info.st_size;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* data) {
        Sink& sink = of(data);
        const off_t at = ::lseek(sink.file.fd(), offset, whence);
        return at < 0 ? sink.failed() : at;
    }
    static sf_count_t tell(void* data) { return seek(0, SEEK_CUR, data); }
    // A read error is recorded and reported to libsndfile as zero bytes read.
    static sf_count_t read(void* into, sf_count_t count, void* data) {
        Sink& sink = of(data);
        const ssize_t n = ::read(sink.file.fd(), into, static_cast<std::size_t>(count));
        if (n < 0) {
            sink.failed();
            return 0;
        }
        return n;
    }
    // Hands the whole count to OutputFile::write. On failure it keeps that call's error text and
    // reports zero bytes written.
    static sf_count_t write(const void* from, sf_count_t count, void* data) {
        Sink& sink = of(data);
        const Status written =
            sink.file.write(std::span(static_cast<const std::uint8_t*>(from), static_cast<std::size_t>(count)));
        if (!written) {
            sink.failed(written.error());
            return 0;
        }
        return count;
    }
};

// Checks the rate before opening, so a bad rate creates no file. This overload opens through
// OutputFile::in_place, while write_wav uses replace.
Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t rate, Format format,
                                    std::optional<std::uint64_t> frames) {
    if (Status s = writable_rate(rate); !s) return Error{s.error()};
    Result<OutputFile> file = OutputFile::in_place(path);
    if (!file) return Error{file.error()};
    return create(std::move(file).value(), rate, format, frames);
}

Result<WavWriter> WavWriter::create(OutputFile file, std::uint32_t rate, Format format,
                                    std::optional<std::uint64_t> frames) {
    if (Status s = writable_rate(rate); !s) return Error{s.error()};
    // Refuses descriptors whose position cannot be queried with lseek.
    if (Status s = can_take(file); !s) return Error{s.error()};

    // The Sink lives on the heap so that its address, handed to libsndfile as user data, stays
    // fixed when the WavWriter is moved.
    auto sink = std::make_unique<Sink>(Sink{std::move(file), {}});
    SF_VIRTUAL_IO io{Sink::length, Sink::seek, Sink::read, Sink::write, Sink::tell};
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    // A plain header needs a known frame count whose data fits the limit. For example, 10007
    // frames of S24 take 10007 * 2 * 3 = 60042 bytes, well within it. With no count, RF64 is used.
    const bool plain = frames && *frames * 2 * bytes_per_sample(format) <= kPlainLimit;
    info.format = (plain ? SF_FORMAT_WAV : SF_FORMAT_RF64) | subtype(format);
    SNDFILE* opened = sf_open_virtual(&io, SFM_WRITE, &info, sink.get());
    if (opened == nullptr) {
        // The system error recorded by the Sink is preferred over libsndfile's own text. Returning
        // here drops the Sink and its uncommitted file.
        if (!sink->error.empty()) return Error{sink->error};
        return Error{trimmed(sf_strerror(nullptr))};
    }
    // For RF64, lets libsndfile write a plain RIFF WAVE header at close when the data turns out
    // small enough.
    if (!plain) sf_command(opened, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // A PEAK chunk is optional; without it a float header is the plain one.
    sf_command(opened, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return WavWriter(opened, std::move(sink), format);
}

// lseek fails on pipes and sockets with ESPIPE, and that text is returned.
Status WavWriter::can_take(const OutputFile& file) {
    if (::lseek(file.fd(), 0, SEEK_CUR) < 0) return system_error(errno);
    return Status::success();
}

WavWriter::WavWriter(SNDFILE* file, std::unique_ptr<Sink> sink, Format format)
    : file_(file), sink_(std::move(sink)), format_(format) {}

// file_ is exchanged for null so that the moved-from writer's destructor does not close the same
// SNDFILE.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      sink_(std::move(other.sink_)),
      format_(other.format_),
      floats_(std::move(other.floats_)),
      ints_(std::move(other.ints_)),
      shorts_(std::move(other.shorts_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        // The current SNDFILE and Sink are closed before being overwritten.
        release();
        file_ = std::exchange(other.file_, nullptr);
        sink_ = std::move(other.sink_);
        format_ = other.format_;
        floats_ = std::move(other.floats_);
        ints_ = std::move(other.ints_);
        shorts_ = std::move(other.shorts_);
    }
    return *this;
}

WavWriter::~WavWriter() { release(); }

void WavWriter::release() {
    // sf_close comes before dropping the Sink because closing writes the header through the Sink's
    // callbacks. Nothing is committed here.
    if (file_ != nullptr) sf_close(std::exchange(file_, nullptr));
    sink_.reset();
}

// The Sink's system error takes precedence; otherwise libsndfile's text for this handle is used.
std::string WavWriter::fault() const {
    if (sink_ && !sink_->error.empty()) return sink_->error;
    return trimmed(sf_strerror(file_));
}

Status WavWriter::write(std::span<const float> left, std::span<const float> right) {
    if (file_ == nullptr) return Error{"the file is already closed"};
    // Only frames that both channels have are written; for example, 4000 left and 1000 right
    // samples give 1000 frames.
    const std::size_t frames = std::min(left.size(), right.size());
    // Converts in chunks of kChunk frames into member buffers reused across calls, so 10007 frames
    // go as 4096, 4096 and 1815.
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
                // Converted as ints at 16 bits with no shift, then narrowed to int16 for
                // sf_writef_short.
                ints_.resize(2 * n);
                interleave_integers(l, r, 16, 0, ints_);
                shorts_.resize(2 * n);
                std::transform(ints_.begin(), ints_.end(), shorts_.begin(),
                               [](std::int32_t v) { return static_cast<std::int16_t>(v); });
                written = sf_writef_short(file_, shorts_.data(), static_cast<sf_count_t>(n));
                break;
            }
        }
        // A short count stops the write, and so does any error the Sink recorded even when the
        // count is full.
        if (written != static_cast<sf_count_t>(n) || !sink_->error.empty()) return Error{fault()};
    }
    return Status::success();
}

Status WavWriter::update_header() {
    if (file_ == nullptr) return Error{"the file is already closed"};
    // Rewrites the header with the frames so far, then flushes to disk. fsync's result does not
    // affect the return; only errors recorded by the Sink are reported.
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    (void)::fsync(sink_->file.fd());
    if (!sink_->error.empty()) return Error{fault()};
    return Status::success();
}

Status WavWriter::close() {
    if (file_ == nullptr) return Error{"the file is already closed"};
    // file_ is cleared at once, so any later close or write reports the file as already closed.
    const int code = sf_close(std::exchange(file_, nullptr));
    // Dropped on every way out: a file that is not committed is removed.
    const std::unique_ptr<Sink> sink = std::move(sink_);
    // The Sink's system error outranks libsndfile's close code, which is turned into text only
    // when the Sink recorded nothing.
    if (!sink->error.empty()) return Error{sink->error};
    if (code != 0) return Error{trimmed(sf_error_number(code))};
    // The commit is reached only after libsndfile has closed without error, so the finished header
    // is written before the output takes the path.
    return sink->file.commit();
}

Status write_wav(const std::filesystem::path& path, const Rendered& rendered, Format format) {
    // Refused before anything is created.
    if (Status s = writable_rate(rendered.sample_rate); !s) return s;
    Result<OutputFile> file = OutputFile::replace(path);
    if (!file) return Error{file.error()};
    return write_wav(std::move(file).value(), rendered, format);
}

Status write_wav(OutputFile file, const Rendered& rendered, Format format) {
    // The frame count is known here, so create can choose a plain header when the data fits.
    const std::uint64_t frames = std::min(rendered.left.size(), rendered.right.size());
    Result<WavWriter> writer = WavWriter::create(std::move(file), rendered.sample_rate, format, frames);
    if (!writer) return Error{writer.error()};
    const Status written = writer->write(rendered.left, rendered.right);
    // On failure the writer is dropped unclosed, so nothing is committed.
    if (!written) return written;
    return writer->close();
}

}  // namespace corvalune::app
