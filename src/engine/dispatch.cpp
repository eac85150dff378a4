// Dispatch and naming: picks the decoder of a part by its encoding and type,
// names the part's file (given, made-up or unique names) and creates it.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/manifest.h"
#include "engine/mime_internal.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/ffget.h"
#include "support/filename_filters.h"
#include "support/limits.h"
#include "support/output_dir.h"
#include "support/strutil.h"

using namespace QV_engine;

namespace {

// The name for trial n of the method, in out. A candidate longer than limit
// characters has the text beside the number shortened, so that the name
// tested is exactly the name used; false when nothing is left to shorten.
bool form_candidate(const std::string& original, int method, int n, int limit, std::string& out) {
    const std::string number = std::to_string(n);
    const std::size_t dot = original.rfind('.');
    if (method == 1 && dot == std::string::npos) {
        method = 3;
    }
    std::string stem = method == 1 ? original.substr(0, dot) : original;
    const std::string ext = method == 1 ? original.substr(dot + 1) : std::string();
    auto build = [&]() {
        switch (method) {
        case 1:
            return stem + "_" + number + "." + ext;
        case 2:
            return number + "_" + stem;
        default:
            return stem + "_" + number;
        }
    };
    out = build();
    if (static_cast<int>(out.size()) > limit) {
        std::size_t excess = out.size() - static_cast<std::size_t>(limit);
        if (stem.size() <= excess) {
            return false;
        }
        stem.resize(stem.size() - excess);
        out = build();
    }
    return true;
}

// The key under which the unique-name search remembers where to start.
std::string unique_key(const char* dir, int method, int size, const std::string& original) {
    return std::string(dir) + '\x01' + std::to_string(method) + '\x01' + std::to_string(size) +
           '\x01' + original;
}

} // namespace

namespace QV_engine {

// Chooses a unique name without creating a file: for a name that is only
// reported (a part whose uudecoded file gets a name of its own). Anything of
// that name, a dangling link included, counts as taken.
int test_uniquename(const char* dir, char* filename, int size, int method) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_test_uniquename:DEBUG: Start (%s)", filename);
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, filename, "MIME_test_uniquename")) {
        return 0;
    }
    if (!OUTDIR_taken_name(dir, filename)) {
        MIME_DEBUG("MIME_test_uniquename:DEBUG: Done (%s)", filename);
        return 0;
    }
    const std::string original(filename);
    const std::string key = unique_key(dir, method, size, original);
    auto known = mime.unique_start.find(key);
    std::string candidate;
    int n = known != mime.unique_start.end() ? known->second : 1;
    for (;; n++) {
        if (n > QV_limits::unique_name_trials) {
            LOGGER_log("%s:%d:MIME_test_uniquename:WARNING: No free name for '%s' after %d trials,"
                       " the file will be overwritten",
                       FL, original.c_str(), QV_limits::unique_name_trials);
            return 0;
        }
        if (!form_candidate(original, method, n, size - 1, candidate)) {
            LOGGER_log("%s:%d:MIME_test_uniquename:WARNING: Cannot form a unique name for '%s',"
                       " the file will be overwritten",
                       FL, original.c_str());
            return 0;
        }
        if (!make_path(path, sizeof path, dir, candidate.c_str(), "MIME_test_uniquename")) {
            return 0;
        }
        if (!OUTDIR_taken_name(dir, candidate.c_str())) {
            break;
        }
    }
    mime.unique_start[key] = n;
    STR_strncpy(filename, candidate.c_str(), static_cast<std::size_t>(size));
    MIME_DEBUG("MIME_test_uniquename:DEBUG: Done (%s)", filename);
    return 0;
}

// Creates the file filename (a buffer of size bytes) in dir, choosing the
// name in the same step: a taken name is followed by the candidates of the
// rename method (taken tells whether a regular file of the name is replaced
// first). On success filename holds the name created.
OUTDIR_result create_named(const char* dir, char* filename, int size, OUTDIR_taken taken,
                           int access, OUTDIR_created& out, const char* who,
                           OUTDIR_identify identify) {
    MIME_record& mime = mime_record();
    MIME_DEBUG("MIME_test_uniquename:DEBUG: Start (%s)", filename);
    const std::string original(filename);
    const int method = mime.rename_method;
    // Until some name of the run was taken, every search starts at 1 (and
    // needs no key until a candidate is created).
    std::string key;
    int start = 1;
    if (!mime.unique_start.empty()) {
        key = unique_key(dir, method, size, original);
        auto known = mime.unique_start.find(key);
        start = known != mime.unique_start.end() ? known->second : 1;
    }
    char path[MIME_TEXT_SIZE];
    // A candidate whose path cannot be formed counts as one that cannot be
    // formed: it is never cut to another file's name.
    auto candidate = [&](int k, std::string& name) {
        return form_candidate(original, method, start + k - 1, size - 1, name) &&
               make_path(path, sizeof path, dir, name.c_str(), who);
    };
    OUTDIR_result r =
        OUTDIR_create(dir, filename, taken, candidate, QV_limits::unique_name_trials - start + 1,
                      access, out, who, identify, start - 1);
    if (r == OUTDIR_result::created) {
        mime.progress.files_written++;
    } else {
        const int error = errno;
        if (r == OUTDIR_result::no_name) {
            note_failure(Outcome::cannot_write_output,
                         "no free name for '" + original + "' in '" + dir + "'");
        } else {
            note_failure(Outcome::cannot_create_output,
                         std::string("cannot create '") + dir + "/" + original + "'", error);
        }
        errno = error;
    }
    if (r == OUTDIR_result::created && out.trial > 0) {
        if (key.empty()) {
            key = unique_key(dir, method, size, original);
        }
        mime.unique_start[key] = start + out.trial - 1;
        STR_strncpy(filename, out.name.c_str(), static_cast<std::size_t>(size));
    }
    if (mime.debug && r == OUTDIR_result::created) {
        LOGGER_log("%s:%d:MIME_test_uniquename:DEBUG: Done (%s)", FL, filename);
    }
    return r;
}

// How a taken name is handled by the run's settings.
OUTDIR_taken taken_policy() {
    MIME_record& mime = mime_record();
    return mime.unique_names ? OUTDIR_taken::next_name : OUTDIR_taken::replace_regular;
}

int create_for_decoders(const char* dir, char* name, int size, int keep_name) {
    OUTDIR_created out;
    OUTDIR_taken taken = keep_name ? OUTDIR_taken::replace_regular : taken_policy();
    // The decoders' files are never removed nor added to later.
    switch (create_named(dir, name, size, taken, O_WRONLY, out, "MIME_create_output",
                         OUTDIR_identify::no)) {
    case OUTDIR_result::created:
        return out.fd.release();
    case OUTDIR_result::no_name:
        return -2;
    default:
        return -1;
    }
}

// Creates the file of a part under hinfo->filename, choosing the name in the
// same step (taken: how a taken name is handled) and leaving the name
// created in hinfo->filename. False when the file is not to be written at
// all: its path cannot be formed, or no free name was found or could be
// formed (logged). Otherwise part holds the file, or why the system refused
// it (the decoder reports that). identity, when given, receives which file
// was created (for a file that may be removed at the end of the run).
bool create_part_file(const char* dir, MIMEH_hinfo* hinfo, OUTDIR_taken taken, PartOutput& part,
                      OUTDIR_identity* identity, const char* who) {
    char path[MIME_TEXT_SIZE];
    if (!make_path(path, sizeof path, dir, hinfo->filename, who)) {
        return false;
    }
    OUTDIR_created created;
    OUTDIR_result r =
        create_named(dir, hinfo->filename, MIMEH_FILENAME_SIZE, taken, O_WRONLY, created, who,
                     identity != nullptr ? OUTDIR_identify::yes : OUTDIR_identify::no);
    if (r == OUTDIR_result::no_name) {
        return false;
    }
    if (r == OUTDIR_result::open_failed) {
        part.error = errno;
        return true;
    }
    part.fd = std::move(created.fd);
    MANIFEST_created(part.fd.get(), hinfo->filename, MANIFEST_found::mime_part);
    if (identity != nullptr) {
        *identity = created.identity;
    }
    return true;
}

// The run removed a file: what the unique-name search knew may be stale.
void forget_unique_names() {
    MIME_record& mime = mime_record();
    mime.unique_start.clear();
}

} // namespace QV_engine

int MIME_test_uniquename(const char* dir, char* filename, int method) {
    return test_uniquename(dir, filename, MIMEH_FILENAME_SIZE, method);
}

Outcome MIME_decode_encoding(FFGET_FILE* f, const char* dir, MIMEH_hinfo* hinfo,
                             SS_stack* written) {
    MIME_record& mime = mime_record();
    int report = 1;
    int made_up = 0;
    // Taken at once: the dispatches of a mail unpacked from this part's file
    // are no longer the handler's.
    const bool mail_test_only = std::exchange(mime.mail_test_only, false);
    MIME_DEBUG("MIME_decode_encoding:DEBUG: Start:DEBUG: (%s)\n", hinfo->filename);
    // The name as the part declared it, for the manifest.
    std::string declared;
    std::vector<std::string> other_names;
    if (MANIFEST_on()) {
        declared = hinfo->declared_name[0] != '\0' ? hinfo->declared_name : hinfo->filename;
        for (int i = 0; i < hinfo->other_name_count; ++i) {
            other_names.emplace_back(hinfo->other_names[i]);
        }
    }
    if (hinfo->filename[0] != '\0') {
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Filename is valid, cleaning\n");
        FNFILTER_filter(hinfo->filename, MIME_FILENAME_LIMIT);
    }
    // A name that is empty, or names the directory itself or its parent,
    // cannot be created: such parts get a default name.
    if (hinfo->filename[0] == '\0' || is_dot_name(hinfo->filename)) {
        std::string type;
        if (mime.name_by_type == 1) {
            type = hinfo->content_type_text;
            for (char& c : type) {
                if (c == '/' || c == '\\') {
                    c = '-';
                }
            }
            type.insert(0, mime.blankfileprefix_given ? mime.blankfileprefix : "");
        } else {
            type = mime.blankfileprefix;
        }
        // A made-up name is cut to the name buffer; it names no existing
        // file, so the cut cannot point it at another one. The content type
        // and the prefix may hold control bytes, which no file name keeps.
        type += std::to_string(mime.default_name_counter);
        FNFILTER_copy_name(hinfo->filename, type.c_str(), sizeof hinfo->filename);
        FNFILTER_control_filter(hinfo->filename);
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Filename is empty, setting to "
                   "default...(%s)\n",
                   hinfo->filename);
        if (mime.no_nameless) {
            report = 0;
        }
        made_up = 1;
        mime.default_name_counter++;
    }

    MANIFEST_part_fields fields;
    fields.disposition = own_disposition(hinfo);
    fields.charset = hinfo->charset;
    fields.content_id = hinfo->content_id;
    MANIFEST_dispatch(open_multiparts(), declared.c_str(), own_content_type(hinfo),
                      own_transfer_encoding(hinfo), !(made_up && mime.no_nameless), other_names,
                      fields);

    // The part's file is created here, where its name is chosen, and handed
    // to the decoder, so that the name reported and listed is the file
    // written and nothing can take the name in between. A part declared as
    // uuencoded writes no file of its own name (the uudecoder writes the one
    // its begin line names), so its name is only chosen.
    PartOutput part;
    OUTDIR_identity identity;
    if (hinfo->content_transfer_encoding == ENCODING_UUENCODE) {
        if (mime.unique_names && report == 1) {
            MIME_test_uniquename(dir, hinfo->filename, mime.rename_method);
        }
    } else {
        // A made-up name that is removed at the end never replaces a file.
        OUTDIR_taken taken = made_up && mime.no_nameless ? OUTDIR_taken::next_name : taken_policy();
        // Only such a file is removed again, which must find the file
        // created: the identity of the others is not needed.
        const bool removable = made_up && mime.no_nameless;
        if (!create_part_file(dir, hinfo, taken, part, removable ? &identity : nullptr,
                              "MIME_decode_encoding")) {
            return Outcome::failed;
        }
    }
    const bool have_file =
        hinfo->content_transfer_encoding == ENCODING_UUENCODE || static_cast<bool>(part.fd);
    const bool mht = (std::strstr(hinfo->filename, ".mht") != nullptr ||
                      std::strstr(hinfo->name, ".mht") != nullptr) &&
                     mime.decode_mht;
    // A base64 part that nothing but the handler's mail test reads back (no
    // TNEF container, no MHT archive) keeps only its start on disk when a
    // stream takes its bytes; the debug trace and the plain loops see the
    // whole file written.
    part.start_only = mail_test_only && hinfo->content_transfer_encoding == ENCODING_BASE64 &&
                      hinfo->content_type != CTYPE_TNEF && !mht && MANIFEST_streaming() &&
                      !mime.debug && !mime.plain_loops;

    // A part declared as uuencoded is written under the name of its begin
    // line, not the name proposed here: the uudecoder reports the file it
    // writes, and the record takes that name once it is known.
    const bool uuencoded_part = hinfo->content_transfer_encoding == ENCODING_UUENCODE;

    if (have_file && report == 1 && mime.verbosity > 0 && !uuencoded_part) {
        if (mime.verbose_oldstyle > 0) {
            LOGGER_log("Decoding: %s\n", hinfo->filename);
        } else {
            MIME_DEBUG("MIME_decode_encoding:DEBUG: About to execute callback [0x%p]",
                       reinterpret_cast<void*>(mime.report_fn));
            if (mime.report_fn != nullptr) {
                mime.report_fn(hinfo->filename, MIMEH_get_verbosity_contenttype()
                                                    ? hinfo->content_type_text
                                                    : nullptr);
            }
        }
    }

    if (have_file && !uuencoded_part) {
        SS_push(written, hinfo->filename, static_cast<int>(std::strlen(hinfo->filename)), made_up,
                identity, true);
    }
    mime.dispatch_unpacked = 0;
    mime.dispatch_no_file = 0;

    MIME_DEBUG("MIME_decode_encoding:DEBUG: ENCODING = %d\n", hinfo->content_transfer_encoding);

    // The file the part writes itself: a decoder that finds a uuencoded
    // winmail.dat in it names the record after that file, which it has
    // decoded as TNEF already.
    const std::string part_file(hinfo->filename);
    Outcome r;
    switch (hinfo->content_transfer_encoding) {
    case ENCODING_UNSPECIFIED:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding UNSPECIFIED format\n");
        r = decode_text(f, dir, hinfo, part);
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding result for UNSPECIFIED format = "
                   "%d\n",
                   code(r));
        if (make_path(hinfo->scratch_path, sizeof hinfo->scratch_path, dir, hinfo->filename,
                      "MIME_decode_encoding")) {
            MIME_DEBUG("MIME_decode_encoding:DEBUG:REMOVEME: Testing for RFC822 headers "
                       "in file %s",
                       hinfo->scratch_path);
            if (written_file_holds_mail(hinfo->scratch_path)) {
                std::string path(hinfo->scratch_path);
                r = MIME_unpack_single(dir, path.c_str(), hinfo->recursion_level + 1, written);
            }
        }
        break;
    case ENCODING_UNKNOWN:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding UNKNOWN format\n");
        r = decode_text(f, dir, hinfo, part);
        MIME_DEBUG("MIME_decode_encoding:DEBUG: UNKNOWN Decode completed, result = %d\n", code(r));
        break;
    case ENCODING_BASE64:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding BASE64 format\n");
        {
            const Outcome decoded = decode_64(f, dir, hinfo, part);
            // A part that decoded to nothing is an empty part like any other:
            // its closing line is skipped and the walk goes on.
            if (decoded == Outcome::unpacked || decoded == Outcome::empty_base64_part) {
                MIME_skip_to_boundary(f);
                r = Outcome::unpacked;
            } else if (decoded == Outcome::base64_at_delimiter) {
                r = Outcome::unpacked;
                f->line_rest = 1; // the decoder took the "--" of that line
            } else {
                r = decoded; // failed, or base64_cut
            }
            break;
        }
    case ENCODING_7BIT:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding 7BIT format\n");
        r = decode_text(f, dir, hinfo, part);
        break;
    case ENCODING_8BIT:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding 8BIT format\n");
        r = decode_text(f, dir, hinfo, part);
        break;
    case ENCODING_QUOTED_PRINTABLE:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding Quoted-Printable format\n");
        r = decode_text(f, dir, hinfo, part);
        break;
    case ENCODING_RAW:
    case ENCODING_BINARY:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding RAW format\n");
        r = decode_raw(f, dir, hinfo, part);
        break;
    case ENCODING_UUENCODE:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding UUENCODED format\n");
        r = Outcome::unpacked;
        hinfo->uuencoded_filename[0] = '\0';
        if (UUENCODE_decode_uu(f, dir, hinfo->filename, hinfo->uuencoded_filename,
                               MIMEH_FILENAME_SIZE, 0) == -1) {
            if (UUENCODE_get_error() == Outcome::cannot_write_output) {
                r = Outcome::failed; // the decoded file could not be written in full
            } else if (UUENCODE_get_error() != Outcome::input_ended) {
                hinfo->uuencoded_filename[0] = '\0'; // named, but never created
            }
        }
        // From here on the part is the file the uudecoder wrote, if any.
        if (hinfo->uuencoded_filename[0] != '\0') {
            STR_strncpy(hinfo->filename, hinfo->uuencoded_filename, MIMEH_FILENAME_SIZE);
            SS_push(written, hinfo->filename, static_cast<int>(std::strlen(hinfo->filename)), 0);
        } else {
            mime.dispatch_no_file = 1;
        }
        break;
    default:
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding format is not defined (%d)\n",
                   hinfo->content_transfer_encoding);
        r = decode_raw(f, dir, hinfo, part);
        break;
    }

    if (r == Outcome::no_data || r == Outcome::nesting_too_deep || r == Outcome::input_ended) {
        return r;
    }
    if (r == Outcome::failed) {
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Done for filename = '%s'", hinfo->filename);
        return Outcome::failed;
    }
    if (mime.dispatch_no_file) {
        return r; // nothing was written to look into
    }

    // A TNEF container is known by its bytes too: a sender who renames it, or
    // declares another type, does not hide its attachments.
    const bool tnef_bytes = hinfo->content_type != CTYPE_TNEF && mime.decode_tnef &&
                            !part.start_only && (uuencoded_part || part_file == hinfo->filename) &&
                            make_path(hinfo->scratch_path, sizeof hinfo->scratch_path, dir,
                                      hinfo->filename, "MIME_decode_encoding") &&
                            file_begins_with_tnef_signature(hinfo->scratch_path);
    if (hinfo->content_type == CTYPE_TNEF || tnef_bytes) {
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Decoding TNEF format\n");
        if (MIME_decode_TNEF(dir, hinfo) == Outcome::cannot_write_output) {
            return Outcome::failed; // an attachment of the container could not be written
        }
    }
    if (mht) {
        MIME_DEBUG("MIME_decode_encoding:DEBUG: Microsoft MHT format email "
                   "filename='%s'\n",
                   hinfo->filename);
        if (make_path(hinfo->scratch_path, sizeof hinfo->scratch_path, dir, hinfo->filename,
                      "MIME_decode_encoding")) {
            // The archive's own result must not end the walk of this
            // message: the parts after it are still to be written.
            std::string path(hinfo->scratch_path);
            MANIFEST_found_begin(MANIFEST_found::mht);
            MIME_unpack_single(dir, path.c_str(), hinfo->recursion_level + 1, written);
            MANIFEST_found_end();
            mime.dispatch_unpacked = 1;
        }
    }
    MIME_DEBUG("MIME_decode_encoding:DEBUG: Done for filename = '%s'", hinfo->filename);
    return r;
}
