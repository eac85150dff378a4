// The engine's output files: streams with a large buffer, path joining, and
// writes and closes that report their failures.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "log/logger.h"
#include "support/output_dir.h"

using namespace QV_engine;

namespace QV_engine {

FilePtr open_output(OUTDIR_fd& fd, const char* mode, bool buffered) {
    if (!fd) {
        return FilePtr();
    }
    FilePtr f(::fdopen(fd.get(), mode));
    if (!f) {
        return f;
    }
    fd.release();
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
    MANIFEST_closed(fileno(f));
    bool failed = std::ferror(f) != 0;
    int saved = errno;
    if (std::fclose(f) != 0) {
        failed = true;
        saved = errno;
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
        return false;
    }
    if (MANIFEST_on()) {
        MANIFEST_wrote(fileno(f), data, n);
    }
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
        return false;
    }
    MANIFEST_dropped(fileno(f), n);
    return true;
}

} // namespace QV_engine
