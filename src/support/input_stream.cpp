#include "support/input_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"
#include "support/limits.h"
#include "support/line_scan.h"

std::unique_ptr<InputStream> InputStream::open_file(const char* path, Mode mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The file is always opened in binary: text mode is done by read(). It
    // is read through its descriptor: the readers ask for whole blocks, each
    // one read(2).
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Read from start to end: a larger read-ahead where the file is not
    // cached yet. Only advice; a failure changes nothing. A file that one
    // block of the readers holds gains nothing from it.
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_size > small_file_bytes) {
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    auto stream = std::make_unique<InputStream>(Token{});
    stream->fd_ = fd;
    stream->text_ = (mode == Mode::text);
    stream->directory_ = known && S_ISDIR(st.st_mode);
    stream->size_known_ = known && S_ISREG(st.st_mode);
    stream->size_ = stream->size_known_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    return stream;
}

std::unique_ptr<InputStream> InputStream::open_descriptor(int fd, Mode mode) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto stream = std::make_unique<InputStream>(Token{});
    stream->fd_ = fd;
    stream->text_ = (mode == Mode::text);
    return stream;
}

std::unique_ptr<InputStream> InputStream::open_owned(std::FILE* file, Mode mode) {
    auto stream = std::make_unique<InputStream>(Token{});
    stream->file_ = file;
    stream->owns_file_ = true;
    stream->text_ = (mode == Mode::text);
    return stream;
}

std::unique_ptr<InputStream> InputStream::open_stdin(Mode mode) {
    return open_borrowed(stdin, mode);
}

std::unique_ptr<InputStream> InputStream::open_borrowed(std::FILE* file, Mode mode) {
    auto stream = std::make_unique<InputStream>(Token{});
    stream->file_ = file;
    stream->owns_file_ = false;
    stream->text_ = (mode == Mode::text);
    return stream;
}

std::unique_ptr<InputStream> InputStream::open_memory(const void* data, std::size_t size,
                                                      Mode mode) {
    std::vector<Piece> pieces;
    if (data != nullptr && size > 0) {
        pieces.push_back({data, size});
    }
    return open_pieces(std::move(pieces), mode);
}

std::unique_ptr<InputStream> InputStream::open_pieces(std::vector<Piece> pieces, Mode mode) {
    auto stream = std::make_unique<InputStream>(Token{});
    stream->pieces_ = std::move(pieces);
    stream->text_ = (mode == Mode::text);
    return stream;
}

InputStream::~InputStream() {
    if (file_ != nullptr && owns_file_) {
        std::fclose(file_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t InputStream::read_raw(char* buffer, std::size_t n) {
    std::size_t got = 0;
    if (n > 0 && pending_ >= 0) {
        buffer[got++] = static_cast<char>(pending_);
        pending_ = -1;
    }
    if (raw_ahead_at_ < raw_ahead_.size()) {
        const std::size_t take = std::min(n - got, raw_ahead_.size() - raw_ahead_at_);
        std::memcpy(buffer + got, raw_ahead_.data() + raw_ahead_at_, take);
        raw_ahead_at_ += take;
        got += take;
    }
    if (got == n || raw_eof_) {
        return got;
    }
    if (fd_ >= 0) {
        // As an unbuffered stdio stream reads: read(2) until n bytes, the
        // end or an error (which a later read tries again).
        std::size_t r = 0;
        while (got < n) {
            const ssize_t done = ::read(fd_, buffer + got, n - got);
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                if (done == 0) {
                    raw_eof_ = true;
                } else {
                    error_ = true;
                    if (!failed_) {
                        failed_errno_ = errno;
                    }
                    failed_ = true;
                }
                break;
            }
            const auto count = static_cast<std::size_t>(done);
            got += count;
            r += count;
            fd_read_ += count;
            if (got < n && size_known_ && fd_read_ >= size_) {
                // A short read of a regular file up to its size: the end.
                raw_eof_ = true;
                break;
            }
        }
        if (on_read_ != nullptr && r > 0) {
            on_read_(r);
        }
        return got;
    }
    if (file_ != nullptr) {
        std::size_t r = std::fread(buffer + got, 1, n - got, file_);
        got += r;
        if (on_read_ != nullptr && r > 0) {
            on_read_(r);
        }
        if (got < n) {
            if (std::feof(file_)) {
                raw_eof_ = true;
            } else if (std::ferror(file_)) {
                // Keep the system's error for the caller's message; clear the
                // stream's flag so that a later read tries again.
                int saved = errno;
                std::clearerr(file_);
                errno = saved;
                error_ = true;
                if (!failed_) {
                    failed_errno_ = saved;
                }
                failed_ = true;
            }
        }
        return got;
    }
    while (got < n && piece_ < pieces_.size()) {
        const Piece& piece = pieces_[piece_];
        std::size_t left = piece.size - piece_pos_;
        std::size_t take = (n - got < left) ? n - got : left;
        if (take > 0) {
            std::memcpy(buffer + got, static_cast<const char*>(piece.data) + piece_pos_, take);
            piece_pos_ += take;
            got += take;
        }
        if (piece_pos_ == piece.size) {
            ++piece_;
            piece_pos_ = 0;
        }
    }
    if (got < n) {
        raw_eof_ = true;
    }
    return got;
}

std::size_t InputStream::translate(char* buffer, std::size_t start, std::size_t end) {
    // Two copies of the loop, so that a stream that records nothing pays for
    // no test per CR.
    return track_drops_ ? translate_as<true>(buffer, start, end)
                        : translate_as<false>(buffer, start, end);
}

template <bool track>
std::size_t InputStream::translate_as(char* buffer, std::size_t start, std::size_t end) {
    // One search finds the first CR and tells, on the way, whether the range
    // holds a NUL before it.
    std::size_t first = start + LS_find_cr_or_nul(buffer + start, end - start);
    if (first == end) {
        return end;
    }
    plain_ = false;
    char* cr = static_cast<char*>(std::memchr(buffer + first, '\r', end - first));
    if (cr == nullptr) {
        return end;
    }
    std::size_t write = static_cast<std::size_t>(cr - buffer);
    std::size_t read = write;
    // buffer[read] is a CR.
    std::size_t last_run = 0; // bytes between the last two CRs
    for (;;) {
        std::size_t since_cr = 0;
        if (last_run < 16) {
            // Byte by byte while CRs come close together (CR LF line ends
            // of short lines, runs of CRs), where a search per CR would cost
            // more.
            while (read + 1 < end && since_cr < 16) {
                const char c = buffer[read++];
                if (c == '\r') {
                    since_cr = 0;
                    if (buffer[read] == '\n') {
                        if constexpr (track) {
                            dropped_cr(write);
                        }
                        continue;
                    }
                } else {
                    ++since_cr;
                }
                buffer[write++] = c;
            }
        } else if (read + 1 < end) {
            // The CR alone; the run after it is searched at once.
            if (buffer[read + 1] != '\n') {
                buffer[write++] = '\r';
            } else if constexpr (track) {
                dropped_cr(write);
            }
            ++read;
        }
        if (read + 1 >= end) {
            // The last byte: a CR there waits for the next byte.
            if (buffer[read] == '\r') {
                held_cr_ = true;
            } else {
                buffer[write++] = buffer[read];
            }
            return write;
        }
        // A longer run: move it up to the next CR in one piece.
        char* next = static_cast<char*>(std::memchr(buffer + read, '\r', end - read));
        std::size_t run_end = (next != nullptr) ? static_cast<std::size_t>(next - buffer) : end;
        std::size_t run = run_end - read;
        if (write != read) {
            std::memmove(buffer + write, buffer + read, run);
        }
        write += run;
        read = run_end;
        last_run = since_cr + run;
        if (read == end) {
            return write;
        }
    }
}

void InputStream::unread(std::string bytes) {
    bytes.append(unread_, unread_at_, std::string::npos);
    unread_ = std::move(bytes);
    unread_at_ = 0;
}

std::string InputStream::peek_raw(std::size_t n) {
    std::string ahead(n, '\0');
    const std::size_t got = read_raw(ahead.data(), n);
    ahead.resize(got);
    raw_ahead_.insert(raw_ahead_at_, ahead);
    return ahead;
}

std::size_t InputStream::read(char* buffer, std::size_t n) {
    error_ = false;
    plain_ = false;
    if (buffer == nullptr || n == 0) {
        return 0;
    }
    if (unread_at_ < unread_.size()) {
        const std::size_t take = std::min(n, unread_.size() - unread_at_);
        std::memcpy(buffer, unread_.data() + unread_at_, take);
        unread_at_ += take;
        if (unread_at_ == unread_.size()) {
            std::string().swap(unread_);
            unread_at_ = 0;
        }
        if (take == n) {
            return n;
        }
        // The bytes given back are not counted as delivered a second time.
        return take + read(buffer + take, n - take);
    }
    if (!text_) {
        std::size_t got = read_raw(buffer, n);
        eof_ = eof_ || raw_eof_;
        return got;
    }

    std::size_t out = 0;
    // Cleared by translate() on a CR or a NUL, and below when a CR held from
    // the last read or a byte read ahead comes first.
    plain_ = !held_cr_ && pending_ < 0;
    while (out < n) {
        std::size_t start = out;
        std::size_t room = n - out;
        std::size_t end;
        if (held_cr_) {
            if (room == 1) {
                // One byte of room: settle the held CR by reading one byte ahead.
                char next;
                std::size_t got = read_raw(&next, 1);
                if (got == 0) {
                    if (!error_) {
                        held_cr_ = false;
                        buffer[out++] = '\r';
                    }
                } else if (next == '\n') {
                    held_cr_ = false;
                    if (track_drops_) {
                        dropped_cr(out);
                    }
                    buffer[out++] = '\n';
                } else if (next == '\r') {
                    buffer[out++] = '\r'; // the new CR is held in its place
                } else {
                    held_cr_ = false;
                    buffer[out++] = '\r';
                    pending_ = static_cast<unsigned char>(next);
                }
                break;
            }
            buffer[out] = '\r';
            held_cr_ = false;
            std::size_t got = read_raw(buffer + out + 1, room - 1);
            if (got == 0) {
                if (error_) {
                    held_cr_ = true; // not yet known: keep it for a later read
                } else {
                    ++out; // the end of the data: the CR stands alone
                }
                break;
            }
            end = out + 1 + got;
        } else {
            std::size_t got = read_raw(buffer + out, room);
            if (got == 0) {
                break;
            }
            end = out + got;
        }
        bool short_read = (end - start) < room;
        out = translate(buffer, start, end);
        if (short_read) {
            if (held_cr_ && raw_eof_ && pending_ < 0) {
                held_cr_ = false;
                buffer[out++] = '\r';
            }
            break;
        }
    }
    eof_ = eof_ || (raw_eof_ && pending_ < 0 && !held_cr_);
    delivered_ += out;
    return out;
}

void InputStream::dropped_cr(std::size_t at) {
    if (drops_.size() - drops_head_ >= QV_limits::dropped_crs_tracked) {
        // The oldest is counted as passed: positions asked for before it are
        // then mapped one byte too far.
        if (!drops_full_) {
            drops_full_ = true;
            LOGGER_log("%s:%d:InputStream::read:WARNING: More than %zu dropped carriage "
                       "returns lie beyond the last position mapped: earlier positions are "
                       "mapped as if after them",
                       FL, QV_limits::dropped_crs_tracked);
        }
        pass_drop();
    }
    drops_.push_back(delivered_ + at);
}

void InputStream::pass_drop() {
    ++drops_head_;
    ++drops_passed_;
    if (drops_head_ == drops_.size()) {
        drops_.clear();
        drops_head_ = 0;
    } else if (drops_head_ >= 4096 && drops_head_ * 2 >= drops_.size()) {
        // The passed half goes: the list stays at most twice what it holds.
        drops_.erase(drops_.begin(), drops_.begin() + static_cast<std::ptrdiff_t>(drops_head_));
        drops_head_ = 0;
    }
}

std::uint64_t InputStream::raw_offset(std::uint64_t at) {
    while (drops_head_ < drops_.size() && drops_[drops_head_] <= at) {
        pass_drop();
    }
    return at + drops_passed_;
}

namespace {

// Free slabs beyond this many are given back rather than kept for reuse;
// slabs held by callers are not bounded here but by what the callers hold.
constexpr std::size_t kept_slabs_max = 128;

// Slabs are aligned to and sized in huge pages where the system offers them:
// the kernel's copy into a slab and every later scan of it then cross a page
// boundary once per 2 MiB instead of once per 4 KiB.
constexpr std::size_t slab_alignment = 2 * 1024 * 1024;

std::shared_ptr<char[]> new_slab(std::size_t bytes) {
    std::size_t rounded = (bytes + slab_alignment - 1) / slab_alignment * slab_alignment;
    void* memory = std::aligned_alloc(slab_alignment, rounded);
    if (memory == nullptr) {
        return nullptr;
    }
    // Only advice: without huge pages the slab works the same.
    (void)madvise(memory, rounded, MADV_HUGEPAGE);
    return std::shared_ptr<char[]>(static_cast<char*>(memory), [](char* slab) { std::free(slab); });
}

} // namespace

void InputStream::keep_in_memory(std::size_t slab_bytes) {
    if (file_ != nullptr || fd_ >= 0) {
        slab_bytes_ = slab_bytes;
    }
}

std::shared_ptr<const char[]> InputStream::hold(const char* data, std::size_t n) const {
    if (!slab_ || data == nullptr) {
        return nullptr;
    }
    const char* begin = slab_.get();
    // Compared as addresses: data may point anywhere.
    auto at = reinterpret_cast<std::uintptr_t>(data);
    auto lo = reinterpret_cast<std::uintptr_t>(begin);
    if (at < lo || at - lo > slab_fill_ || n > slab_fill_ - (at - lo)) {
        return nullptr;
    }
    return slab_;
}

std::size_t InputStream::read_in_place(std::size_t n, const char** data) {
    plain_ = false;
    if (n == 0) {
        return 0;
    }
    if (slab_bytes_ > 0) {
        if (n > slab_bytes_) {
            return 0;
        }
        if (!slab_ || slab_bytes_ - slab_fill_ < n) {
            // A fresh slab: one of the kept ones that nobody holds any more,
            // or a new one.
            slab_.reset();
            slab_fill_ = 0;
            for (auto& kept : slabs_) {
                if (kept.use_count() == 1) {
                    slab_ = kept;
                    break;
                }
            }
            if (!slab_) {
                slab_ = new_slab(slab_bytes_);
                if (!slab_) {
                    return 0;
                }
                if (slabs_.size() < kept_slabs_max) {
                    slabs_.push_back(slab_);
                }
            }
        }
        char* at = slab_.get() + slab_fill_;
        std::size_t got = read(at, n);
        if (got == 0) {
            return 0;
        }
        slab_fill_ += got;
        *data = at;
        return got;
    }
    if (text_ || file_ != nullptr || fd_ >= 0 || pending_ >= 0 || unread_at_ < unread_.size() ||
        raw_ahead_at_ < raw_ahead_.size()) {
        return 0;
    }
    while (piece_ < pieces_.size() && piece_pos_ == pieces_[piece_].size) {
        ++piece_;
        piece_pos_ = 0;
    }
    if (piece_ >= pieces_.size()) {
        return 0; // the end: read() reports it
    }
    const Piece& piece = pieces_[piece_];
    const std::size_t left = piece.size - piece_pos_;
    const bool last = piece_ + 1 == pieces_.size();
    if (left < n && !last) {
        return 0;
    }
    const std::size_t take = (n < left) ? n : left;
    *data = static_cast<const char*>(piece.data) + piece_pos_;
    piece_pos_ += take;
    if (take < n) {
        raw_eof_ = true;
        eof_ = true;
    }
    error_ = false;
    return take;
}

int InputStream::get() {
    char c;
    if (read(&c, 1) == 0) {
        return -1;
    }
    return static_cast<unsigned char>(c);
}
