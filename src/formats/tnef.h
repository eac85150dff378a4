// TNEF ("winmail.dat") decoding.
#pragma once

#include <cstdint>

#include "support/report_fn.h"

void TNEF_init();
void TNEF_set_decode(int level);
void TNEF_set_verbosity(int level);
void TNEF_set_verbosity_contenttype(int level);
int TNEF_set_debug(int level);
int TNEF_set_filename_report_fn(MIME_report_fn fn);
// The engine's step that creates (and names) the files this module writes
// (nullptr: each is created under its own name, replacing a regular file of
// that name).
int TNEF_set_create_fn(MIME_create_fn fn);
int TNEF_set_path(const char* dir);
int TNEF_main(const char* path);
// 1 when the last TNEF_main could not write an attachment or RTF body in
// full (the reason was logged); its result is then -1.
int TNEF_get_save_failed();

// The steps of one decode. Positions are byte offsets into the container
// being decoded; outside TNEF_decode_tnef no container is loaded and every
// read fails.

// Walks the container data[0..size) and writes what it holds; always 0.
int TNEF_decode_tnef(const unsigned char* data, std::uint64_t size);
// Acts on the attribute record at offset; its size (length + 11), or -1 when
// its attribute or length cannot be read, or for an unreadable version.
std::int64_t TNEF_read_attribute(std::uint64_t offset);
// Walks the message-property list of length bytes at offset; always 0.
int TNEF_read_msgprops(std::uint64_t offset, std::uint64_t length);
// Little-endian reads; 0xFFFFFFFF / 0xFFFF when the bytes are not all in the
// container.
std::uint32_t TNEF_read_32(std::uint64_t offset);
std::uint16_t TNEF_read_16(std::uint64_t offset);
// Copies min(length, 255) bytes (those inside the container) from offset into
// a module buffer, terminated; valid until the next call.
const char* TNEF_copy_string(std::uint64_t offset, std::uint64_t length);
// Writes length bytes of data to "<path>/<name>", byte for byte, in a file
// created afresh (a regular file of that name is replaced, nothing else is
// written through); 0 or -1.
int TNEF_save_attach_data(const char* name, const unsigned char* data, std::uint64_t length);
