// Every growth path of the unpacker has its cap here, in one place. Hitting a
// cap logs a warning and the unpack goes on without the excess; it never
// crashes or grows without bound.
#pragma once

#include <cstddef>

namespace QV_limits {

// Header parsing: the most bytes one header block may hold. Real blocks are a
// few kilobytes; the rest of an oversized block is read and dropped.
constexpr std::size_t header_block_bytes = 64u * 1024u * 1024u;
// The memory of a header block of at most this many bytes is kept for the
// next block of the run (reserved at once for each block); a larger block's
// is given back when it is done.
constexpr std::size_t header_block_kept_bytes = 4096;

// Encoded words: a decoded word that forms a new encoded word is decoded in
// turn. The work spent on one text is bounded by this multiple of its length
// plus a constant; past it the rest of the text is left undecoded.
constexpr std::size_t encoded_word_work_factor = 16;
constexpr std::size_t encoded_word_work_extra = 64u * 1024u;

// Boundaries: the longest boundary parameter kept whole. Real boundaries have
// at most 70 characters; a longer one is kept up to this many characters, so
// that its delimiter lines are still found. One longer still is cut (with a
// warning) and its delimiter lines no longer match.
constexpr int boundary_chars = 8192;

// Split parameters (RFC 2231 pieces such as boundary*0=, boundary*1*=): the
// most pieces of one parameter collected from one header. Real ones have a
// handful; the pieces after these are dropped.
constexpr int split_parameter_pieces = 1000;

// Parameters: the most parameters read from one Content-Type or
// Content-Disposition field. Real fields have a few; the rest are dropped.
constexpr std::size_t field_parameters = 10000;

// Boundary stack: the most entries, and the most bytes of boundary text, held
// at once. Pushes beyond either are refused.
constexpr int boundary_stack_entries = 65536;
constexpr std::size_t boundary_stack_bytes = 16u * 1024u * 1024u;

// Part walker: the deepest in-line recursion (nested multipart and unnamed
// message/rfc822 parts on one stream). Far beyond any real mail.
constexpr int inline_nesting_depth = 300;

// Part walker: the most walks active at once over all nested messages, so
// that no input can exhaust the call stack whatever the nesting limit.
constexpr int walker_depth = 1500;

// Delimiter search after base64 data: the longest line kept for the test.
constexpr std::size_t boundary_line_bytes = 1024u * 1024u;

// File names: the most characters of a part's file name, whether it comes
// from a header, a uuencode begin line or is made up. A longer name is cut
// (with a warning) before its extension: the last "." and what follows it
// stay at the end of the cut name when they are at most
// kept_extension_chars characters together; a longer extension is cut with
// the rest.
constexpr int filename_chars = 128;
constexpr int kept_extension_chars = 16;

// Text buffers: a path formed as "dir/name" (a longer one is refused, never
// cut), and one line read from the input (a longer line arrives in pieces of
// line_bytes - 1). Both sizes count the terminating NUL.
constexpr int path_bytes = 1024;
constexpr int line_bytes = 1024;

// Header values kept for a part: a name or filename parameter as read (the
// file name made from it is then cut to filename_chars), one parameter token,
// and the short texts kept for reports (a content type's text, a subject).
// All count the terminating NUL; a longer value is cut to fit.
constexpr int header_name_bytes = 1024;
constexpr int header_token_bytes = 256;
constexpr int header_short_text_bytes = 128;
// A mail's own fields kept for the manifest and the library's result (Date,
// From, To, Cc, Message-ID, In-Reply-To), decoded, terminator included; a
// longer value is cut to fit.
constexpr int header_field_bytes = 1024;

// Character sets: the longest charset name a name's encoded word or RFC 2231
// value may give. Real ones have at most a few dozen characters; a longer
// one is taken as unknown and the name kept as its bytes.
constexpr std::size_t charset_name_chars = 64;

// TNEF: an attachment title as read from its container (the name made from
// it is then cut to filename_chars).
constexpr int tnef_title_bytes = 256;

// Unique names: the most numbered candidates tried for one file name.
constexpr int unique_name_trials = 100000;

// Mailbox splitter: the largest message held in memory on its way to the
// walker. A larger one goes through its temporary file on disk instead, with
// the same result; nothing is dropped.
constexpr std::size_t mailpack_memory_bytes = 64u * 1024u * 1024u;

// Written parts: the most bytes of an output file kept in memory while it is
// written, so that the test for a mail inside it reads those bytes instead
// of reading the file back. A larger file is read back instead, with the
// same result; nothing is dropped.
constexpr std::size_t written_copy_bytes = 64u * 1024u;

// Mailbox offsets in the manifest: the most CRs dropped from CR LF line ends
// that a text-mode input remembers beyond the last position mapped back to
// the input's bytes. The splitter maps each position it passes, so that only
// the lines read ahead are remembered (a block or two).
constexpr std::size_t dropped_crs_tracked = 1024u * 1024u;

// Written-file list: the most entries kept for one run.
constexpr int written_file_entries = 1000000;

// Library: the most files listed in the result of one run; later files are
// written but not listed.
constexpr std::size_t result_files = 1000000;
// Library: the most message records in the result of one run; later
// messages are unpacked but not listed.
constexpr std::size_t result_messages = 1000000;

// Part tree (--tree): the most entries (messages, parts and files together)
// kept for the tree printed at the end of a run.
constexpr std::size_t tree_entries = 1000000;

} // namespace QV_limits
