// The part walker: reads a message's header blocks one after the other and
// hands each part to the multipart, message/rfc822 or plain handler, or to
// the dispatcher.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/output_dir.h"
#include "support/strutil.h"

using namespace QV_engine;

namespace {

// What reading a header block gave, as the walk's outcome: a part without
// headers ends a walk with Outcome::header_block_discarded.
Outcome header_outcome(int result) {
    switch (result) {
    case MIMEH_OK:
        return Outcome::unpacked;
    case MIMEH_NO_HEADERS:
        return Outcome::header_block_discarded;
    default:
        return Outcome::input_ended;
    }
}

// Counts one active walk for as long as it lives.
struct WalkGuard {
    explicit WalkGuard(bool inline_walk) : inline_walk_(inline_walk) {
        mime_record().walker_depth++;
        if (inline_walk_) {
            mime_record().inline_depth++;
        }
    }
    ~WalkGuard() {
        mime_record().walker_depth--;
        if (inline_walk_) {
            mime_record().inline_depth--;
        }
    }
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;

  private:
    bool inline_walk_;
};

} // namespace

Outcome MIME_unpack_stage2(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                           SS_stack* written) {
    return unpack_stage2(f, dir, hinfo, level, written, true);
}

namespace {

// A multipart header block that is neither base64 nor named.
bool is_plain_multipart(const MIMEH_hinfo* hinfo) {
    return hinfo->content_transfer_encoding != ENCODING_BASE64 && hinfo->filename[0] == '\0';
}

// Whether a walk in line started now would go deeper than the walker allows
// (the in-line walks of a message, or the walks of all messages together);
// logs the warning when it would.
bool inline_walk_too_deep() {
    const MIME_record& mime = mime_record();
    if (mime.inline_depth >= QV_limits::inline_nesting_depth) {
        LOGGER_log("%s:%d:MIME_unpack_stage2:WARNING: Current in-line nesting of %d is greater "
                   "than permitted %d",
                   FL, mime.inline_depth + 1, QV_limits::inline_nesting_depth);
        return true;
    }
    if (mime.walker_depth >= QV_limits::walker_depth) {
        LOGGER_log("%s:%d:MIME_unpack_stage2:WARNING: Current nesting of %d walks is greater "
                   "than permitted %d",
                   FL, mime.walker_depth + 1, QV_limits::walker_depth);
        return true;
    }
    return false;
}

// A container part that lies past the nesting limit is not walked, but it
// is not lost either: it is written whole, as one file decoded by its own
// transfer encoding, whose record says that it was not walked.
Outcome write_unwalked(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, SS_stack* written) {
    MANIFEST_not_walked();
    return MIME_decode_encoding(f, dir, hinfo, written);
}

// A container written to a file that is then unpacked at this level: its
// walk would lie past the nesting limit (and is refused, with the warning),
// so its file's record says that it was not walked.
void note_file_not_walked(int level) {
    if (level + 1 > mime_record().max_recursion_level) {
        MANIFEST_not_walked();
    }
}

// The record for an input that is a TNEF container: one part of that type,
// read as it stands (no header block is read from it).
void container_input(MIMEH_hinfo* hinfo) {
    hinfo->filename[0] = '\0';
    hinfo->name[0] = '\0';
    hinfo->subject[0] = '\0';
    hinfo->charset[0] = '\0';
    hinfo->content_id[0] = '\0';
    hinfo->content_type = CTYPE_TNEF;
    hinfo->content_disposition = DISPOSITION_UNKNOWN;
    hinfo->content_transfer_encoding = ENCODING_BINARY;
    hinfo->boundary_located = 0;
    STR_strncpy(hinfo->content_type_text, "application/ms-tnef", sizeof(hinfo->content_type_text));
    MIMEH_set_next_block(MIMEH_block::part);
}

} // namespace

namespace QV_engine {

Outcome unpack_stage2(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                      SS_stack* written, bool inline_walk) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Start, recursion %d\n", level);
    if (walk_too_deep(level)) {
        return Outcome::nesting_too_deep;
    }
    if (inline_walk ? inline_walk_too_deep()
                    : mime.walker_depth >= QV_limits::walker_depth && inline_walk_too_deep()) {
        return Outcome::nesting_too_deep;
    }
    WalkGuard guard(inline_walk);

    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Parsing headers (initial)\n");
    Outcome r = Outcome::unpacked;
    if (!inline_walk && std::exchange(mime.input_is_tnef, false)) {
        container_input(hinfo);
    } else {
        r = header_outcome(MIMEH_parse_headers(f, hinfo));
    }
    if (r == Outcome::input_ended) {
        return Outcome::input_ended;
    }
    // The first header block of a mail is its own; in a walk of a nested
    // multipart it is the header block of its first part when it was read
    // across a delimiter line, else its preamble.
    if (!MANIFEST_headers(*hinfo) && MIMEH_last_block_delimited()) {
        MANIFEST_part(open_multiparts(), own_content_type(hinfo));
    }
    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Headers parsed, Result = %d, Boundary located "
               "= %d\n",
               code(r), hinfo->boundary_located);

    if (MIMEH_get_doubleCR()) {
        // The flag is cleared before the recovery, so that the recovery's own
        // first header parse does not recover the same file again.
        std::string name(MIMEH_get_doubleCR_name());
        MIMEH_set_doubleCR(0);
        MIME_doubleCR_decode(name.c_str(), dir, hinfo, level);
        FFGET_set_cr_is_eol(0);
    }

    if (hinfo->boundary_located == 0) {
        MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding in BOUNDARY-LESS mode\n");
        if (hinfo->content_type == CTYPE_RFC822) {
            MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding with RFC822 decoder\n");
            return MIME_handle_rfc822(f, dir, hinfo, level, written);
        }
        if (MIMEH_is_contenttype(CTYPE_MULTIPART, hinfo->content_type)) {
            MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding with Multipart decoder\n");
            return MIME_handle_multipart(f, dir, hinfo, level, written);
        }
        MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding boundaryless file (%s)...\n",
                   hinfo->filename);
        return MIME_handle_plain(f, dir, hinfo, level, written);
    }

    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Boundary located, pushing to stack (%s)\n",
               hinfo->boundary);
    BS_push(hinfo->boundary);
    hinfo->boundary_located = 0;

    if (BS_top() != nullptr && r == Outcome::unpacked) {
        MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding with boundaries (filename = %s)\n",
                   hinfo->filename);
        r = MIME_decode_encoding(f, dir, hinfo, written);
        MIME_DEBUG("MIME_unpack_stage2:DEBUG: Done decoding, result = %d", code(r));
        if (r == Outcome::unpacked && BS_top() != nullptr) {
            while (r == Outcome::unpacked || r == Outcome::no_data) {
                hinfo->content_type = CTYPE_UNSPECIFIED;
                hinfo->content_transfer_encoding = ENCODING_UNSPECIFIED;
                hinfo->content_disposition = DISPOSITION_UNSPECIFIED;
                hinfo->name[0] = '\0';
                hinfo->filename[0] = '\0';
                MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding headers...\n");
                const int header = MIMEH_parse_headers(f, hinfo);
                MIME_DEBUG("MIME_unpack_stage2:DEBUG: Mime header parsing result = %d\n", header);
                r = header_outcome(header);
                if (r == Outcome::input_ended) {
                    return Outcome::input_ended;
                }
                // After a closing delimiter, the text that follows is no part
                // unless it runs across a delimiter line that opens one (of an
                // outer multipart): the last delimiter line read, by a decoder
                // or inside this header block, decides.
                if (!BS_last_closing()) {
                    MANIFEST_part(open_multiparts(), own_content_type(hinfo));
                }
                const bool has_boundary = hinfo->boundary_located != 0;
                // A multipart part is walked in line, and so is a
                // message/rfc822 part neither encoded nor named: past the
                // walker's depth it is written whole instead, its boundary
                // not stacked, so that its file runs to a delimiter line of
                // an enclosing multipart.
                const bool in_line =
                    (MIMEH_is_contenttype(CTYPE_MULTIPART, hinfo->content_type) != 0 &&
                     (has_boundary || !is_plain_multipart(hinfo))) ||
                    (hinfo->content_type == CTYPE_RFC822 && is_plain_multipart(hinfo));
                const bool unwalked = r == Outcome::unpacked && in_line && inline_walk_too_deep();
                if (unwalked) {
                    hinfo->boundary_located = 0;
                }
                if (hinfo->boundary_located) {
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Pushing boundary %s\n", hinfo->boundary);
                    BS_push(hinfo->boundary);
                    hinfo->boundary_located = 0;
                }
                // A part with no header block ends the walk; the walk's
                // result says so (Outcome::header_block_discarded).
                if (r != Outcome::unpacked) {
                    break;
                }

                // A multipart part without a boundary has no parts to walk:
                // unless it is encoded or named (written whole, as today), its
                // body is a plain part.
                bool multipart = MIMEH_is_contenttype(CTYPE_MULTIPART, hinfo->content_type) != 0 &&
                                 (has_boundary || !is_plain_multipart(hinfo));
                if (unwalked) {
                    r = write_unwalked(f, dir, hinfo, written);
                } else if (hinfo->content_type == CTYPE_RFC822) {
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Multipart/RFC822 mail headers "
                               "found\n");
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Chose Content-type == RFC822 "
                               "clause");
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Calling MIME_decode_encoding()");
                    r = MIME_handle_rfc822(f, dir, hinfo, level, written);
                } else if (multipart) {
                    if (mime.debug) {
                        LOGGER_log("%s:%d:MIME_unpack_stage2:DEBUG: Multipart/RFC822 mail headers "
                                   "found\n",
                                   FL);
                        if (hinfo->content_transfer_encoding == ENCODING_BASE64 ||
                            hinfo->filename[0] != '\0') {
                            LOGGER_log("%s:%d:MIME_unpack_stage2:DEBUG: Handle Appledouble "
                                       "explicitly",
                                       FL);
                        } else {
                            LOGGER_log("%s:%d:MIME_unpack_stage2:DEBUG: NON-BASE64 DECODE\n", FL);
                        }
                    }
                    r = MIME_unpack_stage2(f, dir, hinfo, level, written);
                } else {
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding a normal attachment "
                               "\n");
                    mime.mail_test_only = true; // only the test below reads the file
                    r = MIME_decode_encoding(f, dir, hinfo, written);
                    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Decoding a normal attachment "
                               "'%s' done. \n",
                               hinfo->filename);
                    if (r != Outcome::unpacked) {
                        return r;
                    }
                    // A file the dispatcher already unpacked as mail (an
                    // MHT archive) is not unpacked a second time.
                    // Its path is "dir/name", joined without the formatter
                    // (none when the memory for it cannot be had).
                    std::string path;
                    bool have_path = false;
                    if (!mime.dispatch_unpacked && !mime.dispatch_no_file) {
                        try {
                            path.append(dir).append("/").append(hinfo->filename);
                            have_path = true;
                        } catch (const std::bad_alloc&) {
                        }
                    }
                    if (have_path) {
                        MIME_DEBUG("MIME_unpack_stage2:DEBUG: Testing '%s' for email "
                                   "type",
                                   path.c_str());
                        if (written_file_holds_mail(path.c_str())) {
                            MIME_unpack_single(dir, path.c_str(), level + 1, written);
                        }
                    }
                }
            }
        }
    }
    MIME_DEBUG("MIME_unpack_stage2:DEBUG: Exiting with result=%d\n", code(r));
    return r;
}

} // namespace QV_engine

Outcome MIME_handle_multipart(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                              SS_stack* written) {
    MIME_record& mime = mime_record();
    Outcome r;
    MIME_DEBUG("MIME_handle_multipart:DEBUG: Decoding multipart/embedded \n");
    if (hinfo->content_transfer_encoding == ENCODING_BASE64 || hinfo->filename[0] != '\0') {
        MIME_DEBUG("MIME_handle_multipart:DEBUG: Embedded message has a filename, "
                   "decoding to file %s",
                   hinfo->filename);
        note_file_not_walked(level);
        r = MIME_decode_encoding(f, dir, hinfo, written);
        if (r == Outcome::unpacked && !mime.dispatch_no_file) {
            // The nested unpack gets the whole path of the written file.
            if (make_path(mime.path_buffer, sizeof mime.path_buffer, dir, hinfo->filename,
                          "MIME_handle_multipart")) {
                std::string path(mime.path_buffer);
                r = MIME_unpack_single(dir, path.c_str(), level, written);
            }
        }
    } else {
        MIME_DEBUG("MIME_handle_multipart:DEBUG: Non base64 encoding AND no filename, "
                   "embedded message\n");
        // Called for a header block without a boundary: there are no parts to
        // walk, and reading the body as a header block would lose it.
        r = MIME_handle_plain(f, dir, hinfo, level, written);
    }
    MIME_DEBUG("MIME_handle_multipart:DEBUG: done handling '%s' result = %d", hinfo->filename,
               code(r));
    return r;
}

Outcome MIME_handle_rfc822(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                           SS_stack* written) {
    MIME_record& mime = mime_record();
    Outcome r;
    MIME_DEBUG("MIME_handle_rfc822:DEBUG: Decoding RFC822 message\n");
    if (hinfo->content_transfer_encoding == ENCODING_BASE64 || hinfo->filename[0] != '\0') {
        MIME_DEBUG("MIME_handle_rfc822:DEBUG: Embedded message has a filename, decoding "
                   "to file %s",
                   hinfo->filename);
        note_file_not_walked(level);
        r = MIME_decode_encoding(f, dir, hinfo, written);
        MIME_DEBUG("MIME_handle_rfc822:DEBUG: Result of extracting %s is %d", hinfo->filename,
                   code(r));
        // A forwarded message whose part ran to the end of the input was
        // still written in full: unpack it too.
        if ((r == Outcome::unpacked || r == Outcome::input_ended ||
             r == Outcome::base64_cut_short) &&
            !mime.dispatch_no_file) {
            MIME_DEBUG("MIME_handle_rfc822:DEBUG: Now attempting to extract contents of "
                       "'%s'",
                       hinfo->filename);
            if (make_path(mime.path_buffer, sizeof mime.path_buffer, dir, hinfo->filename,
                          "MIME_handle_rfc822")) {
                std::string path(mime.path_buffer);
                MIME_DEBUG("MIME_handle_rfc822:DEBUG: Now attempting to extract "
                           "contents of '%s'",
                           path.c_str());
                MIME_unpack_single(dir, path.c_str(), level, written);
            }
        }
    } else {
        MIME_DEBUG("MIME_handle_rfc822:DEBUG: Non base64 encoding AND no filename, "
                   "embedded message\n");
        if (inline_walk_too_deep()) {
            // Too deep to walk: the forwarded message is written whole.
            r = write_unwalked(f, dir, hinfo, written);
        } else {
            // The forwarded message is a mail of its own: its parts are
            // numbered below this part.
            MANIFEST_frame_begin(open_multiparts(), true);
            r = MIME_unpack_stage2(f, dir, hinfo, level, written);
            MANIFEST_frame_end();
        }
    }
    MIME_DEBUG("MIME_handle_rfc822:DEBUG: done handling '%s' result = %d", hinfo->filename,
               code(r));
    return r;
}

Outcome MIME_handle_plain(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo, int level,
                          SS_stack* written) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_handle_plain:DEBUG: Handling plain email");
    mime.mail_test_only = true; // only the test below reads the file
    const Outcome r = MIME_decode_encoding(f, dir, hinfo, written);
    if ((r != Outcome::unpacked && r != Outcome::input_ended) || mime.dispatch_no_file) {
        return r;
    }
    if (!make_path(hinfo->scratch_path, sizeof hinfo->scratch_path, dir, hinfo->filename,
                   "MIME_handle_plain")) {
        return r;
    }
    std::string path(hinfo->scratch_path);
    if (!mime.qmail_bounce) {
        if (written_file_holds_mail(path.c_str())) {
            MIME_unpack_single(dir, path.c_str(), level, written);
        }
        return r;
    }
    // The search for a returned mail drops the explanatory text before the
    // mail's header block at once: the rest it writes begins with the
    // returned mail, instead of being the text one paragraph shorter, written
    // and searched again at every level.
    std::uint64_t start = 0;
    if (!written_file_holds_returned_mail(path.c_str(), start)) {
        return r;
    }
    MIMEH_set_rfc822_search(mime.qmail_bounce);
    MANIFEST_found_begin(MANIFEST_found::bounce);
    if (start == 0) {
        MIME_unpack_single(dir, path.c_str(), level, written);
    } else {
        unpack_returned_mail(dir, path.c_str(), start, level, written);
    }
    MIMEH_set_rfc822_search(0);
    MANIFEST_found_end();
    // The body's own result: a nested unpack of something that only looked
    // like mail must not end the walk of this message.
    return r;
}
