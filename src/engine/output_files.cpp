// The engine's output files: files with a large write buffer, path joining,
// and writes and closes that report their failures.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "log/logger.h"
#include "support/limits.h"
#include "support/output_dir.h"

using namespace QV_engine;

namespace {

// The copy of the output file's bytes (MIME_state::written_copy): begun when
// a decoder opens its file, given up when the file outgrows it.
void copy_written(const void* f, const void* data, std::size_t n) {
    auto& copy = mime_record().written_copy;
    if (f != copy.file) {
        return;
    }
    if (n > QV_limits::written_copy_bytes - copy.bytes.size()) {
        copy.file = nullptr;
        copy.bytes = std::string();
        return;
    }
    copy.bytes.append(static_cast<const char*>(data), n);
}

} // namespace

namespace QV_engine {

void output_gone(const void* f) noexcept {
    auto& copy = mime_record().written_copy;
    if (f == copy.file) {
        copy.file = nullptr;
        copy.whole = false;
    }
}

const std::string* written_start(const char* path) {
    const auto& start = mime_record().written_start;
    if (!start.closed || start.changes != OUTDIR_changes() || path == nullptr ||
        start.path != path) {
        return nullptr;
    }
    return &start.bytes;
}

const std::string* written_bytes(const char* path) {
    const MIME_record& mime = mime_record();
    const auto& copy = mime.written_copy;
    if (!copy.whole || mime.plain_loops || copy.changes != OUTDIR_changes() || path == nullptr ||
        copy.path != path) {
        return nullptr;
    }
    return &copy.bytes;
}

OutputFile::OutputFile(int fd, bool buffered) : fd_(fd) {
    if (buffered) {
        buffer_ = std::make_unique_for_overwrite<char[]>(MIME_OUTPUT_BUFFER);
    }
}

OutputFile::~OutputFile() {
    if (stream_ != nullptr) {
        output_gone(this);
        std::fclose(stream_); // before the buffer it was given goes
        return;
    }
    if (!closed_) {
        output_gone(this);
        (void)close();
    }
}

bool OutputFile::write_through(const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd_, data, n);
        if (done < 0) {
            error_ = true;
            return false;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool OutputFile::flush() {
    if (stream_ != nullptr) {
        return std::fflush(stream_) == 0;
    }
    // The buffer is free again whatever the write gave, as a stream's is.
    const std::size_t n = used_;
    used_ = 0;
    return n == 0 || write_through(buffer_.get(), n);
}

bool OutputFile::put(char c) {
    if (!buffer_) {
        return write_through(&c, 1);
    }
    if (putting_ && used_ == MIME_OUTPUT_BUFFER && !flush()) {
        return false;
    }
    putting_ = true;
    buffer_[used_++] = c;
    return true;
}

bool OutputFile::write(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    if (stream_ != nullptr) {
        // A line end (one or two bytes, held back by the text decoder) goes
        // into the buffer without the cost of a call to fwrite.
        if (n <= 2) {
            for (std::size_t i = 0; i < n; ++i) {
                if (putc_unlocked(static_cast<unsigned char>(bytes[i]), stream_) == EOF) {
                    return false;
                }
            }
            return true;
        }
        return std::fwrite(data, 1, n, stream_) == n;
    }
    if (n <= 2) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!put(bytes[i])) {
                return false;
            }
        }
        return true;
    }
    if (!buffer_) {
        return write_through(bytes, n);
    }
    // As the stream does: fill the free room (none before the first write),
    // then write the full buffer, then as many whole buffers' worth straight
    // from the data as it holds, and keep the rest.
    std::size_t room = putting_ ? MIME_OUTPUT_BUFFER - used_ : 0;
    std::size_t take = std::min(room, n);
    std::memcpy(buffer_.get() + used_, bytes, take);
    used_ += take;
    bytes += take;
    n -= take;
    if (n == 0) {
        return true;
    }
    const bool was_putting = putting_;
    putting_ = true;
    if (was_putting && !flush()) {
        return false;
    }
    const std::size_t direct = n - n % MIME_OUTPUT_BUFFER;
    if (direct > 0 && !write_through(bytes, direct)) {
        return false;
    }
    std::memcpy(buffer_.get(), bytes + direct, n - direct);
    used_ = n - direct;
    return true;
}

bool OutputFile::error() const {
    return stream_ != nullptr ? std::ferror(stream_) != 0 : error_;
}

int OutputFile::close() {
    if (stream_ != nullptr) {
        std::FILE* f = stream_;
        stream_ = nullptr;
        closed_ = true;
        return std::fclose(f) == 0 ? 0 : -1;
    }
    if (closed_) {
        return 0;
    }
    closed_ = true;
    bool written = !putting_ || flush();
    int saved = errno;
    if (::close(fd_) != 0) {
        return -1;
    }
    if (!written) {
        errno = saved;
        return -1;
    }
    return 0;
}

OutputPtr open_output(OUTDIR_fd& fd, const char* mode, bool buffered) {
    if (!fd) {
        return OutputPtr();
    }
    OutputPtr out;
    if (mime_record().plain_loops) {
        // The twin: a stdio stream with a buffer of the same size.
        std::FILE* f = ::fdopen(fd.get(), mode);
        if (f == nullptr) {
            return out;
        }
        fd.release();
        out = std::make_unique<OutputFile>(f);
        if (!buffered) {
            std::setvbuf(f, nullptr, _IONBF, 0);
        } else {
            auto buffer = std::make_unique_for_overwrite<char[]>(MIME_OUTPUT_BUFFER);
            if (std::setvbuf(f, buffer.get(), _IOFBF, MIME_OUTPUT_BUFFER) == 0) {
                out->adopt_stream_buffer(std::move(buffer));
            }
        }
    } else {
        out = std::make_unique<OutputFile>(fd.release(), buffered);
    }
    // The bytes of the file are kept while they fit: an output file replaces
    // the one kept before.
    auto& copy = mime_record().written_copy;
    copy.file = out.get();
    copy.whole = false;
    copy.path.clear();
    copy.bytes.clear();
    auto& start = mime_record().written_start;
    start.file = out.get();
    start.closed = false;
    start.path.clear();
    start.bytes.clear();
    start.size = 0;
    return out;
}

bool make_path(char* out, std::size_t size, const char* dir, const char* name, const char* who) {
    // "dir/name", put together without the formatter.
    const std::size_t dir_length = std::strlen(dir);
    const std::size_t name_length = std::strlen(name);
    if (dir_length + 1 + name_length < size) {
        std::memcpy(out, dir, dir_length);
        out[dir_length] = '/';
        std::memcpy(out + dir_length + 1, name, name_length + 1);
        return true;
    }
    LOGGER_log("%s:%d:%s:ERROR: The path '%s/%s' is longer than %zu bytes", FL, who, dir, name,
               size - 1);
    if (size > 0) {
        out[0] = '\0';
    }
    return false;
}

namespace {

// What follows the close of an output file: the manifest, which knows the
// file by its descriptor, is told after the close, so that it knows whether
// the bytes reported reached the file; the file's bytes kept in memory (when
// copied) now stand for the whole file; a failure is logged.
bool after_close(int fd, bool failed, int saved, bool copied, const char* path, const char* who) {
    if (failed) {
        MANIFEST_write_failed(fd, saved != 0 ? saved : EIO);
    }
    MANIFEST_closed(fd);
    if (copied && !failed) {
        auto& copy = mime_record().written_copy;
        copy.whole = true;
        copy.path = path;
        copy.changes = OUTDIR_changes();
    }
    if (failed) {
        note_failure(Outcome::cannot_write_output, std::string("cannot write to '") + path + "'",
                     saved);
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(saved != 0 ? saved : EIO));
    }
    return !failed;
}

} // namespace

bool close_output(FilePtr& file, const char* path, const char* who) {
    std::FILE* f = file.release();
    const int fd = fileno(f);
    bool failed = std::ferror(f) != 0;
    int saved = errno;
    auto& copy = mime_record().written_copy;
    const bool copied = f == copy.file;
    copy.file = nullptr;
    // Written out before the close, so that a failure is heard while the
    // file is still open (the manifest then reads back what it holds).
    if (!failed && std::fflush(f) != 0) {
        failed = true;
        saved = errno;
    }
    if (failed) {
        MANIFEST_write_failed(fd, saved != 0 ? saved : EIO);
    }
    if (std::fclose(f) != 0) {
        failed = true;
        saved = errno;
    }
    std::free(file.get_deleter().buffer);
    file.get_deleter().buffer = nullptr;
    return after_close(fd, failed, saved, copied, path, who);
}

bool write_bytes(std::FILE* f, const void* data, std::size_t n, const char* path, const char* who) {
    if (n == 0) {
        return true;
    }
    // A line end (one or two bytes, held back by the text decoder) goes into
    // the buffer without the cost of a call to fwrite.
    bool written = true;
    if (n <= 2) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n && written; ++i) {
            written = putc_unlocked(bytes[i], f) != EOF;
        }
    } else {
        written = std::fwrite(data, 1, n, f) == n;
    }
    if (!written) {
        const int error = errno;
        note_failure(Outcome::cannot_write_output, std::string("cannot write to '") + path + "'",
                     error);
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(error));
        MANIFEST_write_failed(fileno(f), error);
        return false;
    }
    if (MANIFEST_wants_bytes()) {
        MANIFEST_wrote(fileno(f), data, n);
    }
    copy_written(f, data, n);
    return true;
}

bool close_output(OutputPtr& file, const char* path, const char* who) {
    std::unique_ptr<OutputFile> out(file.release());
    const int fd = out->fd();
    bool failed = out->error();
    int saved = errno;
    auto& copy = mime_record().written_copy;
    const bool copied = out.get() == copy.file;
    copy.file = nullptr;
    auto& start = mime_record().written_start;
    const bool started = out.get() == start.file;
    start.file = nullptr;
    // Written out before the close, so that a failure is heard while the
    // file is still open (the manifest then reads back what it holds).
    if (!failed && !out->flush()) {
        failed = true;
        saved = errno;
    }
    if (failed) {
        MANIFEST_write_failed(fd, saved != 0 ? saved : EIO);
    }
    if (out->close() != 0) {
        failed = true;
        saved = errno;
    }
    if (started && !failed) {
        start.closed = true;
        start.path = path;
        start.changes = OUTDIR_changes();
    }
    return after_close(fd, failed, saved, copied, path, who);
}

namespace {

// Bytes of an output file, written or not, to the run's records: the
// manifest and the copy kept of the file.
void note_bytes(OutputFile* f, const void* data, std::size_t n) {
    if (MANIFEST_wants_bytes()) {
        MANIFEST_wrote(f->fd(), data, n);
    }
    copy_written(f, data, n);
    auto& start = mime_record().written_start;
    if (f == start.file) {
        if (start.bytes.size() < 4) {
            start.bytes.append(static_cast<const char*>(data), std::min(n, 4 - start.bytes.size()));
        }
        start.size += n;
    }
}

} // namespace

bool write_bytes(OutputFile* f, const void* data, std::size_t n, const char* path,
                 const char* who) {
    if (n == 0) {
        return true;
    }
    if (!f->write(data, n)) {
        const int error = errno;
        note_failure(Outcome::cannot_write_output, std::string("cannot write to '") + path + "'",
                     error);
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(error));
        MANIFEST_write_failed(f->fd(), error);
        return false;
    }
    note_bytes(f, data, n);
    return true;
}

bool PrefixOutput::write(const void* data, std::size_t n) {
    if (mode_ == Mode::whole) {
        return write_bytes(f_, data, n, path_, who_);
    }
    if (mode_ == Mode::spared) {
        note_bytes(f_, data, n);
        size_ += n;
        return true;
    }
    // The start: written, and kept until it is whole and can be tested.
    const auto* bytes = static_cast<const char*>(data);
    const std::size_t take = std::min(n, MIME_SNIFF_PREFIX - start_.size());
    if (!write_bytes(f_, bytes, take, path_, who_)) {
        mode_ = Mode::whole;
        start_ = std::string();
        return false;
    }
    size_ += take;
    start_.append(bytes, take);
    if (start_.size() < MIME_SNIFF_PREFIX) {
        return true;
    }
    mode_ =
        written_bytes_hold_mail(path_, start_.data(), start_.size()) ? Mode::whole : Mode::spared;
    start_ = std::string();
    return n == take || write(bytes + take, n - take);
}

bool PrefixOutput::finish() {
    if (mode_ != Mode::spared) {
        return true;
    }
    if (!f_->flush() || ftruncate(f_->fd(), static_cast<off_t>(size_)) != 0) {
        const int error = errno != 0 ? errno : EIO;
        note_failure(Outcome::cannot_write_output, std::string("cannot write to '") + path_ + "'",
                     error);
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who_, path_,
                   std::strerror(error));
        MANIFEST_write_failed(f_->fd(), error);
        return false;
    }
    return true;
}

bool drop_tail(OutputFile* f, std::size_t n, const char* path, const char* who) {
    off_t end = -1;
    if (f->flush()) {
        end = ::lseek(f->fd(), 0, SEEK_CUR);
    }
    if (end < static_cast<off_t>(n) || ftruncate(f->fd(), end - static_cast<off_t>(n)) != 0 ||
        ::lseek(f->fd(), 0, SEEK_END) < 0) {
        const int error = errno != 0 ? errno : EIO;
        note_failure(Outcome::cannot_write_output, std::string("cannot write to '") + path + "'",
                     error);
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(error));
        MANIFEST_write_failed(f->fd(), error);
        return false;
    }
    MANIFEST_dropped(f->fd(), n);
    auto& start = mime_record().written_start;
    if (f == start.file) {
        start.size -= std::min<std::uint64_t>(n, start.size);
        if (start.bytes.size() > start.size) {
            start.bytes.resize(static_cast<std::size_t>(start.size));
        }
    }
    auto& copy = mime_record().written_copy;
    if (f == copy.file) {
        copy.bytes.resize(copy.bytes.size() - std::min(n, copy.bytes.size()));
    }
    return true;
}

} // namespace QV_engine
