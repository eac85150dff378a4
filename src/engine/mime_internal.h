// What the engine's files share: the run's settings and state record, the
// output file handles, path joining, checked writes and the internal steps
// one file hands to another. Internal to src/engine; not installed.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/mime.h"
#include "engine/progress.h"
#include "engine/strstack.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/input_stream.h"
#include "support/limits.h"
#include "support/output_dir.h"
#include "support/run_context.h"

namespace QV_engine {
constexpr int MIME_TEXT_SIZE = QV_limits::path_bytes;          // settings texts and path buffers
constexpr int MIME_LINE_SIZE = QV_limits::line_bytes;          // line buffers of the readers
constexpr int MIME_FILENAME_LIMIT = QV_limits::filename_chars; // characters of a part's file name
constexpr int MIME_RAW_CHUNK = 1024;                           // bytes per raw chunk
constexpr std::size_t MIME_MAILBOX_SLAB = 2 * 1024 * 1024;     // mailbox bytes read into one slab
constexpr int MIME_B64_BUFFER = 102400;                        // base64 write buffer
constexpr int MIME_B64_FLUSH_AT = 102396;                      // pending bytes that force a write
// The bulk path fills the buffer up to this many bytes (whole pages, and a
// multiple of the 3 bytes of a group) and writes it straight to the file.
constexpr int MIME_B64_WRITE_BLOCK = 98304;
constexpr int MIME_SNIFF_LINES = 100;      // lines examined by the mail test
constexpr int MIME_SNIFF_LINE_SIZE = QV_limits::line_bytes; // a read of the mail test: 1023 bytes
// The bytes at the start of a file that hold every byte the mail test can
// read: its lines of at most MIME_SNIFF_LINE_SIZE - 1 characters, each
// with its line end (a CR LF read as one LF), twice over for a margin.
constexpr std::size_t MIME_SNIFF_PREFIX = 2 * static_cast<std::size_t>(MIME_SNIFF_LINES) *
                                          (static_cast<std::size_t>(MIME_SNIFF_LINE_SIZE) + 2);

} // namespace QV_engine

// The engine's settings: what the options set, unchanged while a run goes.
struct MIME_settings {
    int debug = 0;
    int quiet = 0;
    int verbosity = 0;
    int verbose_oldstyle = 0;
    int verbose_contenttype = 0;
    MIME_report_fn report_fn = nullptr;
    int name_by_type = 0;
    int no_nameless = 0;
    int unique_names = 0;
    int rename_method = 1;
    int max_recursion_level = 20;
    int mailbox_format = 0;
    bool message_dirs = false; // each message of a mailbox in a directory of its own
    bool mboxrd = false;       // a mailbox's ">From " lines lose one '>'
    int decode_tnef = 1;
    int decode_uu = 1;
    int decode_qp = 1;
    int decode_mht = 1;
    int qmail_bounce = 0;
    int dump_headers = 0;
    char headersname[QV_engine::MIME_TEXT_SIZE] = "_headers_";
    char blankfileprefix[QV_engine::MIME_TEXT_SIZE] = "textfile";
    int blankfileprefix_given = 0;
    // Mailbox splitter: the largest message held in memory.
    std::size_t mailpack_memory = QV_limits::mailpack_memory_bytes;
    // Tests: the base64 decoder and the delimiter search after it by their
    // plain loops alone, one character or one line at a time, and the test
    // for a mail inside a written file by reading the file back.
    int plain_loops = 0;
    // The front end's progress callback.
    MIME_progress_fn progress_fn = nullptr;
};

// What one run of the engine builds up.
struct MIME_state {
    int default_name_counter = 0; // made-up names given so far
    MIME_progress progress;       // the counts the progress callback is given
    char path_buffer[QV_engine::MIME_TEXT_SIZE] = {}; // the handlers' path buffer
    int inline_depth = 0;                  // in-line walks of the current message
    int walker_depth = 0;                  // active walks, all messages together
    int headers_dump_opened = 0;           // the dump file was emptied in this run
    int headers_dump_failed = 0;           // the dump could not be opened or written in full
    MIME_failure failure;                  // the first failure noted (note_failure)
    struct {
        std::string name;         // the dump file created in this run
        OUTDIR_identity identity; // and which file it is
    } headers_dump;
    int dispatch_unpacked = 0; // the last dispatch unpacked its file as mail
    // Boundary-stack entries that were there before the current message's
    // walk began: entries above them are delimiters that message awaits.
    int walk_stack_base = 0;
    int dispatch_no_file = 0; // the last dispatch wrote no file of the record's name
    // Set by a handler just before it dispatches a part whose file it reads
    // back with the mail test alone (and unpacks as mail when that passes);
    // the dispatch takes it at once, so a nested dispatch never sees it.
    bool mail_test_only = false;
    // Set just before MIME_unpack_single_fp is given an input of the run's
    // own (the user's input, or a message of its mailbox) rather than a file
    // the engine wrote; that call takes it at once.
    bool next_is_input = false;
    // Set by MIME_unpack_single_fp for its walk: the input is a TNEF
    // container, read as it stands; the walk's first step takes it.
    bool input_is_tnef = false;
    // Unique names: for each name searched (with its directory, method and
    // buffer size), the trial number where the search may start, every
    // smaller one being known to be taken. Nothing else writes to the output
    // directory during a run, so the search gives the names it would give
    // from 1; the knowledge is dropped whenever the run removes a file.
    std::unordered_map<std::string, int> unique_start;
    // The bytes of the output file being written, or of the one closed last,
    // while they fit in QV_limits::written_copy_bytes (output_files.cpp):
    // the test for a mail inside a written file reads them instead of the
    // file.
    struct {
        const void* file = nullptr; // the open output whose bytes are copied
        bool whole = false;        // bytes holds the closed file path names
        std::string path;
        std::string bytes;
        unsigned long changes = 0; // OUTDIR_changes() when it was closed
    } written_copy;
    // The first bytes (up to 4: a TNEF signature) of the output file opened
    // last, whatever its size, and its path once it is closed: what a part
    // begins with is known without reading the file back.
    struct {
        const void* file = nullptr; // the open output whose start is noted
        bool closed = false;        // path names the closed file
        std::string path;
        std::string bytes;
        std::uint64_t size = 0;    // bytes the file holds
        unsigned long changes = 0; // OUTDIR_changes() when it was closed
    } written_start;
};

struct MIME_record : MIME_settings, MIME_state {};

namespace QV_engine {

// The engine's record in the current run context (its operations are in
// mime.cpp). Inline: the engine asks for it at every step.
inline MIME_record& mime_record() {
    return QV_context::record(&QV_context::Records::mime);
}

// A debug line of the engine: logged with the caller's source file and line
// when debugging is on.
#define MIME_DEBUG(format, ...)                                                                    \
    do {                                                                                           \
        if (QV_engine::mime_record().debug) {                                                      \
            LOGGER_log("%s:%d:" format, FL __VA_OPT__(, ) __VA_ARGS__);                            \
        }                                                                                          \
    } while (0)

// Output files (output_files.cpp).

// Forgets the copy of an output file's bytes when its stream goes.
void output_gone(const void* f) noexcept;

// Closes a stream and then releases the stdio buffer given to it, if any.
struct FileCloser {
    char* buffer = nullptr;
    void operator()(std::FILE* f) noexcept {
        if (f != nullptr) {
            output_gone(f);
            std::fclose(f);
        }
        std::free(buffer);
        buffer = nullptr;
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::size_t MIME_OUTPUT_BUFFER = 64 * 1024; // write buffer of an output file

// The file a body decoder writes: its descriptor and a write buffer. It
// buffers exactly as a fully buffered stdio stream with a buffer of the same
// size does (the same writes to the system at the same points, so that a
// failure shows at the same call and leaves the same bytes on disk), without
// a stream: fdopen asks the system for the descriptor's flags, a call per
// file that this needs not. With the plain loops on (tests) it is that stdio
// stream itself, the twin it is checked against.
class OutputFile {
  public:
    // Takes over fd; buffered false: every write goes to the system at once.
    OutputFile(int fd, bool buffered);
    // The stdio twin, on a stream already open (taken over).
    explicit OutputFile(std::FILE* stream) : stream_(stream), fd_(fileno(stream)) {}
    // Writes what is buffered and closes the file unless close() did.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False when not all of data could be written (errno tells why).
    bool write(const void* data, std::size_t n);
    // Writes what is buffered; false on a failure.
    bool flush();
    // Whether a write to the system has failed so far.
    bool error() const;
    int fd() const { return fd_; }
    // Writes what is buffered and closes the file: 0, or -1 with errno set.
    int close();
    // The stdio twin: the buffer given to its stream, kept until it closes.
    void adopt_stream_buffer(std::unique_ptr<char[]> buffer) { buffer_ = std::move(buffer); }

  private:
    // Writes n bytes to the system, as many calls as it takes; false (and
    // the error flag) when one fails.
    bool write_through(const char* data, std::size_t n);
    bool put(char c);

    std::FILE* stream_ = nullptr; // the stdio twin, else none
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_; // none: unbuffered
    std::size_t used_ = 0;           // bytes waiting in the buffer
    bool putting_ = false;           // written to since the start (the buffer is in use)
    bool error_ = false;
    bool closed_ = false;
};
using OutputPtr = std::unique_ptr<OutputFile>;

// Makes the output file of a part already created (fd; taken over) with a
// large buffer, so that text written line by line reaches the system in few
// large writes. A writer that gathers its own large blocks asks for none
// (buffered false): each block then goes to the system as it stands,
// without a copy into the buffer. mode is the stdio twin's. With no file,
// nullptr (errno unchanged).
OutputPtr open_output(OUTDIR_fd& fd, const char* mode, bool buffered = true);

// The output file of a part, created when the part is named.
struct PartOutput {
    OUTDIR_fd fd;  // not open when the file could not be created
    int error = 0; // then, the reason
    // Only the mail test reads the file back, and a stream takes its bytes:
    // the decoder may keep on disk no more than the file's start (see
    // PrefixOutput).
    bool start_only = false;
};

// The writer of a part file whose bytes a stream takes as they are decoded
// and which the run reads back with the mail test alone: the file keeps its
// first MIME_SNIFF_PREFIX bytes, and the rest only when that start passes
// the mail test (the file is then unpacked as mail, and read whole).
// Otherwise the rest goes to the stream and the run's records but not to
// the disk, and the file gets its whole size as a hole when it is finished:
// a large attachment handed to a stream takes little room where it is
// staged.
// The mail test on the file's start gives what it gives on the file, since
// it reads no further. Not sparing: every byte is written, as write_bytes
// does.
class PrefixOutput {
  public:
    PrefixOutput(OutputFile* f, const char* path, const char* who, bool sparing)
        : f_(f), path_(path), who_(who), mode_(sparing ? Mode::start : Mode::whole) {}
    // As write_bytes.
    bool write(const void* data, std::size_t n);
    // Before the close: a file whose rest was not written gets its size.
    bool finish();

  private:
    enum class Mode { start, whole, spared };
    OutputFile* f_;
    const char* path_;
    const char* who_;
    Mode mode_;
    std::string start_;      // the bytes of the start, while it is written
    std::uint64_t size_ = 0; // bytes given so far
};

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Forms "dir/name" into out (size bytes). A path that does not fit is an
// error: it is never cut to another file's name.
bool make_path(char* out, std::size_t size, const char* dir, const char* name, const char* who);

// Closes an output file and reports a failure of the close or of an earlier
// write (the stream's error flag).
bool close_output(FilePtr& file, const char* path, const char* who);
bool close_output(OutputPtr& file, const char* path, const char* who);

bool write_bytes(std::FILE* f, const void* data, std::size_t n, const char* path, const char* who);
bool write_bytes(OutputFile* f, const void* data, std::size_t n, const char* path,
                 const char* who);

// Takes the last n bytes written off the end of an output file.
bool drop_tail(OutputFile* f, std::size_t n, const char* path, const char* who);

// The whole content of the file at path (formed as "dir/name") when it is
// the output file closed last, its bytes were kept in memory and nothing in
// the output directory has changed since; nullptr otherwise (the file must
// then be read). Never with the plain loops on.
const std::string* written_bytes(const char* path);
// The first bytes of the file at path (up to 4) when it is the output file
// closed last and nothing in the output directory has changed since;
// nullptr otherwise.
const std::string* written_start(const char* path);

// Small helpers of the readers and of the manifest's records.

inline bool starts_with_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

inline bool is_dot_name(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The next character of the reader, 0..255 or -1 at the end. Reads straight
// from the reader's block while it has data (a NUL reads as a space, as in
// FFGET_fgetc) and leaves refills and the given-back character to FFGET_fgetc.
inline int next_char(FFGET_FILE* f) {
    if (!f->pushed && f->read_pos <= f->block_end) {
        auto c = static_cast<unsigned char>(f->block[f->read_pos++]);
        return c != 0 ? c : ' ';
    }
    return FFGET_fgetc(f);
}

// The multiparts the walk is inside, for the manifest's part numbers: the
// stacked boundaries, less those whose closing delimiter line was seen and
// those passed by a delimiter line of an outer one (read by the header
// reader, which leaves them stacked).
inline int open_multiparts() {
    return BS_open_depth();
}

// The part's content type and transfer encoding as its own headers gave
// them, for the manifest: a part without a Content-Transfer-Encoding field
// still holds an earlier part's text of it.
inline const char* own_content_type(const MIMEH_hinfo* hinfo) {
    return hinfo->content_type == CTYPE_UNSPECIFIED ? "" : hinfo->content_type_text;
}
inline const char* own_transfer_encoding(const MIMEH_hinfo* hinfo) {
    const int code = hinfo->content_transfer_encoding;
    return code == ENCODING_UNSPECIFIED || code == ENCODING_UNKNOWN
               ? ""
               : hinfo->content_transfer_encoding_text;
}

// The word of the part's own Content-Disposition, for the manifest: empty
// when its header block gives none it knows.
inline const char* own_disposition(const MIMEH_hinfo* hinfo) {
    const int code = hinfo->content_disposition;
    return code == DISPOSITION_UNSPECIFIED || code == DISPOSITION_UNKNOWN
               ? ""
               : hinfo->content_disposition_text;
}

// Naming and the create step (dispatch.cpp).

// The file-creation step handed to the uudecoder and the TNEF decoder.
int create_for_decoders(const char* dir, char* name, int size, int keep_name);
int test_uniquename(const char* dir, char* filename, int size, int method);
OUTDIR_result create_named(const char* dir, char* filename, int size, OUTDIR_taken taken,
                           int access, OUTDIR_created& out, const char* who,
                           OUTDIR_identify identify = OUTDIR_identify::yes);
OUTDIR_taken taken_policy();
bool create_part_file(const char* dir, MIMEH_hinfo* hinfo, OUTDIR_taken taken, PartOutput& part,
                      OUTDIR_identity* identity, const char* who);
void forget_unique_names();

// Entry points (mime.cpp) and the mailbox splitter (mailbox_splitter.cpp).
void count_input(std::size_t bytes);
// Notes what failed and why ("cannot open 'x.eml': No such file or
// directory"), for the run's result; the first failure noted is kept.
void note_failure(Outcome outcome, std::string reason);
// The same with the system's error text: "<what>: <strerror(error)>".
void note_failure(Outcome outcome, const std::string& what, int error);
std::unique_ptr<InputStream> open_input_file(const char* path);
Outcome unpack_single(const char* dir, const char* path, InputStream* stream, int level,
                      SS_stack* list, bool given = false);
// stream: the mailbox already open (the caller keeps it), else nullptr.
int unpack_mailbox(const char* dir, const char* input, int level, SS_stack* list, bool given,
                   InputStream* stream = nullptr);
bool walk_too_deep(int level);
std::unique_ptr<InputStream> open_mailbox(const char* input, bool given);

// The walker (part_walker.cpp), the test of a written file for mail
// (sniffing.cpp) and the body decoders (body_decoders.cpp).
Outcome unpack_stage2(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                      SS_stack* written, bool inline_walk);

bool written_file_holds_mail(const char* path);
// The same test on the file's bytes in memory (data, n: its whole content;
// path names it in the log) and on the file as read back.
bool written_bytes_hold_mail(const char* path, const char* data, std::size_t n);
bool read_file_holds_mail(const char* path);
// The test of a written text for a mail while the search for a returned
// mail is on, and where that search starts (the byte offset in the file read
// as text): the explanatory paragraphs of a bounce report are passed over,
// but the last one before the returned mail's header block. False when the
// text fails the mail test or has no header block the search keeps.
bool written_file_holds_returned_mail(const char* path, std::uint64_t& start);
// Unpacks the written file at path as a mail from byte start on (of the
// file read as text); the result of the unpack.
Outcome unpack_returned_mail(const char* dir, const char* path, std::uint64_t start, int level,
                             SS_stack* written);
// Whether bytes (the start of a file or of an input) begin with the TNEF
// signature, and whether the file at path (formed as "dir/name") does.
bool begins_with_tnef_signature(std::string_view bytes);
bool file_begins_with_tnef_signature(const char* path);
// The body decoders on the file the dispatcher created for the part.
Outcome decode_64(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part);
Outcome decode_text(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part);
Outcome decode_raw(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, PartOutput& part);

} // namespace QV_engine
