#include "engine/mime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "engine/progress.h"
#include "engine/strstack.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "headers/libmime_decoders.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/input_stream.h"
#include "support/output_dir.h"
#include "support/run_context.h"
#include "support/strutil.h"

using namespace QV_engine;

QV_CONTEXT_RECORD(MIME_record, MIME_settings)

namespace {

// Resets the per-message fields before the first header block.
void prepare_record(MIMEH_hinfo* h, int level) {
    MIMEH_clear(h);
    h->content_type = CTYPE_UNSPECIFIED;
    h->content_transfer_encoding = ENCODING_UNSPECIFIED;
    h->content_disposition = DISPOSITION_UNSPECIFIED;
    h->recursion_level = level;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

int MIME_init() {
    MIME_record& mime = mime_record();
    BS_init();
    MIMEH_init();
    UUENCODE_init();
    FNFILTER_init();
    MDECODE_init();
    TNEF_init();
    UUENCODE_set_create_fn(create_for_decoders);
    TNEF_set_create_fn(create_for_decoders);
    WRITTEN_set_listener(&MANIFEST_listener);

    // verbose_oldstyle, verbose_contenttype, report_fn, the mailpack memory
    // and the progress callback keep their values.
    MIME_record fresh;
    fresh.verbose_oldstyle = mime.verbose_oldstyle;
    fresh.verbose_contenttype = mime.verbose_contenttype;
    fresh.report_fn = mime.report_fn;
    fresh.mailpack_memory = mime.mailpack_memory;
    fresh.progress_fn = mime.progress_fn;
    mime = std::move(fresh);
    return 0;
}

int MIME_set_debug(int level) {
    MIME_record& mime = mime_record();
    mime.debug = level;
    TNEF_set_debug(level);
    MIMEH_set_debug(level);
    MDECODE_set_debug(level);
    UUENCODE_set_debug(level);
    FNFILTER_set_debug(level);
    return 0;
}

int MIME_set_quiet(int level) {
    MIME_record& mime = mime_record();
    mime.quiet = level;
    MIME_set_debug(0);
    MIME_set_verbosity(0);
    return 0;
}

int MIME_set_verbosity(int level) {
    MIME_record& mime = mime_record();
    mime.verbosity = level;
    MIMEH_set_verbosity(level);
    TNEF_set_verbosity(level);
    FNFILTER_set_verbose(level);
    UUENCODE_set_verbosity(level);
    MDECODE_set_verbose(level);
    BS_set_verbose(level);
    return 0;
}

int MIME_set_verbose_oldstyle(int level) {
    MIME_record& mime = mime_record();
    mime.verbose_oldstyle = level;
    MIME_set_verbosity(level);
    return 0;
}

int MIME_set_verbose_contenttype(int level) {
    MIME_record& mime = mime_record();
    mime.verbose_contenttype = level;
    MIMEH_set_verbosity_contenttype(level);
    UUENCODE_set_verbosity_contenttype(level);
    TNEF_set_verbosity_contenttype(level);
    return 0;
}

int MIME_set_report_fn(MIME_report_fn fn) {
    MIME_record& mime = mime_record();
    mime.report_fn = fn;
    UUENCODE_set_filename_report_fn(fn);
    TNEF_set_filename_report_fn(fn);
    return 0;
}

int MIME_set_name_by_type(int level) {
    return mime_record().name_by_type = level;
}
int MIME_set_no_nameless(int level) {
    return mime_record().no_nameless = level;
}
int MIME_set_plain_loops(int on) {
    return mime_record().plain_loops = on;
}

int MIME_set_unique_names(int level) {
    return mime_record().unique_names = level;
}

int MIME_set_paranoid(int level) {
    FNFILTER_set_paranoid(level);
    return 0;
}

int MIME_set_max_recursion_level(int level) {
    return mime_record().max_recursion_level = level;
}

int MIME_set_mailbox_format(int level) {
    MIME_record& mime = mime_record();
    mime.mailbox_format = level;
    MIMEH_set_mailbox(level);
    return 0;
}

int MIME_set_decode_tnef(int level) {
    MIME_record& mime = mime_record();
    mime.decode_tnef = level;
    TNEF_set_decode(level);
    return 0;
}

int MIME_set_decode_uu(int level) {
    MIME_record& mime = mime_record();
    mime.decode_uu = level;
    UUENCODE_set_decode(level);
    return 0;
}

int MIME_set_decode_qp(int level) {
    MIME_record& mime = mime_record();
    mime.decode_qp = level;
    MDECODE_set_decode_qp(level);
    return 0;
}

int MIME_set_no_doubleCR() {
    MIMEH_set_doubleCR_save(0);
    return 0;
}

int MIME_set_decode_mht(int level) {
    return mime_record().decode_mht = level;
}
int MIME_set_qmail_bounce(int level) {
    return mime_record().qmail_bounce = level;
}
int MIME_set_dump_headers(int level) {
    return mime_record().dump_headers = level;
}

int MIME_set_headersname(const char* name) {
    MIME_record& mime = mime_record();
    STR_strncpy(mime.headersname, name, MIME_TEXT_SIZE - 1);
    return 0;
}

int MIME_set_blankfileprefix(const char* prefix) {
    MIME_record& mime = mime_record();
    STR_strncpy(mime.blankfileprefix, prefix, MIME_TEXT_SIZE - 1);
    mime.blankfileprefix_given = 1;
    return 0;
}

int MIME_set_progress_fn(MIME_progress_fn fn) {
    MIME_record& mime = mime_record();
    mime.progress_fn = fn;
    return 0;
}

MIME_progress MIME_get_progress() {
    return mime_record().progress;
}

int MIME_set_mailpack_memory(std::size_t bytes) {
    MIME_record& mime = mime_record();
    mime.mailpack_memory = bytes;
    return 0;
}

int MIME_set_renamemethod(int method) {
    MIME_record& mime = mime_record();
    if (method < 1 || method > 3) {
        LOGGER_log(
            "%s:%d:MIME_set_renamemethod:ERROR: selected method not within %d > x > %d range", FL,
            1, 3);
        return -1;
    }
    mime.rename_method = method;
    return 0;
}

// ---------------------------------------------------------------------------
// Entry points

void QV_engine::count_input(std::size_t bytes) {
    MIME_record& mime = mime_record();
    mime.progress.bytes_read += bytes;
    if (mime.progress_fn != nullptr) {
        mime.progress_fn(mime.progress);
    }
}

void QV_engine::note_failure(Outcome outcome, std::string reason) {
    MIME_failure& failure = mime_record().failure;
    if (failure.outcome == Outcome::unpacked) {
        failure.outcome = outcome;
        failure.reason = std::move(reason);
    }
}

void QV_engine::note_failure(Outcome outcome, const std::string& what, int error) {
    note_failure(outcome, what + ": " + std::strerror(error != 0 ? error : EIO));
}

MIME_failure MIME_take_failure() {
    return std::exchange(mime_record().failure, MIME_failure{});
}

Outcome MIME_outcome_of(int result) {
    switch (result) {
    case MIME_OK:
    case MIME_HEADERS_DISCARDED:
    case MIME_BASE64_EMPTY:
    case MIME_NO_DATA:
    case MIME_TOO_DEEP:
    case MIME_INPUT_ENDED:
    case MIME_BASE64_CUT:
        return static_cast<Outcome>(result);
    default:
        return Outcome::failed;
    }
}

namespace {

// MIME_unpack on input, or on stream (the outermost run only) when it is not
// nullptr: input then only names it in messages.
Outcome unpack_run(const char* dir, const char* input, InputStream* stream, int level) {
    MIME_record& mime = mime_record();
    if (level > mime.max_recursion_level) {
        return Outcome::nesting_too_deep;
    }
    if (level == 0) {
        mime.progress = MIME_progress{};
    }
    MIME_DEBUG("MIME_unpack: Unpacking %s to %s, recursion level is %d", input, dir, level);
    MIMEH_set_outputdir(dir);
    // The directory is opened once for the run; nested runs use it too.
    OUTDIR_run run_directory(dir);
    auto list = std::make_unique<SS_stack>();
    SS_init(list.get());
    // The input of the outermost run is the user's; the input of a nested
    // run is a file of the output directory, read back without following a
    // link.
    const bool given = level == 0;

    int result;
    if (mime.mailbox_format > 0) {
        MIME_DEBUG("MIME_unpack: Unpacking using mailbox format");
        result = unpack_mailbox(dir, input, level, list.get(), given, stream);
    } else {
        MIME_DEBUG("MIME_unpack: Unpacking standard mailpack");
        if (given) {
            mime.progress.messages++;
        }
        if (level == 0) {
            MANIFEST_message_begin(0, 0);
        }
        result = code(unpack_single(dir, input, stream, level + 1, list.get(), given));
        if (level == 0) {
            MANIFEST_message_end(result);
        }
    }

    if (mime.no_nameless) {
        MIME_remove_nameless(dir, list.get());
    }
    if (mime.debug) {
        LOGGER_log("%s:%d:MIME_unpack: Files unpacked from '%s';", FL, input);
        SS_dump(list.get());
    }
    SS_done(list.get());

    if (result == MIME_HEADERS_DISCARDED || result == MIME_NO_DATA || result == MIME_TOO_DEEP ||
        result == MIME_INPUT_ENDED) {
        result = 0;
    }
    if (level == 0) {
        BS_clear();
        // A header dump that was asked for and is missing or cut short fails
        // the run, although every part was unpacked.
        if (mime.headers_dump_failed) {
            result = -1;
            mime.headers_dump_failed = 0;
        }
    }
    MIME_DEBUG("MIME_unpack: Unpacking of %s is done.", input);
    MIME_DEBUG("MIME_unpack: -----------------------------------");
    return MIME_outcome_of(result);
}

} // namespace

Outcome MIME_unpack(const char* dir, const char* input, int level) {
    return unpack_run(dir, input, nullptr, level);
}

Outcome MIME_unpack_stream(const char* dir, InputStream* stream, const char* name) {
    return unpack_run(dir, name, stream, 0);
}

namespace QV_engine {

// Opens a run's input file. A directory opens like a file but cannot be read:
// it is refused here as an input that cannot be opened (errno EISDIR).
std::unique_ptr<InputStream> open_input_file(const char* path) {
    std::unique_ptr<InputStream> in = InputStream::open_file(path, InputStream::Mode::text);
    if (in && in->is_directory()) {
        in.reset();
        errno = EISDIR;
    }
    return in;
}

// MIME_unpack_single on a stream already open (stream), or on the file path
// when stream is nullptr; path names the message in the log either way.
// given: path is the user's input, opened as it stands; any other path is a
// file of the output directory, read back without following a link.
Outcome unpack_single(const char* dir, const char* path, InputStream* stream, int level,
                      SS_stack* list, bool given) {
    MIME_record& mime = mime_record();
    // The user's input, or a message of its mailbox (which says so here).
    const bool own_input = std::exchange(mime.next_is_input, false) || given;
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_single:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return Outcome::nesting_too_deep;
    }
    MIME_DEBUG("MIME_unpack_single:DEBUG: dir=%s packname=%s level=%d (max = %d)\n", dir, path,
               level, mime.max_recursion_level);
    std::unique_ptr<InputStream> in;
    if (stream != nullptr) {
        MIME_DEBUG("MIME_unpack_single:DEBUG: Input file (%s) opened...\n", path);
    } else if (std::strcmp(path, "-") == 0) {
        MIME_DEBUG("MIME_unpack_single:DEBUG: STDIN opened...\n");
        in = InputStream::open_stdin(InputStream::Mode::text);
    } else {
        in = given ? open_input_file(path) : OUTDIR_open_input(path, InputStream::Mode::text);
        if (!in) {
            const int error = errno;
            if (given) {
                note_failure(Outcome::cannot_open_input, std::string("cannot open '") + path + "'",
                             error);
            }
            LOGGER_log("%s:%d:MIME_unpack_single:ERROR: Cannot open file '%s' for reading (%s)\n",
                       FL, path, std::strerror(error));
            return Outcome::failed;
        }
        MIME_DEBUG("MIME_unpack_single:DEBUG: Input file (%s) opened...\n", path);
    }
    // The reads of the user's input count for the progress, whoever opened it.
    InputStream* input = stream != nullptr ? stream : in.get();
    if (given && input != nullptr) {
        input->observe_reads(count_input);
    }
    MIME_DEBUG("MIME_unpack_single:DEBUG: Checking input streams...\n");
    mime.next_is_input = own_input;
    const Outcome result = MIME_unpack_single_fp(dir, input, level, list);
    // The user's input could not be read to its end (the error is logged
    // where the read failed): what was unpacked is not the whole mail, and
    // the run fails rather than pass it as unpacked.
    if (given && input != nullptr && input->read_failed()) {
        note_failure(Outcome::input_unreadable,
                     std::string("cannot read '") + path + "' to its end", input->read_errno());
        return Outcome::failed;
    }
    return result;
}

// Whether a walk at this level goes deeper than the run allows (logged).
// Kept beside the other tests of the recursion limit: the log names the
// source file of each diagnostic, and scripts that read it match this one.
bool walk_too_deep(int level) {
    MIME_record& mime = mime_record();
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_stage2:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return true;
    }
    return false;
}

// Opens the mailbox of a run ("-": standard input; given: the user's input,
// any other path is a file of the output directory). Like the opening of a
// single message, it logs from this file when the input cannot be opened.
std::unique_ptr<InputStream> open_mailbox(const char* input, bool given) {
    std::unique_ptr<InputStream> in;
    if (std::strcmp(input, "-") == 0) {
        in = InputStream::open_stdin(InputStream::Mode::text);
    } else {
        in = given ? open_input_file(input) : OUTDIR_open_input(input, InputStream::Mode::text);
    }
    if (!in && given) {
        const int error = errno;
        note_failure(Outcome::cannot_open_input, std::string("cannot open '") + input + "'", error);
        errno = error;
    }
    if (!in) {
        LOGGER_log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for reading (%s)", FL, input,
                   std::strerror(errno));
    }
    return in;
}

} // namespace QV_engine

Outcome MIME_unpack_single(const char* dir, const char* path, int level, SS_stack* list) {
    return unpack_single(dir, path, nullptr, level, list);
}

Outcome MIME_unpack_single_fp(const char* dir, InputStream* stream, int level, SS_stack* list) {
    MIME_record& mime = mime_record();
    const bool input = std::exchange(mime.next_is_input, false);
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: dir=%s level=%d (max = %d)\n", dir, level,
               mime.max_recursion_level);
    if (level > mime.max_recursion_level) {
        LOGGER_log("%s:%d:MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater "
                   "than permitted %d",
                   FL, level, mime.max_recursion_level);
        return Outcome::nesting_too_deep;
    }
    auto hinfo = std::make_unique_for_overwrite<MIMEH_hinfo>();
    prepare_record(hinfo.get(), level);
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: recursion level checked...%d\n", level);
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: DumpHeaders = %d\n", mime.dump_headers);

    FilePtr dump;
    if (mime.dump_headers && MIMEH_get_headers_save() == 0) {
        char dump_path[MIME_TEXT_SIZE];
        if (make_path(dump_path, sizeof dump_path, dir, mime.headersname,
                      "MIME_unpack_single_fp")) {
            // The first message of a run creates the dump file afresh (an
            // existing regular file of that name is replaced, nothing else
            // is written through); later messages of the same run (a
            // mailbox) add to the file it created.
            if (mime.headers_dump_opened) {
                int fd = OUTDIR_open_append(dir, mime.headers_dump.name.c_str(),
                                            mime.headers_dump.identity);
                if (fd >= 0) {
                    dump.reset(::fdopen(fd, "a"));
                    if (!dump) {
                        ::close(fd);
                    } else {
                        MANIFEST_reopened(fd, mime.headers_dump.name.c_str());
                    }
                }
            } else {
                OUTDIR_created created;
                char name[MIME_TEXT_SIZE];
                STR_strncpy(name, mime.headersname, sizeof name);
                if (create_named(dir, name, MIME_TEXT_SIZE, OUTDIR_taken::replace_regular, O_WRONLY,
                                 created, "MIME_unpack_single_fp") == OUTDIR_result::created) {
                    dump.reset(::fdopen(created.fd.get(), "w"));
                    if (dump) {
                        created.fd.release();
                        mime.headers_dump.name = created.name;
                        mime.headers_dump.identity = created.identity;
                        MANIFEST_created(fileno(dump.get()), created.name.c_str(),
                                         MANIFEST_found::header_dump);
                        // Closed and opened again per message: its size is
                        // read from it at the end.
                        MANIFEST_size_unsure(fileno(dump.get()));
                    }
                }
            }
            if (!dump) {
                const int error = errno;
                note_failure(Outcome::headers_dump_failed,
                             std::string("cannot open the header dump '") + mime.headersname + "'",
                             error);
                LOGGER_log("%s:%d:MIME_unpack_single_fp:ERROR: Cannot open '%s' for writing  (%s)",
                           FL, mime.headersname, std::strerror(error));
            }
        }
        if (dump) {
            mime.headers_dump_opened = 1;
            MIMEH_set_headers_save(dump.get());
        } else {
            mime.dump_headers = 0;
            mime.headers_dump_failed = 1;
        }
    }

    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Setting up streams to decode\n");
    auto reader = std::make_unique_for_overwrite<FFGET_FILE>();
    FFGET_setstream(reader.get(), stream);

    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: preparing to decode, calling stage2...\n");
    // Each message has its own count of in-line walks, and awaits only the
    // delimiters its own walk pushes.
    int saved_inline = mime.inline_depth;
    int saved_base = mime.walk_stack_base;
    mime.inline_depth = 0;
    mime.walk_stack_base = BS_count();
    MANIFEST_frame_begin(open_multiparts(), false);
    // The first header block of an input of the run's own may be missing, a
    // file the engine wrote keeps its first paragraph's reading. An input
    // that begins with the TNEF signature is no mail but a container: it is
    // read as it stands, as one part.
    MIMEH_set_next_block(input ? MIMEH_block::input : MIMEH_block::again);
    mime.input_is_tnef =
        input && stream != nullptr && begins_with_tnef_signature(stream->peek_raw(4));
    if (mime.input_is_tnef) {
        stream->set_binary();
    }
    const Outcome result = unpack_stage2(reader.get(), dir, hinfo.get(), level + 1, list, false);
    mime.input_is_tnef = false;
    MIMEH_set_next_block(MIMEH_block::part);
    MANIFEST_frame_end();
    mime.inline_depth = saved_inline;
    mime.walk_stack_base = saved_base;
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: done decoding ( in stage2 ) result=%d, to "
               "%s\n",
               code(result), dir);

    if (dump) {
        MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Closing header file.\n");
        MIMEH_set_headers_nosave();
        // Written out while the manifest still knows the file by its
        // descriptor, so that a failure reaches its record; the stream's
        // error stays set for the close below, which reports it.
        if (std::fflush(dump.get()) != 0) {
            MANIFEST_write_failed(fileno(dump.get()), errno);
        }
        MANIFEST_suspended(fileno(dump.get()));
        if (!close_output(dump, mime.headersname, "MIME_unpack_single_fp")) {
            note_failure(Outcome::headers_dump_failed,
                         std::string("cannot write the header dump '") + mime.headersname + "'");
            mime.headers_dump_failed = 1;
        }
    }
    MIME_DEBUG("MIME_unpack_single_fp:DEBUG: Done.\n");
    return result;
}

int MIME_remove_nameless(const char* dir, SS_stack* list) {
    MIME_record& mime = mime_record();
    // Names of the files created that were popped so far, which were listed
    // later: a file created later under a made-up name replaced the made-up
    // file (--overwrite), and it stays.
    std::unordered_set<std::string> later;
    for (;;) {
        MIME_DEBUG(" Popping file...");
        char* name = SS_pop(list);
        if (name == nullptr) {
            return 0;
        }
        MIME_DEBUG(" Popped file '%s'", name);
        // Only the files that were given a made-up name go; a named
        // attachment that merely starts with the prefix stays. Only the file
        // this run created under the name goes: a file that was there
        // before, or that has replaced it since, stays.
        const bool replaced = later.count(name) != 0;
        if (list->popped_created) {
            later.insert(name);
        }
        if (replaced || !list->popped_made_up || !list->popped_created ||
            !list->popped_identity.known) {
            continue;
        }
        char path[MIME_TEXT_SIZE];
        if (!make_path(path, sizeof path, dir, name, "MIME_remove_nameless")) {
            continue;
        }
        forget_unique_names();
        int status = OUTDIR_remove(dir, name, list->popped_identity);
        if (mime.verbosity > 0) {
            if (status != 0) {
                LOGGER_log("Error removing '%s'; %s", path, std::strerror(errno));
            } else {
                LOGGER_log("Removed %s [status = %d]\n", path, status);
            }
        }
    }
}
