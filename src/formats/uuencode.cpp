// UUencode detection and decoding: recognises begin lines, tests files for
// them, and writes every begin/end section found in a text, decoded, into a
// file of its own inside the output directory.
#include "formats/uuencode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/limits.h"
#include "support/written_files.h"
#include "support/input_stream.h"
#include "support/output_dir.h"
#include "support/run_context.h"
#include "support/stdio_file.h"
#include "support/strutil.h"

namespace {

constexpr int UU_LINE_SIZE = QV_limits::line_bytes; // one line read from the input
constexpr int UU_PATH_SIZE = QV_limits::path_bytes; // "%s/%s" of output directory and name
constexpr int UU_HEADER_COPY_SIZE = QV_limits::line_bytes; // begin-line test works on 1023 characters
constexpr int UU_FILE_TEST_LINES = 20;    // lines looked at by the file test
constexpr int UU_DEFAULT_NAME_SIZE = QV_limits::filename_chars + 1; // name capacity when no name buffer is given
constexpr std::size_t UU_WRITE_BUFFER_SIZE = 4096;
constexpr std::size_t UU_FLUSH_AT = 4000; // pending bytes that trigger a write
constexpr long UU_MODE_MAX = 777;         // largest plausible file mode, read as decimal
constexpr const char* UU_CONTENT_TYPE = "uuencoded";

} // namespace

struct UUENCODE_settings {
    int decode = 1;
    int debug = 0;
    int verbosity = 0;
    int verbosity_contenttype = 0;
    MIME_report_fn filename_report_fn = nullptr; // survives UUENCODE_init
    MIME_create_fn create_fn = nullptr;          // survives UUENCODE_init
};
struct UUENCODE_state {
    int doubleCR_mode = 0;
    quarvel::Outcome uuencode_error = quarvel::Outcome::unpacked; // never reset within a run
    std::string last_begin_name;
};
struct UUENCODE_record : UUENCODE_settings, UUENCODE_state {};
QV_CONTEXT_RECORD(UUENCODE_record, UUENCODE_settings)

namespace {

UUENCODE_record& uu_record() {
    return QV_context::record(&QV_context::Records::uu);
}

using FilePtr = StdioFile;

// Puts the line reader's module-wide switches back as they were when a call
// that reads a file of its own returns, so that reading that file does not
// change how the caller's mail stream is read afterwards.
class ReaderSwitchesGuard {
  public:
    ReaderSwitchesGuard() = default;
    ReaderSwitchesGuard(const ReaderSwitchesGuard&) = delete;
    ReaderSwitchesGuard& operator=(const ReaderSwitchesGuard&) = delete;
    void save() {
        line_mode_ = FFGET_get_line_mode();
        cr_is_eol_ = FFGET_get_cr_is_eol();
        cr_pair_seen_ = FFGET_get_cr_pair_seen();
        saved_ = true;
    }
    ~ReaderSwitchesGuard() {
        if (saved_) {
            FFGET_set_line_mode(line_mode_);
            FFGET_set_cr_is_eol(cr_is_eol_);
            FFGET_set_cr_pair_seen(cr_pair_seen_);
        }
    }

  private:
    bool saved_ = false;
    int line_mode_ = 0;
    int cr_is_eol_ = 0;
    int cr_pair_seen_ = 0;
};

// White space after "begin": a colon or any other character never qualifies.
bool is_uu_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// prefix is lower case; stops at the end of text.
bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || ascii_lower(*text) != *prefix) {
            return false;
        }
    }
    return true;
}

bool is_begin_line(const char* line) {
    return starts_with_nocase(line, "begin") && is_uu_space(line[5]);
}

// The 6-bit value a character stands for; space and grave accent are both 0.
unsigned uu_value(char c) {
    return (static_cast<unsigned>(static_cast<unsigned char>(c)) - 0x20u) & 0x3Fu;
}

// A name the decoder may create inside the output directory.
bool is_usable_name(const char* name) {
    return FNFILTER_is_plain_name(name, false);
}

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// Writes the pending bytes; false (logged) when the write fails.
bool flush_pending(std::FILE* out, const unsigned char* buffer, std::size_t& pending,
                   const char* path) {
    if (pending == 0) {
        return true;
    }
    errno = 0;
    std::size_t done = std::fwrite(buffer, 1, pending, out);
    if (done != pending) {
        const int error = errno;
        LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot write to file '%s' (%s)", FL, path,
                   std::strerror(error));
        WRITTEN_failed(fileno(out), error);
        return false;
    }
    WRITTEN_wrote(fileno(out), buffer, pending);
    pending = 0;
    return true;
}

// Closes the output file; false (logged) when the close fails.
bool close_output(FilePtr& out, const char* path) {
    errno = 0;
    // Written out before the file is reported closed, so that a failure is
    // reported with it; it fails the close as the close's own would.
    const int fd = fileno(out.get());
    const bool flushed = std::fflush(out.get()) == 0;
    int error = errno;
    if (!flushed) {
        WRITTEN_failed(fd, error);
    }
    WRITTEN_closed(fd);
    if (std::fclose(out.release()) != 0 || !flushed) {
        if (flushed) {
            error = errno;
        }
        LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot close file '%s' (%s)", FL, path,
                   std::strerror(error));
        return false;
    }
    return true;
}

enum class SectionEnd {
    finished,     // "end", a zero length character or a line starting with a line feed
    boundary,     // a delimiter line of a stacked boundary (caller's stream only)
    short_input,  // the input ended inside the section
    write_failed, // logged already
};

// After the zero-length line that ends a section's data on the caller's
// stream: its "end" line belongs to the section too, and is taken with it;
// any other line is left to the caller, as it stands.
void take_end_line(FFGET_FILE* stream) {
    char line[UU_LINE_SIZE];
    std::string raw;
    std::string* const saved = stream->capture;
    stream->capture = &raw;
    const char before = stream->last_char;
    const char* got = FFGET_fgets(line, UU_LINE_SIZE, stream);
    stream->capture = saved;
    if (got == nullptr) {
        return;
    }
    const bool end_line = starts_with_nocase(line, "end") &&
                          (line[3] == '\0' || std::isspace(static_cast<unsigned char>(line[3])));
    if (!end_line) {
        FFGET_push_back(stream, std::move(raw), before);
    }
}

// Reads the data lines of one section. With out nullptr the lines are only
// passed over (a section that has no usable name).
SectionEnd read_section(FFGET_FILE* stream, bool watch_boundaries, std::FILE* out, const char* path,
                        unsigned char* buffer, std::size_t& pending) {
    UUENCODE_record& uu = uu_record();
    char line[UU_LINE_SIZE];
    for (;;) {
        line[0] = '\0';
        const char* got = FFGET_fgets(line, UU_LINE_SIZE, stream);
        if (uu.debug >= 10) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Read line:\n%s", FL, line);
        }
        // A reader that gives no line without reporting the end (a read
        // error) ends the section as the end of the input would.
        if (FFGET_feof(stream) || got == nullptr) {
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:WARNING: Short file (%s)\n", FL, path);
            }
            return SectionEnd::short_input;
        }
        std::size_t length = std::strlen(line);
        if (watch_boundaries && BS_count() > 0 &&
            BS_boundary_detect(line, static_cast<int>(length)) == 1) {
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Boundary line ends the section\n", FL);
            }
            return SectionEnd::boundary;
        }
        if (starts_with_nocase(line, "end")) {
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: End of UUencoding detected\n", FL);
            }
            return SectionEnd::finished;
        }
        if (std::strchr(line, '\r') == nullptr && std::strchr(line, '\n') == nullptr) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:WARNING: Excessive length line\n", FL);
        }
        unsigned count = uu_value(line[0]);
        if (count == 0 && line[0] != '\n' && watch_boundaries) {
            take_end_line(stream);
        }
        if (count == 0 || line[0] == '\n') {
            return SectionEnd::finished;
        }
        if (out == nullptr) {
            continue;
        }

        // Characters lost at the end of the line (trailing spaces stripped in
        // transit) count as 0: pad from the line's last character to the last
        // position the length character asks for. At most 84 positions, well
        // inside the line buffer.
        std::size_t needed = 4 * ((count + 2) / 3);
        if (length < needed + 2) {
            for (std::size_t i = (length > 0 ? length - 1 : 0); i <= needed; ++i) {
                line[i] = ' ';
            }
        }

        int remaining = static_cast<int>(count);
        for (std::size_t pos = 1; remaining > 0; pos += 4, remaining -= 3) {
            unsigned d1 = uu_value(line[pos]);
            unsigned d2 = uu_value(line[pos + 1]);
            unsigned d3 = uu_value(line[pos + 2]);
            unsigned d4 = uu_value(line[pos + 3]);
            unsigned char bytes[3] = {
                static_cast<unsigned char>(((d1 << 2) | (d2 >> 4)) & 0xFFu),
                static_cast<unsigned char>(((d2 << 4) | (d3 >> 2)) & 0xFFu),
                static_cast<unsigned char>(((d3 << 6) | d4) & 0xFFu),
            };
            if (pending >= UU_FLUSH_AT && !flush_pending(out, buffer, pending, path)) {
                return SectionEnd::write_failed;
            }
            int take = std::min(remaining, 3);
            std::memcpy(buffer + pending, bytes, static_cast<std::size_t>(take));
            pending += static_cast<std::size_t>(take);
        }
    }
}

// fgets over an input stream: at most size - 1 bytes, up to and including a
// line feed. False when nothing is left.
bool read_stdio_line(InputStream& input, char* line, int size) {
    int used = 0;
    while (used < size - 1) {
        int c = input.get();
        if (c < 0) {
            break;
        }
        line[used++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    line[used] = '\0';
    return used > 0;
}

} // namespace

void UUENCODE_init() {
    UUENCODE_record& uu = uu_record();
    uu.decode = 1;
    uu.debug = 0;
    uu.verbosity = 0;
    uu.verbosity_contenttype = 0;
    uu.doubleCR_mode = 0;
}

void UUENCODE_set_debug(int level) {
    uu_record().debug = level;
}
void UUENCODE_set_verbosity(int level) {
    uu_record().verbosity = level;
}
void UUENCODE_set_verbosity_contenttype(int level) {
    uu_record().verbosity_contenttype = level;
}
void UUENCODE_set_decode(int level) {
    uu_record().decode = level;
}
void UUENCODE_set_doubleCR_mode(int level) {
    uu_record().doubleCR_mode = level;
}

int UUENCODE_set_filename_report_fn(MIME_report_fn fn) {
    UUENCODE_record& uu = uu_record();
    uu.filename_report_fn = fn;
    return 0;
}

int UUENCODE_set_create_fn(MIME_create_fn fn) {
    UUENCODE_record& uu = uu_record();
    uu.create_fn = fn;
    return 0;
}

quarvel::Outcome UUENCODE_get_error() {
    return uu_record().uuencode_error;
}

const char* UUENCODE_get_last_begin_name() {
    return uu_record().last_begin_name.c_str();
}

int UUENCODE_is_uuencode_header(const char* line) {
    UUENCODE_record& uu = uu_record();
    if (uu.decode == 0 || line == nullptr) {
        return 0;
    }
    // The test reads only the first seven characters, which the copy below
    // holds unchanged: most lines of a mail are turned away here, uncopied.
    if (!is_begin_line(line) || line[6] == '\0') {
        return 0;
    }
    char copy[UU_HEADER_COPY_SIZE];
    STR_strncpy(copy, line, sizeof copy);

    STR_tokenizer tokens;
    const char* begin = STR_strtok(&tokens, copy, " \n\r\t");
    const char* mode = (begin != nullptr) ? STR_strtok(&tokens, nullptr, " \n\r\t") : nullptr;
    if (begin == nullptr || mode == nullptr || mode[0] == '\0') {
        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_is_uuencode_header:WARNING: Cannot read permissions for "
                       "UUENCODED data file (%s)\n",
                       FL, line);
        }
        return 0;
    }
    if (uu.debug > 0) {
        LOGGER_log("%s:%d:UUENCODE_is_uuencode_header:DEBUG: PERMISSIONS = %s\n", FL, mode);
    }
    // Read as a decimal number the way the C library reads one (leading white
    // space, an optional sign, digits); an out-of-range value saturates.
    long permissions = std::strtol(mode, nullptr, 10);
    return (permissions != 0 && permissions <= UU_MODE_MAX) ? 1 : 0;
}

int UUENCODE_is_file_uuencoded(const char* path) {
    UUENCODE_record& uu = uu_record();
    std::unique_ptr<InputStream> input;
    if (path != nullptr) {
        input = OUTDIR_open_input(path, InputStream::Mode::text);
    } else {
        errno = EINVAL;
    }
    if (!input) {
        LOGGER_log("%s:%d:UUENCODE_is_file_uuencoded:ERROR: cannot open file '%s' for reading (%s)",
                   FL, text_or_empty(path), std::strerror(errno));
        uu.uuencode_error = quarvel::Outcome::cannot_open_input;
        return -1;
    }
    char line[UU_LINE_SIZE];
    for (int n = 0; n < UU_FILE_TEST_LINES && read_stdio_line(*input, line, sizeof line); ++n) {
        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_is_file_uuencoded:DEBUG: Testing line '%s'\n", FL, line);
        }
        if (UUENCODE_is_uuencode_header(line) == 1) {
            return 1;
        }
    }
    return 0;
}

int UUENCODE_decode_uu(FFGET_FILE* stream, const char* dir, const char* input_path, char* name_out,
                       int name_size, int decode_whole_file) {
    UUENCODE_record& uu = uu_record();
    const char* input_name = text_or_empty(input_path);
    if (uu.debug > 0) {
        LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Starting.(%s)\n", FL, input_name);
    }
    int files_written = 0;
    // Only a begin line of this call may name a file for the callers' tests.
    uu.last_begin_name.clear();

    // Declared before the reader so that the switches are put back only after
    // the own reader and its file are gone.
    ReaderSwitchesGuard switches;
    std::unique_ptr<InputStream> own_input;
    std::unique_ptr<FFGET_FILE> own_reader;
    const bool callers_stream = (stream != nullptr);
    if (!callers_stream) {
        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: NULL FFGET stream given to us, create our "
                       "own.\n",
                       FL);
        }
        if (input_path != nullptr) {
            own_input = OUTDIR_open_input(input_path, InputStream::Mode::text);
        } else {
            errno = EINVAL;
        }
        if (!own_input) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot open file '%s' (%s)", FL, input_name,
                       std::strerror(errno));
            uu.uuencode_error = quarvel::Outcome::cannot_open_input;
            return -1;
        }
        own_reader.reset(new (std::nothrow) FFGET_FILE);
        if (!own_reader) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: cannot allocate memory for the line reader",
                       FL);
            uu.uuencode_error = quarvel::Outcome::out_of_memory;
            return -1;
        }
        switches.save();
        FFGET_setstream(own_reader.get(), own_input.get());
        FFGET_set_line_mode(uu.doubleCR_mode);
        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Creation done. [FFGET-FILE=%p, FILE=%p]\n",
                       FL, static_cast<void*>(own_reader.get()),
                       static_cast<void*>(own_input.get()));
        }
        stream = own_reader.get();
    }

    // The name is worked on in a buffer as large as the caller's, so that the
    // file created is exactly the one whose name the caller gets back.
    const int name_capacity =
        (name_out != nullptr && name_size > 0) ? name_size : UU_DEFAULT_NAME_SIZE;
    std::vector<unsigned char> buffer;
    std::vector<char> name(static_cast<std::size_t>(name_capacity), '\0');
    try {
        buffer.resize(UU_WRITE_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: cannot allocate 100K of memory for the write "
                   "buffer",
                   FL);
        uu.uuencode_error = quarvel::Outcome::out_of_memory;
        return -1;
    }
    if (uu.debug > 0) {
        LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Beginning.(%s)\n", FL,
                   callers_stream ? "" : input_name);
    }

    // No named section found: the name buffers are emptied unless a file has
    // been written already.
    auto no_name_found = [&]() {
        if (files_written == 0) {
            if (name_out != nullptr && name_size > 0) {
                name_out[0] = '\0';
            }
            uu.last_begin_name.clear();
        }
        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: No FILENAME was found in data...\n", FL);
        }
    };

    bool more = true;
    while (more && !FFGET_feof(stream)) {
        char line[UU_LINE_SIZE];
        bool begin_found = false;
        for (;;) {
            line[0] = '\0';
            if (FFGET_fgets(line, UU_LINE_SIZE, stream) == nullptr) {
                break;
            }
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: BUFFER: \n%s\n", FL, line);
            }
            if (callers_stream && BS_count() > 0 &&
                BS_boundary_detect(line, static_cast<int>(std::strlen(line))) == 1) {
                break; // the delimiter line is consumed; the part has ended
            }
            if (is_begin_line(line)) {
                begin_found = true;
                break;
            }
        }

        SectionEnd section_end = SectionEnd::finished;
        if (!begin_found) {
            // The input is used up, or a delimiter line ended the part.
            no_name_found();
            more = false;
        } else {
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Located BEGIN\n", FL);
            }
            STR_tokenizer tokens;
            const char* begin_token = STR_strtok(&tokens, line, " \n\r\t");
            if (uu.debug > 0) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: BEGIN = '%s'\n", FL,
                           text_or_empty(begin_token));
            }
            const char* mode_token = nullptr;
            const char* name_token = nullptr;
            if (begin_token != nullptr) {
                mode_token = STR_strtok(&tokens, nullptr, " \n\r\t");
            }
            if (mode_token != nullptr) {
                if (uu.debug > 0) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Permissions/Name = '%s'\n", FL,
                               mode_token);
                }
                name_token = STR_strtok(&tokens, nullptr, "\n\r");
                if (name_token != nullptr && uu.debug > 0) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Name = '%s'\n", FL, name_token);
                }
            }
            // "begin a.txt": the only field is taken as the name.
            if (name_token == nullptr) {
                name_token = mode_token;
            }

            // The begin line's name, filtered, within the caller's name size.
            bool usable = false;
            char filtered[UU_LINE_SIZE];
            // The name as the begin line gives it, for the manifest.
            std::string declared_name(name_token != nullptr ? name_token : "");
            if (name_token != nullptr) {
                if (uu.debug > 0) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Full path = (%s)\n", FL,
                               name_token);
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Located filename (%s), now "
                               "decoding.\n",
                               FL, name_token);
                }
                STR_strncpy(filtered, name_token, sizeof filtered);
                FNFILTER_filter(filtered,
                                std::min(name_capacity, static_cast<int>(sizeof filtered)));
                FNFILTER_copy_name(name.data(), filtered, name.size());
                usable = is_usable_name(name.data());
            }

            if (!usable && !callers_stream) {
                LOGGER_log("%s:%d:UUENCODE_decode_uu:WARNING: unable to obtain filename from "
                           "UUencoded text file header",
                           FL);
                uu.uuencode_error = quarvel::Outcome::no_file_name;
                return -1;
            }
            if (!usable) {
                // A section that cannot be given a file of its own is passed
                // over, so that its data lines are not taken for the rest of
                // the part.
                if (uu.debug > 0) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Section without a usable file "
                               "name, passing over it\n",
                               FL);
                }
                std::size_t unused = 0;
                section_end = read_section(stream, true, nullptr, "", buffer.data(), unused);
                no_name_found();
                if (section_end != SectionEnd::finished) {
                    more = false;
                }
            } else {
                std::string begin_name(name.data());
                char path[UU_PATH_SIZE];
                int path_length = (dir != nullptr)
                                      ? std::snprintf(path, sizeof path, "%s/%s", dir, name.data())
                                      : -1;
                if (path_length < 0 || path_length >= static_cast<int>(sizeof path)) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: Output path for '%s' in '%s' does "
                               "not fit in %d bytes",
                               FL, name.data(), text_or_empty(dir), UU_PATH_SIZE);
                    uu.uuencode_error = quarvel::Outcome::cannot_create_output;
                    return -1;
                }
                // The file is created afresh inside the directory, its name
                // chosen in the same step (by the engine's naming when it
                // supplied its step; otherwise an existing regular file of
                // the name is replaced).
                errno = 0;
                int fd = -1;
                if (uu.create_fn != nullptr) {
                    fd = uu.create_fn(dir, name.data(), name_capacity, 0);
                    name.back() = '\0';
                    if (fd == -2) {
                        // No free name: the file is not written, which fails
                        // the part like a file written short.
                        if (name_out != nullptr && name_size > 0) {
                            STR_strncpy(name_out, name.data(), static_cast<std::size_t>(name_size));
                        }
                        uu.last_begin_name = begin_name;
                        uu.uuencode_error = quarvel::Outcome::cannot_write_output;
                        return -1;
                    }
                } else {
                    OUTDIR_created created;
                    if (OUTDIR_create(dir, name.data(), OUTDIR_taken::replace_regular, nullptr, 0,
                                      O_WRONLY, created,
                                      "UUENCODE_decode_uu") == OUTDIR_result::created) {
                        fd = created.fd.release();
                    }
                }
                if (name_out != nullptr && name_size > 0) {
                    STR_strncpy(name_out, name.data(), static_cast<std::size_t>(name_size));
                }
                uu.last_begin_name = begin_name;
                if (fd >= 0) {
                    std::snprintf(path, sizeof path, "%s/%s", dir, name.data());
                }
                if (uu.debug > 0) {
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Filename = (%s)\n", FL, path);
                }
                FilePtr out(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
                if (out) {
                    WRITTEN_created(fd, name.data(), WRITTEN_found::uuencode);
                    WRITTEN_declared(fd, declared_name.c_str());
                }
                if (!out) {
                    if (fd >= 0) {
                        int saved = errno;
                        ::close(fd);
                        errno = saved;
                    }
                    LOGGER_log("%s:%d:UUENCODE_decode_uu:ERROR: Cannot open file '%s' (%s)", FL,
                               path, std::strerror(errno));
                    uu.uuencode_error = quarvel::Outcome::cannot_create_output;
                    return -1;
                }

                std::size_t pending = 0;
                section_end =
                    read_section(stream, callers_stream, out.get(), path, buffer.data(), pending);
                if (section_end == SectionEnd::write_failed) {
                    uu.uuencode_error = quarvel::Outcome::cannot_write_output;
                    return -1;
                }
                // What was decoded is kept, also when the input ended early.
                bool flushed = flush_pending(out.get(), buffer.data(), pending, path);
                bool closed = close_output(out, path);
                if (!flushed || !closed) {
                    uu.uuencode_error = quarvel::Outcome::cannot_write_output;
                    return -1;
                }
                if (section_end == SectionEnd::short_input) {
                    uu.uuencode_error = quarvel::Outcome::input_ended;
                    return -1;
                }

                if (uu.verbosity > 0) {
                    if (uu.filename_report_fn != nullptr) {
                        uu.filename_report_fn(path, uu.verbosity_contenttype > 0 ? UU_CONTENT_TYPE
                                                                                 : nullptr);
                    } else {
                        // The old-style line of every file written: the
                        // name without its directory, as every other
                        // report line gives it.
                        LOGGER_log("Decoding: %s\n", name.data());
                    }
                }
                ++files_written;
                if (section_end == SectionEnd::boundary) {
                    more = false;
                }
            }
        }

        if (uu.debug > 0) {
            LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Segment completed\n", FL);
        }
        if (callers_stream && decode_whole_file == 0) {
            more = false;
        }
    }

    if (uu.debug > 0) {
        LOGGER_log("%s:%d:UUENCODE_decode_uu:DEBUG: Completed\n", FL);
    }
    return files_written;
}
