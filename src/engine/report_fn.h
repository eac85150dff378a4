// The per-file report callback shared by the engine and the embedded-format
// decoders.
#pragma once

// filename: the file just written (possibly with directory parts);
// content_type: its content type, or nullptr when it is not to be reported.
using MIME_report_fn = int (*)(const char* filename, const char* content_type);

// Makes name (a buffer of size bytes) unique inside dir according to the
// run's naming settings; the engine supplies it to the decoders that write
// files of their own.
using MIME_uniquename_fn = int (*)(const char* dir, char* name, int size);
