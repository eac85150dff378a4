// Quarvel's library interface: unpack one mail (or a mailbox of many) into a
// directory, from a file, an open stream or bytes in memory, and learn which
// files were written.
//
//     quarvel::Options options;
//     options.no_nameless = true;
//     quarvel::Result result = quarvel::unpack_file("mail.eml", "out", options);
//     for (const quarvel::WrittenFile& f : result.files) { ... }
//
// Build against it with `pkg-config --cflags --libs quarvel`. Nothing else of
// the project's headers is needed, and nothing of its internals is visible
// here.
//
// Threads: each call runs in an engine context of its own (a Context object
// keeps one for all its calls). Where a run's messages go is the run's own
// (Options::log, Options::before_log_line, and with json_path "-" standard
// error in place of standard output); only the default channel and the
// system log's priority, set before the runs by the functions at the end of
// this header, are the process's.
#ifndef QUARVEL_QUARVEL_H
#define QUARVEL_QUARVEL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/outcome.h"

namespace quarvel {

// How a file name that is taken already is changed: report_1.pdf (infix),
// 1_report.pdf (prefix), report.pdf_1 (postfix).
enum class RenameMethod { infix = 1, prefix = 2, postfix = 3 };

// What a run has done so far.
struct Progress {
    // Bytes of the input read, as they lie in the file (before any line-end
    // translation). Counted for a file, standard input and a stream; a buffer
    // is not read in blocks, and its count stays 0.
    std::uint64_t bytes_read = 0;
    // Messages begun: each message of a mailbox that holds any bytes, or the
    // one mail of a run without mailbox.
    std::uint64_t messages = 0;
    // Files created for parts and for what the embedded-format decoders
    // found (temporary mailpacks, header dumps and double-CR files not
    // counted).
    std::uint64_t files_written = 0;
};

// What a log message is, from the level word its text carries ("ERROR",
// "WARNING", "DEBUG"); report lines and the rest are info.
enum class LogLevel { info, debug, warning, error };

// Every setting of a run. The defaults are the command line's.
struct Options {
    // The input is an mbox: messages separated by "From " lines, each
    // unpacked on its own (--mailbox).
    bool mailbox = false;
    // With mailbox: each message's files go into a directory of its own
    // inside the output directory, named by the message number in six digits
    // (000001, 000002, ...; more digits past 999999), created as the output
    // directory is (mode 0700, a link of that name never followed). The
    // files' path then begins with that directory (--message-dirs).
    bool message_dirs = false;
    // With mailbox: the mailbox is mboxrd, whose writer put a ">" before every
    // line of a message that begins with ">"s and "From ": each such line
    // loses one ">" (--mboxrd). Without it those lines are kept as they are.
    bool mboxrd = false;

    // Reporting. verbosity > 0 reports each file written through the logger
    // ("Decoding filename=NAME", -v); verbose_contenttype adds the content
    // type to those lines (--verbose-contenttype); verbose_oldstyle writes
    // them as "Decoding: NAME" (--verbose-oldstyle, which also sets
    // verbosity 1 and report_lines false on the command line). report_lines
    // false leaves the engine without its report callback: the decoders that
    // report by themselves then use the old-style lines. quiet drops the
    // report of unreadable files (-q; the command line's -q also sets
    // verbosity and debug to 0 where it stands). debug > 0: a detailed trace.
    int verbosity = 0;
    bool verbose_contenttype = false;
    bool verbose_oldstyle = false;
    bool report_lines = true;
    bool quiet = false;
    int debug = 0;

    // Naming. paranoid: names restricted to ASCII letters, digits, "." and
    // "_". name_by_type: nameless parts named after their content type.
    // no_nameless: files of nameless parts are removed at the end of the run.
    // unique_names false (--overwrite): an existing regular file of the same
    // name is replaced. blank_prefix: the name prefix of nameless parts (-p);
    // unset, "textfile" (and no prefix before a name_by_type name). It and
    // headers_file are plain names (no '/', not "." or ".."), else the run
    // fails before it starts.
    bool paranoid = false;
    // raw_names: names (and the Subject, From, To and Cc of the manifest
    // and of Result::messages) keep the bytes
    // their encoded words and RFC 2231 values declare, in whatever charset,
    // instead of being converted into UTF-8 (--raw-names).
    bool raw_names = false;
    bool name_by_type = false;
    bool no_nameless = false;
    bool unique_names = true;
    RenameMethod rename_method = RenameMethod::infix;
    std::optional<std::string> blank_prefix;

    // Decoding. recursion_max: the deepest nesting level unpacked (1 or more).
    int recursion_max = 20;
    bool decode_tnef = true;
    bool decode_uu = true;
    bool decode_qp = true;
    bool decode_mht = true;
    bool no_doublecr = false;  // do not save what follows a doubled CR
    bool qmail_bounce = true;  // look for a returned mail behind a bounce text
    // Copy every header block into headers_file in the output directory
    // (-e); a dump that cannot be written fails the run.
    bool dump_headers = false;
    std::string headers_file = "_headers_";

    // Records of what was written: a JSON Lines manifest (--json; "-" is
    // standard output, unset none) and the part tree on standard output after
    // the run (--tree). With the manifest on standard output, messages that
    // would go there go to standard error for the run.
    std::optional<std::string> json_path;
    bool tree = false;
    // Give each listed file its SHA-256 (WrittenFile::sha256), as the
    // manifest does; the manifest's hashes are computed either way.
    bool sha256 = false;

    // Keep the list of the files written for Result::files (at most a
    // million); false: the list stays empty and the run keeps no record of
    // its files.
    bool list_files = true;

    // Called on the run's thread after each block of input read (64 KiB to
    // 2 MiB, never per line) with finished false, and once after the unpack,
    // before the manifest's last records and the tree are written, with
    // finished true and the run's totals. Empty: not called.
    std::function<void(const Progress& progress, bool finished)> progress;
    // Called just before each log message of the run is written to standard
    // output or standard error (stream), for a caller that keeps a line of
    // its own on the terminal. It belongs to the run: runs on other threads
    // keep their own.
    std::function<void(std::FILE* stream)> before_log_line;
    // Called just after each such message is written, for the same caller
    // to put its line back at once.
    std::function<void(std::FILE* stream)> after_log_line;
    // When set, every message of the run (report lines, warnings, errors,
    // the debug trace; escaped as the channels show them, without the line
    // end) goes to it, on the run's thread, instead of to the log channel.
    std::function<void(LogLevel level, std::string_view text)> log;

    // A sink run's staging: a private directory is made inside this one and
    // removed with everything in it after the run. Empty: /dev/shm when it is
    // a directory (memory, not disk), else $TMPDIR, else /tmp.
    std::string staging_dir;
};

// How a file was found: as a MIME part, in a uuencoded section, in a TNEF
// container (an attachment, or the message body), by the double-CR
// recovery, in a bounce's returned mail, in an MHT archive, or the header
// dump. A part of a mail found inside another file is found as that file.
enum class Found {
    mime_part,
    uuencode,
    tnef_attachment,
    tnef_body,
    double_cr,
    bounce,
    header_dump,
    mht
};

// What a file is in its mail. Of a MIME part: attachment when its
// Content-Disposition says attachment; inline_part when it says inline and
// the part is named or not text, or, without a disposition, when a nameless
// part that is not text has a Content-ID; body for a nameless text part (or
// one without a content type) that is not an attachment; attachment for
// every other part. preamble and epilogue: the text before the first part
// and after the closing delimiter of a multipart. The other roles are the
// files of the decoders below the parts (uudecoded sections, TNEF
// attachments and bodies), the header dump and the double-CR file.
enum class Role {
    body,
    attachment,
    inline_part,
    preamble,
    epilogue,
    uudecoded,
    tnef_attachment,
    tnef_body,
    header_dump,
    double_cr
};

// The manifest's text of a Found and of a Role ("mime-part", "uuencode", ...;
// "body", "attachment", "inline", ...).
const char* describe(Found found);
const char* describe(Role role);

// A file the run wrote and left in the output directory: what the --json
// manifest's file record gives (built from the same facts in one place).
struct WrittenFile {
    std::string name;         // the name it was written under
    std::string path;         // relative to the output directory
    std::string content_type; // of the part it came from; empty when none
    std::uint64_t size = 0;   // bytes on disk at the end of the run
    // The part it came from, numbered as the --json manifest numbers parts
    // ("1", "1.2"; "0", "1.0" for a preamble and "e", "2.e" for an
    // epilogue); empty for a file of no part (the header dump, the double-CR
    // file).
    std::string part;
    int message = 0; // its message's number in a mailbox; 0 for a single mail
    // The name the part (or the container the file came out of) declared,
    // before any filtering; empty when none. other_names: the other names
    // the part declares.
    std::string declared_name;
    std::vector<std::string> other_names;
    Found found = Found::mime_part;
    Role role = Role::body;
    // The part's Content-Transfer-Encoding, Content-Disposition (its word,
    // lower case), charset parameter (lower case) and Content-ID, each as
    // its header block gives it; empty when it gives none.
    std::string transfer_encoding;
    std::string disposition;
    std::string charset;
    std::string content_id;
    int depth = 0;           // how many mails deep the file's part lies (0: the input's own)
    bool not_walked = false; // a container written whole: it lay past the nesting limit
    // Its SHA-256 in lower-case hex, when Options::sha256 asks for it (or a
    // manifest is written); empty otherwise, or when it cannot be computed.
    std::string sha256;
    // Why a write to it failed (the system's text); empty when none did.
    std::string error;
};

// A message of the run (the one mail, numbered 0, or each message of a
// mailbox, numbered from 1): what the --json manifest's message record
// gives. The texts are decoded into UTF-8 as the manifest's are (with
// raw_names, the bytes declared), without the blanks around them; empty
// when the message's header block has none.
struct Message {
    int number = 0;
    std::uint64_t offset = 0; // where it begins in the mailbox (0 for a single mail)
    std::string subject;
    std::string date;
    std::string from;
    std::string to;
    std::string cc;
    std::string message_id;
    std::string in_reply_to;
    int result = 0;      // the engine's result code for it
    int exit_status = 0; // the exit status that code gives
    Outcome outcome = Outcome::unpacked;
};

// A receiver of a run's files in place of an output directory (the sink
// forms of the unpack functions below). For each file, in the order the
// result lists them: begin_file, then its bytes in chunks of at most
// sink_chunk_bytes, then end_file. The run first writes into a private
// staging directory (Options::staging_dir) that is removed afterwards, since
// the unpacker reads some of its own files again (a written part may hold a
// mail, a uuencoded section or a TNEF container); the files reach the sink
// once the run is over.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void begin_file(const WrittenFile& file) = 0;
    virtual void write(const void* data, std::size_t n) = 0;
    virtual void end_file() = 0;
};
constexpr std::size_t sink_chunk_bytes = 64 * 1024;

// A receiver of a run's files while the run decodes them (the streaming
// forms of the unpack functions below). Each file the run will leave is
// opened when the run creates it (its record as known then, with size 0 and
// no sha256, and an id that names it in the calls that follow: 1, 2, ... in
// a run; a file that a uuencoded section or a TNEF container names gets
// that declared name, in place of its part's names, only in the result); its bytes follow
// as they are decoded, gathered into chunks of at most sink_chunk_bytes;
// close_file ends it with its size. Files may be open at once (the header
// dump stays open across the messages of a mailbox), so each call names its
// file. A file given before that the run does not leave after all (a later
// file took its name) is withdrawn with discard_file, at once or at the end
// of the run; it is not written to again. The files opened and not
// discarded, in the order they were closed, are the result's files, with
// the same names, records and bytes a directory would get. The run also
// writes into a private staging directory (Options::staging_dir), since the
// unpacker reads some of its own files again; it is removed afterwards. A
// base64 attachment read back only to see whether it begins like a mail,
// and which does not, keeps only about its first 200 KiB there (its size as a
// hole); in a mailbox run, a message's staged files are emptied when the
// message ends. The functions are called on the run's thread, and must not
// throw.
class StreamSink {
  public:
    virtual ~StreamSink() = default;
    virtual void open_file(std::uint64_t id, const WrittenFile& file) = 0;
    virtual void write(std::uint64_t id, const void* data, std::size_t n) = 0;
    virtual void close_file(std::uint64_t id, std::uint64_t size) = 0;
    virtual void discard_file(std::uint64_t id) = 0;
};

struct Result {
    // How the run ended: Outcome::unpacked when it unpacked its input,
    // empty_base64_part when the top-level body was base64 that decoded to
    // nothing, base64_cut_short when the input ended inside base64 data; else the
    // failure: the input cannot be opened (cannot_open_input) or read to its
    // end (input_unreadable), an output file cannot be created
    // (cannot_create_output) or written (cannot_write_output), the header
    // dump failed, the manifest, the tree
    // or a message of the run's thread cannot be written in full
    // (manifest_failed, messages_lost), memory ran out, the run could not
    // start (invalid_options, no_input, staging_failed, manifest_failed), or
    // failed for another reason its messages give (failed).
    Outcome outcome = Outcome::unpacked;
    // The exit status the command line gives the same run: 0, 2, 242, or
    // 255 for every failure.
    int exit_code() const { return quarvel::exit_code(outcome); }
    // Files in the order they were finished. A file of a nameless part that
    // no_nameless removed is not listed; a file replaced later in the run
    // (unique_names false) is listed once, where it was written last.
    std::vector<WrittenFile> files;
    // The messages in the order they ended (at most a million are listed),
    // kept when list_files is.
    std::vector<Message> messages;
    // For every failure, what failed and why, e.g. "cannot open 'x.eml': No
    // such file or directory", "Cannot create the manifest 'm.json' (it is
    // the input file)", "Out of memory"; empty when the run did not fail.
    std::string error;
    // error repeats what a message of the run told already (through the log
    // channel or Options::log), as the engine's failures do; false for what
    // only error tells (the run could not start, its manifest or messages
    // could not be written, memory ran out).
    bool error_logged = false;
};

// Unpacking. dir is an existing directory; it is not created. Each call is
// one run with an engine context of its own.
//
// path "-" is standard input.
Result unpack_file(const std::string& path, const std::string& dir, const Options& options = {});
// An open stream, read from its position to its end; the caller keeps it
// and closes it.
Result unpack_stream(std::FILE* stream, const std::string& dir, const Options& options = {});
// size bytes at data, read as a file of that content would be.
Result unpack_buffer(const void* data, std::size_t size, const std::string& dir,
                     const Options& options = {});

// The same runs with the files handed to a sink instead of left in a
// directory. A staging directory that cannot be made gives
// Outcome::staging_failed and a reason in error.
Result unpack_file(const std::string& path, Sink& sink, const Options& options = {});
Result unpack_stream(std::FILE* stream, Sink& sink, const Options& options = {});
Result unpack_buffer(const void* data, std::size_t size, Sink& sink, const Options& options = {});
Result unpack_file(const std::string& path, StreamSink& sink, const Options& options = {});
Result unpack_stream(std::FILE* stream, StreamSink& sink, const Options& options = {});
Result unpack_buffer(const void* data, std::size_t size, StreamSink& sink,
                     const Options& options = {});

// A reusable unpacker: it keeps the options and its own engine context, and
// each call is a fresh run in that context (every module's run state made
// anew, the options given again), which gives what a new object would. One
// object serves one thread at a time. Its sink runs share one staging
// directory, made at the first, emptied after each and removed with the
// object.
class Context {
  public:
    explicit Context(Options options = {});
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const Options& options() const;

    Result unpack_file(const std::string& path, const std::string& dir);
    Result unpack_stream(std::FILE* stream, const std::string& dir);
    Result unpack_buffer(const void* data, std::size_t size, const std::string& dir);
    Result unpack_file(const std::string& path, Sink& sink);
    Result unpack_stream(std::FILE* stream, Sink& sink);
    Result unpack_buffer(const void* data, std::size_t size, Sink& sink);
    Result unpack_file(const std::string& path, StreamSink& sink);
    Result unpack_stream(std::FILE* stream, StreamSink& sink);
    Result unpack_buffer(const void* data, std::size_t size, StreamSink& sink);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's default log channel: where the messages of every run go
// that has no Options::log. Set it before runs begin (runs on any thread read
// it). The process starts with standard error; the command line selects
// standard output before it parses its options.
enum class LogChannel { standard_output, standard_error, system_log };
void set_log_channel(LogChannel channel);
// The syslog(3) priority (facility and level) of the messages sent to the
// system log.
void set_syslog_priority(int priority);
// Writes one message through the logger, printf-style: the text that comes
// from the arguments is shown escaped (control characters, bytes that are not
// valid UTF-8), the format's own text as it stands; a line end is added when
// the message has none.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace quarvel

#endif // QUARVEL_QUARVEL_H
