// The per-file report callback shared by the engine and the embedded-format
// decoders.
#pragma once

// filename: the file just written (possibly with directory parts);
// content_type: its content type, or nullptr when it is not to be reported.
using MIME_report_fn = int (*)(const char* filename, const char* content_type);

// Creates the file name (a buffer of size bytes) in dir for writing, choosing
// the name by the run's naming settings in the same step, and leaves name
// holding the name created; with keep_name, an existing regular file of that
// name is replaced whatever the settings. Nothing that exists is ever written
// through. Returns the open descriptor; -1 with errno set when the system
// refused the file; -2 when no free name was found or could be formed (an
// error, logged: the file is not written). The engine supplies it to the
// decoders that write files of their own.
using MIME_create_fn = int (*)(const char* dir, char* name, int size, int keep_name);
