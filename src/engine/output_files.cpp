// The engine's output files: streams with a large buffer, path joining, and
// writes and closes that report their failures.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "log/logger.h"
#include "support/limits.h"
#include "support/output_dir.h"

using namespace QV_engine;

namespace {

// The copy of the output file's bytes (MIME_state::written_copy): begun when
// a decoder opens its file, given up when the file outgrows it.
void copy_written(std::FILE* f, const void* data, std::size_t n) {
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

void output_gone(std::FILE* f) noexcept {
    auto& copy = mime_record().written_copy;
    if (f == copy.file) {
        copy.file = nullptr;
        copy.whole = false;
    }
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

FilePtr open_output(OUTDIR_fd& fd, const char* mode, bool buffered) {
    if (!fd) {
        return FilePtr();
    }
    FilePtr f(::fdopen(fd.get(), mode));
    if (!f) {
        return f;
    }
    fd.release();
    // The bytes of the file are kept while they fit: an output file replaces
    // the one kept before.
    auto& copy = mime_record().written_copy;
    copy.file = f.get();
    copy.whole = false;
    copy.path.clear();
    copy.bytes.clear();
    if (!buffered) {
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
    } else {
        // Without a buffer of its own the stream keeps its small default one.
        auto* buffer = static_cast<char*>(std::malloc(MIME_OUTPUT_BUFFER));
        if (buffer != nullptr && std::setvbuf(f.get(), buffer, _IOFBF, MIME_OUTPUT_BUFFER) == 0) {
            f.get_deleter().buffer = buffer;
        } else {
            std::free(buffer);
        }
    }
    return f;
}

bool make_path(char* out, std::size_t size, const char* dir, const char* name, const char* who) {
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        LOGGER_log("%s:%d:%s:ERROR: The path '%s/%s' is longer than %zu bytes", FL, who, dir, name,
                   size - 1);
        out[0] = '\0';
        return false;
    }
    return true;
}

bool close_output(FilePtr& file, const char* path, const char* who) {
    std::FILE* f = file.release();
    const int fd = fileno(f);
    bool failed = std::ferror(f) != 0;
    int saved = errno;
    auto& copy = mime_record().written_copy;
    const bool copied = f == copy.file;
    copy.file = nullptr;
    if (std::fclose(f) != 0) {
        failed = true;
        saved = errno;
    }
    // The manifest knows the file by its descriptor: told after the close,
    // so that it knows whether the bytes reported reached the file.
    if (failed) {
        MANIFEST_size_unsure(fd);
    }
    MANIFEST_closed(fd);
    if (copied && !failed) {
        copy.whole = true;
        copy.path = path;
        copy.changes = OUTDIR_changes();
    }
    std::free(file.get_deleter().buffer);
    file.get_deleter().buffer = nullptr;
    if (failed) {
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(saved != 0 ? saved : EIO));
    }
    return !failed;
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
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(errno));
        MANIFEST_size_unsure(fileno(f));
        return false;
    }
    if (MANIFEST_wants_bytes()) {
        MANIFEST_wrote(fileno(f), data, n);
    }
    copy_written(f, data, n);
    return true;
}

bool drop_tail(std::FILE* f, std::size_t n, const char* path, const char* who) {
    off_t end = -1;
    if (std::fflush(f) == 0) {
        end = ftello(f);
    }
    if (end < static_cast<off_t>(n) || ftruncate(fileno(f), end - static_cast<off_t>(n)) != 0 ||
        fseeko(f, 0, SEEK_END) != 0) {
        LOGGER_log("%s:%d:%s:ERROR: Cannot write to '%s' (%s)", FL, who, path,
                   std::strerror(errno != 0 ? errno : EIO));
        MANIFEST_size_unsure(fileno(f));
        return false;
    }
    MANIFEST_dropped(fileno(f), n);
    auto& copy = mime_record().written_copy;
    if (f == copy.file) {
        copy.bytes.resize(copy.bytes.size() - std::min(n, copy.bytes.size()));
    }
    return true;
}

} // namespace QV_engine
