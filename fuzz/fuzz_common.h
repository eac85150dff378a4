// Shared set-up of the fuzz targets: a private output directory, emptied
// after each input, and a fresh engine context per input with the front
// end's defaults.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/mime.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/run_context.h"

namespace fuzz {

inline const std::string& output_dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/quarvel-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::string(made);
    }();
    return dir;
}

// Removes everything below dir (the directory itself stays).
inline void empty_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            empty_dir(path);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

// The engine with the front end's defaults, in the current context; messages
// are silenced unless QUARVEL_FUZZ_LOG is set. As the front end does, the
// header module is told the output directory: left unset, a header block
// broken by a doubled CR saves its double-CR file as "/doubleCR.N" in the root
// directory, where nothing empties it and each input finds more names taken.
inline void reset_engine() {
    static const bool quiet = std::getenv("QUARVEL_FUZZ_LOG") == nullptr;
    LOGGER_set_output_mode(LOGGER_FILE);
    LOGGER_set_output_stream(nullptr);
    if (!quiet) {
        LOGGER_set_output_mode(LOGGER_STDERR);
    }
    MIME_init();
    MIME_set_unique_names(1);
    MIME_set_paranoid(0);
    MIME_set_qmail_bounce(1);
    MIME_set_renamemethod(1);
    MIME_set_verbosity(1);
    MIME_set_report_fn(nullptr);
    MIMEH_set_outputdir(output_dir().c_str());
}

// A fresh engine context for one input, current while the object lives and
// set to the front end's defaults: nothing one input leaves behind (line-
// reader switches, stacked boundaries, counters) changes how the next is read.
class FreshEngine {
  public:
    FreshEngine() : scope_(context_) { reset_engine(); }

  private:
    QV_context::Context context_;
    QV_context::Scope scope_;
};

// One multipart mail through the target before the fuzzer starts (call it
// from LLVMFuzzerInitialize). What a process sets up once, on first use (the
// output directory, the logger switch above, the boundary stack's hash base),
// is then set up before AFL++'s fork server clones the process, and not
// during the first input that each clone reads: that input would cover the
// set-up code once and never again, which the fuzzer counts as unstable.
inline void warm_up(int (*target)(const uint8_t*, size_t)) {
    static const char mail[] = "From: a@example.com\n"
                               "MIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=\"warm\"\n"
                               "\n"
                               "--warm\n"
                               "Content-Type: text/plain\n"
                               "\n"
                               "text\n"
                               "--warm\n"
                               "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                               "Content-Transfer-Encoding: base64\n"
                               "\n"
                               "AAECAw==\n"
                               "--warm--\n";
    target(reinterpret_cast<const uint8_t*>(mail), sizeof(mail) - 1);
}

// Writes data to a file inside the output directory; returns its path.
inline std::string write_input(const uint8_t* data, size_t size, const char* name) {
    std::string path = output_dir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);
    return path;
}

} // namespace fuzz
