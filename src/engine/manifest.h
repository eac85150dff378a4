// The record of what a run wrote: a JSON Lines manifest (--json) and a part
// tree (--tree). The engine tells it where in the mail it is (messages, the
// parts the walker numbers, the part being decoded) and every writer tells
// it the files it creates and the bytes it writes; the manifest hashes the
// bytes as they are written and writes one record per file when the file is
// closed. With neither output asked for, every call returns at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarvel/quarvel.h"
#include "support/written_files.h"

struct MIMEH_hinfo;

// How a file was found (the writers below the engine report it too).
using MANIFEST_found = WRITTEN_found;

// Settings. path "-" is standard output. 0, or -1 (errno set) when the file
// cannot be created.
int MANIFEST_set_json(const char* path);
void MANIFEST_set_tree(int flag);
// True when --json or --tree is on: the writers give the manifest their
// bytes only then.
bool MANIFEST_on();

// The list of the files a run leaves, for the library's result: each file
// finished whose part is kept, in that order. With the list on, the engine's
// calls keep the part and file records (not the bytes written: the list has
// no sizes) also when neither --json nor --tree is given.
struct MANIFEST_file {
    // The file's record as the library gives it, built where the manifest
    // builds its file record, from the same facts (the size is the one the
    // writer reported until the file is finished).
    quarvel::WrittenFile file;
    // size_known false when the size may not be what the file holds (a
    // write or the close failed, or a writer below the engine wrote it).
    bool size_known = false;
    std::uint64_t stream_id = 0; // its id in the stream (0: not streamed)
    std::uint64_t serial = 0;    // 1, 2, ... in the order the run created its files
};
void MANIFEST_set_list(int flag);
// True when the writers are to report the bytes they write (for --json,
// --tree, the list's sizes or a stream).
bool MANIFEST_wants_bytes();

// A receiver of each kept file as it is written: opened when the file is
// created (its record as the list has it, size 0), then its bytes once they
// are in the file for good (a line end the writer may still take back off
// the end is held until more bytes follow or the file is closed), then
// closed with its size. A file given before whose name a later file of the
// run takes (the name replaced) is discarded when the later one opens.
// When a message of a mailbox ends, each of its files closed with a known
// size whose name still holds it is released: the run reads it no more, so
// what it holds on disk is no longer needed. Needs the list on; ids are 1,
// 2, ... in a run.
class MANIFEST_stream {
  public:
    virtual void opened(std::uint64_t id, const MANIFEST_file& file) = 0;
    virtual void bytes(std::uint64_t id, const unsigned char* data, std::size_t n) = 0;
    virtual void closed(std::uint64_t id, std::uint64_t size) = 0;
    virtual void discarded(std::uint64_t id) = 0;
    virtual void released(std::uint64_t id, const std::string& name) = 0;

  protected:
    ~MANIFEST_stream() = default;
};
// The stream of the current run context (a setting; nullptr: none). It must
// outlive the context's use of it.
void MANIFEST_set_stream(MANIFEST_stream* stream);
// True when the run's files are handed to a stream as they are written (a
// stream is set and the list is on): the stream, not the file on disk, then
// carries what a writer puts into a file.
bool MANIFEST_streaming();
// The list so far, taken: the manifest's is empty afterwards. A file whose
// name a later file of the run took (it was replaced) is not in it.
std::vector<MANIFEST_file> MANIFEST_take_list();
// The records of the messages so far (kept with the list on), taken.
std::vector<quarvel::Message> MANIFEST_take_messages();
// Whether each file's SHA-256 is computed also without --json (for the
// library's records). 0, or -1 (errno set) when the hashing library cannot
// be loaded.
int MANIFEST_set_hashes(int flag);
// The manifest, the tree and the list turned off, and the manifest's file
// closed: for a caller that runs again in the same context with other
// settings.
void MANIFEST_outputs_off();

// Where the run is.
void MANIFEST_message_begin(int number, std::uint64_t offset);
void MANIFEST_message_end(int result);
// The files made from now on lie in this directory of the output directory
// (a message's own; empty: the output directory itself).
void MANIFEST_message_dir(const std::string& dir);
// A header block read at the start of a walk: true when it is the first of
// the mail being walked (its own header block: the first mail's gives the
// message's record, its Subject, Date, addresses and ids, and its content
// type), false when it belongs to a part. Always true when the manifest is
// off.
bool MANIFEST_headers(const MIMEH_hinfo& hinfo);
// The walk of one mail begins (bs_depth: the multiparts open before it;
// in_line: the mail is read on the enclosing mail's stream, as a forwarded
// message is) and ends. A mail unpacked from a file the run wrote, or walked
// in line, has its parts numbered below the part being decoded.
void MANIFEST_frame_begin(int bs_depth, bool in_line);
void MANIFEST_frame_end();
// From begin to end, the parts of a mail whose walk begins (directly, not
// nested deeper) are found as how; otherwise a mail's parts are found as the
// enclosing mail's are.
void MANIFEST_found_begin(MANIFEST_found how);
void MANIFEST_found_end();
// The header block of a part after a delimiter; bs_depth is the number of
// boundaries stacked when it was read.
void MANIFEST_part(int bs_depth, const char* content_type);
// The part the dispatcher decodes now, with that many boundaries stacked:
// name is the name the part declared (before any filtering), kept false
// when the run removes its file at the end; other_names the names it also
// declares; fields the part's disposition, charset and content id as its
// header block gives them (empty: none).
struct MANIFEST_part_fields {
    const char* disposition = "";
    const char* charset = "";
    const char* content_id = "";
};
void MANIFEST_dispatch(int bs_depth, const char* name, const char* content_type,
                       const char* transfer_encoding, bool kept,
                       const std::vector<std::string>& other_names = {},
                       const MANIFEST_part_fields& fields = {});
// The part dispatched next is a container that the walk does not enter (it
// lies past the nesting limit): its file's record says so.
void MANIFEST_not_walked();

// Files. A file is known by its descriptor from creation to close.
void MANIFEST_created(int fd, const char* name, MANIFEST_found how);
// The same file opened again for appending (the header dump of a mailbox).
void MANIFEST_reopened(int fd, const char* name);
void MANIFEST_wrote(int fd, const void* data, std::size_t n);
// The last n bytes written were taken off the file's end again.
void MANIFEST_dropped(int fd, std::size_t n);
// The bytes reported may not be what the file holds (a write to it or its
// close failed, or its writer does not tell): its size is read from the
// file at the end.
void MANIFEST_size_unsure(int fd);
// A write to the file, or its close, failed with error (an errno value): its
// record gives the error and, read back from the file, the size and SHA-256
// of what the file holds on disk; none of it on disk, it is not kept. Called
// while the descriptor is open, where it can be (the first error counts).
void MANIFEST_write_failed(int fd, int error);
void MANIFEST_closed(int fd);
// Closed for now, to be appended to later in the run: its record is written
// when the run ends.
void MANIFEST_suspended(int fd);

// What the writers below the engine report, heard by the manifest: MIME_init
// installs it as the run's listener.
extern const WRITTEN_listener MANIFEST_listener;

// The run ends: remaining records, the closing run record, the tree.
// input_bytes < 0: not known.
void MANIFEST_run_end(int result, long long input_bytes);
// After the run's end: why the manifest or the part tree could not be
// written in full (the first write that failed), or empty when both were.
std::string MANIFEST_output_error();
