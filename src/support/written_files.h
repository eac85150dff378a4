// What the writers below the engine (the header reader's dump and double-CR
// files, the uudecoder, the TNEF decoder) tell about every output file they
// make: that it was created, the bytes written to it, that it was closed.
// The run's listener hears it (the engine installs its manifest); with no
// listener each call returns at once.
#pragma once

#include <cstddef>

// How a file was found.
enum class WRITTEN_found {
    mime_part,       // the body of a MIME part
    uuencode,        // a uuencoded section inside a part
    tnef_attachment, // an attachment of a TNEF container
    tnef_body,       // the compressed RTF body of a TNEF container
    double_cr,       // the double-CR file, or a file found in its recovery
    bounce,          // a part of a mail found inside a single-part body
    header_dump,     // the header dump (-e)
    mht,             // a part of an MHT archive
};

struct WRITTEN_listener {
    void (*created)(int fd, const char* name, WRITTEN_found how);
    void (*wrote)(int fd, const void* data, std::size_t n);
    void (*closed)(int fd);
    void (*declared)(int fd, const char* name);
    void (*failed)(int fd, int error);
};

// The listener of the current run context (a setting; nullptr: none). The
// listener must outlive the context's use of it.
void WRITTEN_set_listener(const WRITTEN_listener* listener);

// A file is known by its descriptor from creation to close.
void WRITTEN_created(int fd, const char* name, WRITTEN_found how);
void WRITTEN_wrote(int fd, const void* data, std::size_t n);
void WRITTEN_closed(int fd);
// The name the file's container declared for it (a uuencode begin line's
// name, a TNEF attachment's title), before any cleaning.
void WRITTEN_declared(int fd, const char* name);
// A write to the file failed with error (an errno value); told while the
// descriptor is still open.
void WRITTEN_failed(int fd, int error);
