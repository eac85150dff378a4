// TNEF ("winmail.dat") decoding: loads a container that the engine has
// written to the output directory, walks its attribute records and writes
// every attachment under its title, plus each compressed RTF message body as
// "XAM_<n>.rtf".
//
// The container file is mapped read-only and decoded in place; attachment
// data is written straight from the mapping. The pages of the mapping are
// handed back as the walk and the writes pass over them, so the resident set
// stays a few megabytes whatever the size of the container. A file that
// cannot be mapped (or an empty one) is read whole into memory instead. Every
// read is tested against the end of the container (or of the record being
// walked) with 64-bit arithmetic, so no length field, however large, can move
// a read outside the data.
//
// One file over the usual size: the mapping, the attribute walk, the
// property reader and the compressed-RTF decompressor work on one module
// record (the container, the attachment being assembled) and are used only
// together.

#include "formats/tnef.h"

#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/filename_filters.h"
#include "support/limits.h"
#include "support/written_files.h"
#include "support/output_dir.h"
#include "support/run_context.h"
#include "support/stdio_file.h"
#include "support/strutil.h"

namespace {

constexpr std::uint32_t TNEF_SIGNATURE = 0x223E9F78;

// Attributes acted on; each is compared as one 32-bit value (type in the high
// 16 bits, identifier in the low 16 bits).
constexpr std::uint32_t ATT_ATTACH_REND_DATA = 0x00069002;
constexpr std::uint32_t ATT_ATTACH_DATA = 0x0006800F;
constexpr std::uint32_t ATT_ATTACH_TITLE = 0x00018010;
constexpr std::uint32_t ATT_MSG_PROPS = 0x00069003;
constexpr std::uint32_t ATT_TNEF_VERSION = 0x00089006;

// The message property holding the compressed RTF body (binary type).
constexpr std::uint32_t PROP_RTF_COMPRESSED = 0x10090102;

// Property types (low 16 bits of a property tag).
constexpr std::uint32_t PT_I2 = 0x0002;
constexpr std::uint32_t PT_LONG = 0x0003;
constexpr std::uint32_t PT_R4 = 0x0004;
constexpr std::uint32_t PT_DOUBLE = 0x0005;
constexpr std::uint32_t PT_CURRENCY = 0x0006;
constexpr std::uint32_t PT_APPTIME = 0x0007;
constexpr std::uint32_t PT_ERROR = 0x000A;
constexpr std::uint32_t PT_BOOLEAN = 0x000B;
constexpr std::uint32_t PT_I8 = 0x0014;
constexpr std::uint32_t PT_STRING8 = 0x001E;
constexpr std::uint32_t PT_SYSTIME = 0x0040;
constexpr std::uint32_t PT_BINARY = 0x0102;

constexpr std::uint64_t ATTRIBUTES_START = 6; // after signature and key
constexpr std::uint64_t RECORD_HEAD = 9;      // level, attribute, length
constexpr std::uint64_t RECORD_OVERHEAD = 11; // head plus the 2-byte checksum

constexpr int PATH_SIZE = QV_limits::path_bytes; // output directory and formed paths
constexpr int NAME_SIZE = QV_limits::tnef_title_bytes; // attachment title: at most 255 bytes + NUL

constexpr std::uint32_t READ_32_FAILED = 0xFFFFFFFFu;
constexpr std::uint16_t READ_16_FAILED = 0xFFFFu;

// A mapped container is walked and written in steps of this many bytes; the
// pages of each step are handed back when it is done.
constexpr std::uint64_t RESIDENT_STEP = 1024u * 1024u;

using FilePtr = StdioFile;

// A read-only private mapping of a whole file, unmapped when it goes out of
// scope.
class FileMapping {
  public:
    FileMapping() = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() { unmap(); }

    // Maps size bytes of the open file fd; false (errno set) when it cannot.
    bool map(int fd, std::uint64_t size) {
        unmap();
        if (size == 0 || size > SIZE_MAX) {
            errno = EINVAL;
            return false;
        }
        void* base = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (base == MAP_FAILED) {
            return false;
        }
        base_ = static_cast<unsigned char*>(base);
        size_ = static_cast<std::size_t>(size);
        const long page = sysconf(_SC_PAGESIZE);
        page_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096u;
        // Read ahead and drop behind: the walk goes from the front to the end.
        madvise(base_, size_, MADV_SEQUENTIAL);
        return true;
    }

    void unmap() {
        if (base_ != nullptr) {
            munmap(base_, size_);
            base_ = nullptr;
            size_ = 0;
        }
    }

    const unsigned char* data() const { return base_; }
    std::uint64_t size() const { return size_; }

    // True when [p, p + n) lies inside the mapping.
    bool holds(const unsigned char* p, std::uint64_t n) const {
        if (base_ == nullptr) {
            return false;
        }
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto start = reinterpret_cast<std::uintptr_t>(base_);
        return at >= start && at - start <= size_ && size_ - (at - start) >= n;
    }

    // Hands back the pages that hold [begin, end). The mapping is private
    // and never written, so a page handed back and read again is read anew
    // from the file with the same bytes.
    void release(std::uint64_t begin, std::uint64_t end) const {
        if (base_ == nullptr || begin >= end || begin >= size_) {
            return;
        }
        const std::uint64_t from = begin - begin % page_;
        std::uint64_t to = std::min<std::uint64_t>(end, size_);
        to = (to + page_ - 1) / page_ * page_;
        madvise(base_ + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
    }

    std::uint64_t page_size() const { return page_; }

  private:
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t page_ = 4096; // the system's page size, from map
};

} // namespace

struct TNEF_settings {
    int decode_tnef = 1;
    int verbosity = 0;
    int verbosity_contenttype = 0;
    int debug = 0;
    MIME_report_fn filename_report_fn = nullptr;
    MIME_create_fn create_fn = nullptr;
};
struct TNEF_state {
    bool saving_body = false; // the file being saved is a message body, not an attachment
    char path[PATH_SIZE] = "";

    // The container being decoded; set only inside TNEF_decode_tnef.
    const unsigned char* block = nullptr;
    std::uint64_t block_size = 0;

    // While TNEF_main decodes a mapped container: the mapping, and the offset
    // below which the walk has handed its pages back. Every file the decoder
    // writes is created afresh (never opened over an existing file), so no
    // write can cut the mapped container short.
    FileMapping mapping;
    std::uint64_t released_to = 0;

    // The attachment being assembled.
    char pending_name[NAME_SIZE] = "";
    char pending_title[NAME_SIZE] = ""; // the title as declared, before cleaning
    bool title_seen = false;          // a title attribute arrived (it may have filtered to "")
    std::uint64_t pending_data = 0;   // offset of its data in the block
    std::uint64_t pending_length = 0; // 0: no data

    char string_buffer[NAME_SIZE] = ""; // TNEF_copy_string's result

    // Number of the next "XAM_<n>.rtf"; runs on over every container of the
    // run and is never reset within it.
    int rtf_counter = 0;

    // A file of the current container could not be written in full.
    bool save_failed = false;
};
struct TNEF_record : TNEF_settings, TNEF_state {};
QV_CONTEXT_RECORD(TNEF_record, TNEF_settings)

namespace {

TNEF_record& tnef_record() {
    return QV_context::record(&QV_context::Records::tnef);
}

bool read_errors_enabled() {
    TNEF_record& tnef = tnef_record();
    return tnef.verbosity > 0 || tnef.debug > 0;
}

// True when the n bytes from pos lie inside [0, limit).
bool fits(std::uint64_t pos, std::uint64_t n, std::uint64_t limit) {
    return pos <= limit && limit - pos >= n;
}

std::uint64_t little_endian(const unsigned char* p, int n) {
    std::uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Reads a 32-bit value at pos that must end at or before limit (never beyond
// the block). False, with the read error, when it does not fit.
bool read_32_within(std::uint64_t pos, std::uint64_t limit, std::uint32_t* out) {
    TNEF_record& tnef = tnef_record();
    if (limit > tnef.block_size) {
        limit = tnef.block_size;
    }
    if (tnef.block == nullptr || !fits(pos, 4, limit)) {
        if (read_errors_enabled()) {
            LOGGER_log("%s:%d:TNEF_read_32:ERROR: Attempting to read beyond end of memory block",
                       FL);
        }
        *out = READ_32_FAILED;
        return false;
    }
    *out = static_cast<std::uint32_t>(little_endian(tnef.block + pos, 4));
    return true;
}

bool read_16_within(std::uint64_t pos, std::uint64_t limit, std::uint16_t* out) {
    TNEF_record& tnef = tnef_record();
    if (limit > tnef.block_size) {
        limit = tnef.block_size;
    }
    if (tnef.block == nullptr || !fits(pos, 2, limit)) {
        if (read_errors_enabled()) {
            LOGGER_log("%s:%d:TNEF_read_16:ERROR: Attempting to read past end\n", FL);
        }
        *out = READ_16_FAILED;
        return false;
    }
    *out = static_cast<std::uint16_t>(little_endian(tnef.block + pos, 2));
    return true;
}

// The walk has passed offset: the pages of the mapped container before it
// are handed back, a step at a time.
void release_consumed(std::uint64_t offset) {
    TNEF_record& tnef = tnef_record();
    if (tnef.mapping.data() == nullptr || tnef.block != tnef.mapping.data() ||
        offset < tnef.released_to + RESIDENT_STEP) {
        return;
    }
    const std::uint64_t upto = offset - offset % tnef.mapping.page_size();
    tnef.mapping.release(tnef.released_to, upto);
    tnef.released_to = upto;
}

// Hands back the pages of [data, data + length) when they lie in the mapped
// container.
void release_written(const unsigned char* data, std::uint64_t length) {
    TNEF_record& tnef = tnef_record();
    if (tnef.mapping.holds(data, length)) {
        const std::uint64_t at = static_cast<std::uint64_t>(data - tnef.mapping.data());
        tnef.mapping.release(at, at + length);
    }
}

void clear_pending() {
    TNEF_record& tnef = tnef_record();
    tnef.pending_name[0] = '\0';
    tnef.pending_title[0] = '\0';
    tnef.title_seen = false;
    tnef.pending_data = 0;
    tnef.pending_length = 0;
}

// A title can name a file only when it is a plain name inside the output
// directory: not empty, not "." or "..", without a path separator.
bool usable_file_name(const char* name) {
    return FNFILTER_is_plain_name(name, true);
}

// Writes length bytes of data to a file created in the output directory
// under name (a buffer of NAME_SIZE bytes, left holding the name created);
// keep_name: the name is fixed, and an existing regular file of that name is
// replaced whatever the naming settings. 0 or -1.
int save_named(char* name, const unsigned char* data, std::uint64_t length, bool keep_name);

// Reports a file written by this module, under the name it was written as.
void report_written(const char* name) {
    TNEF_record& tnef = tnef_record();
    if (tnef.verbosity > 0) {
        if (tnef.filename_report_fn != nullptr) {
            tnef.filename_report_fn(name, tnef.verbosity_contenttype > 0 ? "tnef" : nullptr);
        } else {
            LOGGER_log("Decoding: %s\n", name);
        }
    }
}

// Writes the pending attachment under its title and reports it.
void save_pending_attachment() {
    TNEF_record& tnef = tnef_record();
    if (tnef.pending_name[0] == '\0') {
        return; // an attachment without a title is not written
    }
    if (!usable_file_name(tnef.pending_name)) {
        LOGGER_log("%s:%d:TNEF_read_attribute:WARNING: Attachment title '%s' does not give a "
                   "usable file name, attachment not saved\n",
                   FL, tnef.pending_name);
        return;
    }

    // The file is named where it is created: name ends holding the name
    // the engine's naming chose.
    char name[NAME_SIZE];
    STR_strncpy(name, tnef.pending_name, sizeof name);
    if (save_named(name, tnef.block + tnef.pending_data, tnef.pending_length, false) != 0) {
        LOGGER_log("%s:%d:TNEF_read_attribute:ERROR: While saving attachment '%s'\n", FL, name);
        return;
    }
    report_written(name);
}

// Writes a compressed RTF body as the next "XAM_<n>.rtf", made unique like
// every other file, and reports it as attachments are reported.
void save_rtf_body(const unsigned char* data, std::uint64_t length) {
    TNEF_record& tnef = tnef_record();
    char name[NAME_SIZE];
    std::snprintf(name, sizeof name, "XAM_%d.rtf", tnef.rtf_counter);
    tnef.rtf_counter++;
    tnef.saving_body = true;
    const int r = save_named(name, data, length, false);
    tnef.saving_body = false;
    if (r == 0) {
        report_written(name);
    }
}

// Maps the open container file of size bytes for decoding; false when it is
// empty, cannot be mapped or is no longer that long.
bool map_container(std::FILE* f, std::uint64_t size) {
    TNEF_record& tnef = tnef_record();
    struct stat st {};
    const int fd = fileno(f);
    if (size == 0 || fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) < size || !tnef.mapping.map(fd, size)) {
        return false;
    }
    tnef.released_to = 0;
    return true;
}

// Ends the decoding of a mapped container on every path: the mapping is let
// go.
struct MappedContainer {
    MappedContainer() = default;
    MappedContainer(const MappedContainer&) = delete;
    MappedContainer& operator=(const MappedContainer&) = delete;
    ~MappedContainer() {
        TNEF_record& tnef = tnef_record();
        tnef.mapping.unmap();
        tnef.released_to = 0;
    }
};

} // namespace

void TNEF_init() {
    TNEF_record& tnef = tnef_record();
    tnef.decode_tnef = 1;
    tnef.verbosity = 0;
    tnef.verbosity_contenttype = 0;
    tnef.debug = 0;
    tnef.filename_report_fn = nullptr;
    tnef.create_fn = nullptr;
    tnef.path[0] = '\0';
}

void TNEF_set_decode(int level) {
    tnef_record().decode_tnef = level;
}

void TNEF_set_verbosity(int level) {
    tnef_record().verbosity = level;
}

void TNEF_set_verbosity_contenttype(int level) {
    tnef_record().verbosity_contenttype = level;
}

int TNEF_set_debug(int level) {
    TNEF_record& tnef = tnef_record();
    tnef.debug = level;
    tnef.verbosity = level;
    return level;
}

int TNEF_set_filename_report_fn(MIME_report_fn fn) {
    TNEF_record& tnef = tnef_record();
    tnef.filename_report_fn = fn;
    return 0;
}

int TNEF_set_create_fn(MIME_create_fn fn) {
    TNEF_record& tnef = tnef_record();
    tnef.create_fn = fn;
    return 0;
}

int TNEF_set_path(const char* dir) {
    TNEF_record& tnef = tnef_record();
    // A directory that does not fit is refused rather than cut, which would
    // name another directory; with no directory set nothing is saved.
    if (dir == nullptr || std::strlen(dir) >= sizeof tnef.path) {
        LOGGER_log("%s:%d:TNEF_set_path:ERROR: Output directory path does not fit %d bytes\n", FL,
                   PATH_SIZE);
        tnef.path[0] = '\0';
        return -1;
    }
    STR_strncpy(tnef.path, dir, sizeof tnef.path);
    return 0;
}

int TNEF_main(const char* path) {
    TNEF_record& tnef = tnef_record();
    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_main:DEBUG: Start, decoding %s\n", FL, path);
    }
    tnef.save_failed = false;
    if (tnef.decode_tnef == 0) {
        if (tnef.debug > 0) {
            LOGGER_log("%s:%d:TNEF_name:DEBUG: decode_tnef is set to 0, not decoding file.", FL);
        }
        return 0;
    }

    // The container is opened first and examined through the open file, so
    // that the file read is the file examined; a file of the output
    // directory is opened without following a link.
    errno = 0;
    FilePtr f;
    int fd = OUTDIR_open_read(path);
    if (fd >= 0) {
        f.reset(::fdopen(fd, "rb"));
        if (!f) {
            ::close(fd);
        }
    }
    if (!f) {
        int err = errno;
        if (err == EACCES) {
            LOGGER_log("%s:%d:TNEF_main:ERROR: opening file %s for reading (%s)\n", FL, path,
                       std::strerror(err));
        } else {
            LOGGER_log("%s:%d:TNEF_main:ERROR: while attempting to get details on file %s (%s)\n",
                       FL, path, std::strerror(err));
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0) {
        int err = errno;
        LOGGER_log("%s:%d:TNEF_main:ERROR: while attempting to get details on file %s (%s)\n", FL,
                   path, std::strerror(err));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // Only a regular file has a size to load; a directory or a pipe would
        // read as nothing or block.
        LOGGER_log("%s:%d:TNEF_main:ERROR: while attempting to get details on file %s (%s)\n", FL,
                   path, std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        return -1;
    }
    std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    if (map_container(f.get(), size)) {
        if (tnef.debug > 0) {
            LOGGER_log("%s:%d:TNEF_main:DEBUG: Read %llu bytes\n", FL,
                       static_cast<unsigned long long>(size));
        }
        f.reset();
        MappedContainer mapped;
        TNEF_decode_tnef(tnef.mapping.data(), size);
        if (tnef.debug > 0) {
            LOGGER_log("%s:%d:TNEF_main:DEBUG: finished decoding.\n", FL);
        }
        return tnef.save_failed ? -1 : 0;
    }

    // An empty file, or one that cannot be mapped: read whole into memory.
    std::vector<unsigned char> block;
    try {
        block.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:TNEF_main:ERROR: When allocating %llu bytes for loading file (%s)\n", FL,
                   static_cast<unsigned long long>(size), std::strerror(ENOMEM));
        return -1;
    } catch (const std::length_error&) {
        LOGGER_log("%s:%d:TNEF_main:ERROR: When allocating %llu bytes for loading file (%s)\n", FL,
                   static_cast<unsigned long long>(size), std::strerror(ENOMEM));
        return -1;
    }

    errno = 0;
    std::size_t got = size > 0 ? std::fread(block.data(), 1, block.size(), f.get()) : 0;
    int err = errno;
    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_main:DEBUG: Read %llu bytes\n", FL,
                   static_cast<unsigned long long>(got));
    }
    if (got < block.size()) {
        LOGGER_log("%s:%d:TNEF_main:ERROR: while reading stream from file %s (%s)\n", FL, path,
                   std::strerror(err));
        return -1;
    }
    f.reset();

    TNEF_decode_tnef(block.data(), size);
    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_main:DEBUG: finished decoding.\n", FL);
    }
    // A file that could not be written is a failure of the run, not a
    // silently shorter output.
    return tnef.save_failed ? -1 : 0;
}

int TNEF_decode_tnef(const unsigned char* data, std::uint64_t size) {
    TNEF_record& tnef = tnef_record();
    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: Start. Size = %llu\n", FL,
                   static_cast<unsigned long long>(size));
    }
    clear_pending();
    tnef.block = data;
    tnef.block_size = data != nullptr ? size : 0;

    std::uint32_t signature = TNEF_read_32(0);
    if (signature != TNEF_SIGNATURE) {
        LOGGER_log("%s:%d:TNEF_decode_tnef:WARNING: Bad TNEF signature, expecting %lx got %lx\n",
                   FL, static_cast<unsigned long>(TNEF_SIGNATURE),
                   static_cast<unsigned long>(signature));
    } else if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: TNEF signature is good\n", FL);
    }

    if (tnef.debug > 0) {
        // The key is read for this message only.
        LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: TNEF Attach Key: %x\n", FL,
                   static_cast<unsigned>(TNEF_read_16(4)));
        LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: TNEF - Commence reading attributes\n", FL);
    }

    std::uint64_t offset = ATTRIBUTES_START;
    while (offset < tnef.block_size) {
        if (tnef.debug > 0) {
            LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: Offset = %llu\n", FL,
                       static_cast<unsigned long long>(offset));
        }
        std::int64_t n = TNEF_read_attribute(offset);
        if (n < 0) {
            if (tnef.debug > 0) {
                LOGGER_log("%s:%d:TNEF_decode_tnef:WARNING: TNEF - Attempting to read attribute "
                           "at %llu resulted in a sub-zero response, ending decoding to be safe\n",
                           FL, static_cast<unsigned long long>(offset + 1));
            }
            break;
        }
        offset += static_cast<std::uint64_t>(n);
        release_consumed(offset);
    }

    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_decode_tnef:DEBUG: Done.\n", FL);
    }
    // The pending data points into the caller's block: forget both.
    clear_pending();
    tnef.block = nullptr;
    tnef.block_size = 0;
    return 0;
}

std::int64_t TNEF_read_attribute(std::uint64_t offset) {
    TNEF_record& tnef = tnef_record();
    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_read_attribute:DEBUG: Reading Attribute...\n", FL);
    }
    std::uint32_t attribute = 0;
    if (!read_32_within(offset + 1, tnef.block_size, &attribute)) {
        return -1;
    }

    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_read_attribute: Reading Size...\n", FL);
    }
    std::uint32_t length32 = 0;
    if (!read_32_within(offset + 5, tnef.block_size, &length32)) {
        return -1;
    }
    const std::uint64_t length = length32;
    // Lengths whose record size would not be a positive 32-bit value are
    // taken as corrupt.
    if (length + RECORD_HEAD > 0x7FFFFFFFu) {
        return -1;
    }

    if (tnef.debug > 0) {
        LOGGER_log(
            "%s:%d:TNEF_read_attribute:DEBUG: Reading Checksum...(offset %llu, bytes=%llu)\n", FL,
            static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(length + RECORD_HEAD));
    }
    std::uint16_t checksum = 0;
    read_16_within(offset + RECORD_HEAD + length, tnef.block_size, &checksum); // not verified

    if (tnef.debug > 0) {
        LOGGER_log("%s:%d:TNEF_read_attribute:DEBUG: Decoding attribute %d\n", FL,
                   static_cast<int>(attribute));
    }

    const std::int64_t record_size = static_cast<std::int64_t>(length + RECORD_OVERHEAD);
    if (!fits(offset, length + RECORD_OVERHEAD, tnef.block_size)) {
        // Cut short: not acted on; the walk ends as the next offset is past the end.
        return record_size;
    }

    const std::uint64_t data = offset + RECORD_HEAD;
    switch (attribute) {
    case ATT_ATTACH_REND_DATA:
        clear_pending();
        break;
    case ATT_ATTACH_DATA:
        tnef.pending_data = data;
        tnef.pending_length = length;
        if (tnef.title_seen && length > 0) {
            save_pending_attachment();
        }
        break;
    case ATT_ATTACH_TITLE: {
        // The title runs to its first NUL; a longer one than the name holds
        // is cut before its extension. The record lies within the block.
        const char* title = reinterpret_cast<const char*>(tnef.block + data);
        const void* nul = std::memchr(title, '\0', static_cast<std::size_t>(length));
        const std::size_t title_length =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - title)
                           : static_cast<std::size_t>(length);
        FNFILTER_copy_cut(tnef.pending_name, sizeof tnef.pending_name, title, title_length);
        FNFILTER_copy_cut(tnef.pending_title, sizeof tnef.pending_title, title, title_length,
                          false);
        FNFILTER_filter(tnef.pending_name, static_cast<int>(sizeof tnef.pending_name));
        tnef.title_seen = true;
        if (tnef.pending_length > 0) {
            save_pending_attachment();
        }
        break;
    }
    case ATT_MSG_PROPS:
        TNEF_read_msgprops(data, length);
        break;
    case ATT_TNEF_VERSION:
        if (TNEF_read_32(data) == READ_32_FAILED) {
            return -1;
        }
        break;
    default:
        break;
    }
    return record_size;
}

int TNEF_read_msgprops(std::uint64_t offset, std::uint64_t length) {
    TNEF_record& tnef = tnef_record();
    if (!fits(offset, length, tnef.block_size)) {
        return 0;
    }
    const std::uint64_t end = offset + length;

    std::uint32_t count = 0;
    if (!read_32_within(offset, end, &count) || count == 0) {
        return 0;
    }

    // Every property takes at least its 4-byte tag, so the walk is bounded by
    // the list's length whatever the count says.
    std::uint64_t pos = offset + 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t tag = 0;
        if (!read_32_within(pos, end, &tag)) {
            return 0;
        }
        pos += 4;

        switch (tag & 0xFFFFu) {
        case PT_I2:
            pos += 2;
            break;
        case PT_LONG:
        case PT_R4:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_ERROR:
        case PT_BOOLEAN:
            pos += 4;
            break;
        case PT_DOUBLE:
        case PT_SYSTIME:
            pos += 8;
            break;
        case PT_I8:
            pos += 16;
            break;
        case PT_STRING8:
        case PT_BINARY: {
            std::uint32_t values = 0; // count of values, not used
            std::uint32_t size32 = 0;
            if (!read_32_within(pos, end, &values) || !read_32_within(pos + 4, end, &size32)) {
                return 0;
            }
            const std::uint64_t value = pos + 8;
            const std::uint64_t size = size32;
            if (!fits(value, size, end)) {
                return 0;
            }
            if (tag == PROP_RTF_COMPRESSED) {
                save_rtf_body(tnef.block + value, size);
            }
            pos = value + ((size + 3) & ~static_cast<std::uint64_t>(3));
            break;
        }
        default:
            break;
        }
        release_consumed(pos);
    }
    return 0;
}

std::uint32_t TNEF_read_32(std::uint64_t offset) {
    TNEF_record& tnef = tnef_record();
    std::uint32_t value = 0;
    read_32_within(offset, tnef.block_size, &value);
    return value;
}

std::uint16_t TNEF_read_16(std::uint64_t offset) {
    TNEF_record& tnef = tnef_record();
    std::uint16_t value = 0;
    read_16_within(offset, tnef.block_size, &value);
    return value;
}

const char* TNEF_copy_string(std::uint64_t offset, std::uint64_t length) {
    TNEF_record& tnef = tnef_record();
    std::uint64_t n = length < NAME_SIZE - 1 ? length : NAME_SIZE - 1;
    if (tnef.block == nullptr || offset > tnef.block_size) {
        n = 0;
    } else if (n > tnef.block_size - offset) {
        n = tnef.block_size - offset;
    }
    if (n > 0) {
        std::memcpy(tnef.string_buffer, tnef.block + offset, static_cast<std::size_t>(n));
    }
    tnef.string_buffer[n] = '\0';
    return tnef.string_buffer;
}

namespace {
int save_attach_data(char* name, const unsigned char* data, std::uint64_t length, bool keep_name);

int save_named(char* name, const unsigned char* data, std::uint64_t length, bool keep_name) {
    TNEF_record& tnef = tnef_record();
    int r = save_attach_data(name, data, length, keep_name);
    if (r != 0) {
        tnef.save_failed = true;
    }
    return r;
}
} // namespace

int TNEF_save_attach_data(const char* name, const unsigned char* data, std::uint64_t length) {
    char copy[NAME_SIZE];
    STR_strncpy(copy, name, sizeof copy);
    return save_named(copy, data, length, true);
}

int TNEF_get_save_failed() {
    return tnef_record().save_failed ? 1 : 0;
}

namespace {
int save_attach_data(char* name, const unsigned char* data, std::uint64_t length, bool keep_name) {
    TNEF_record& tnef = tnef_record();
    if (tnef.path[0] == '\0') {
        LOGGER_log("%s:%d:TNEF_save_attach_data:ERROR: No output directory set, not saving '%s'\n",
                   FL, name);
        return -1;
    }
    char full[PATH_SIZE];
    int n = std::snprintf(full, sizeof full, "%s/%s", tnef.path, name);
    if (n < 0 || n >= PATH_SIZE) {
        LOGGER_log("%s:%d:TNEF_save_attach_data:ERROR: Path of '%s' in '%s' does not fit %d "
                   "bytes\n",
                   FL, name, tnef.path, PATH_SIZE);
        return -1;
    }

    // Created afresh inside the directory, never through what is there.
    errno = 0;
    int fd = -1;
    if (tnef.create_fn != nullptr) {
        fd = tnef.create_fn(tnef.path, name, NAME_SIZE, keep_name ? 1 : 0);
    } else {
        OUTDIR_created created;
        if (OUTDIR_create(tnef.path, name, OUTDIR_taken::replace_regular, nullptr, 0, O_WRONLY,
                          created, "TNEF_save_attach_data") == OUTDIR_result::created) {
            fd = created.fd.release();
        }
    }
    if (fd < -1) {
        fd = -1; // no free name (logged); the file is not written
    }
    if (fd >= 0) {
        n = std::snprintf(full, sizeof full, "%s/%s", tnef.path, name);
        if (n < 0 || n >= PATH_SIZE) {
            full[0] = '\0';
        }
    }
    FilePtr f(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
    if (f) {
        WRITTEN_created(fd, name, tnef.saving_body ? WRITTEN_found::tnef_body
                                                    : WRITTEN_found::tnef_attachment);
        if (!tnef.saving_body) {
            WRITTEN_declared(fd, tnef.pending_title);
        }
    }
    if (!f) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        LOGGER_log("%s:%d:TNEF_save_attach_data:ERROR: Failed opening file %s for writing (%s)\n",
                   FL, full, std::strerror(err));
        return -1;
    }
    // Written a step at a time, so that the pages of a mapped container are
    // handed back as soon as they are written.
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t n = std::min(RESIDENT_STEP, length - done);
        std::size_t written = std::fwrite(data + done, 1, static_cast<std::size_t>(n), f.get());
        if (written == n) {
            WRITTEN_wrote(fd, data + done, written);
        }
        release_written(data + done, n);
        if (written != n) {
            int err = errno;
            WRITTEN_failed(fd, err);
            LOGGER_log("%s:%d:TNEF_save_attach_data:ERROR: Failed writing %llu bytes to file %s "
                       "(%s)\n",
                       FL, static_cast<unsigned long long>(length), full, std::strerror(err));
            return -1;
        }
        done += n;
    }
    // Written out before the file is reported closed, so that a failure is
    // reported with it; it fails the close as the close's own would.
    const bool flushed = std::fflush(f.get()) == 0;
    int err = errno;
    if (!flushed) {
        WRITTEN_failed(fd, err);
    }
    WRITTEN_closed(fd);
    if (std::fclose(f.release()) != 0 || !flushed) {
        if (flushed) {
            err = errno;
        }
        LOGGER_log("%s:%d:TNEF_save_attach_data:ERROR: Failed closing file %s (%s)\n", FL, full,
                   std::strerror(err));
        return -1;
    }
    return 0;
}
} // namespace
