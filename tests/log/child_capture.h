// Runs a piece of code in a forked child with standard output and standard
// error redirected into files, so that tests can read exactly what was
// written there and the child's changes to module-wide state stay in the
// child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace child_capture {

struct Result {
    bool exited = false; // ended by exit, not by a signal
    int status = -1;     // exit status (0..255) when exited
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string temp_path(const char* tag) {
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quarvel-" + tag + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        return std::string();
    }
    close(fd);
    return path;
}

// body returns the child's exit status; it may also end the process itself.
// With flush_at_end false the child ends by _exit without flushing stdio, so
// only what the code flushed itself reaches the files.
inline Result run(const std::function<int()>& body, bool flush_at_end = true) {
    Result result;
    std::string out_path = temp_path("out");
    std::string err_path = temp_path("err");
    if (out_path.empty() || err_path.empty()) {
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(120);
        }
        close(out);
        close(err);
        int status = body();
        if (flush_at_end) {
            std::fflush(nullptr);
        }
        _exit(status & 0xFF);
    }
    if (pid > 0) {
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
            result.exited = true;
            result.status = WEXITSTATUS(wstatus);
        }
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

// Whether text holds the diagnostic "<source>:<line number>:<message>" as a
// line of its own: the source position varies with the code, the rest not.
inline bool has_diagnostic(const std::string& text, const std::string& message) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        std::size_t digits_end = line.find_first_not_of("0123456789", colon + 1);
        if (digits_end == std::string::npos || digits_end == colon + 1 || line[digits_end] != ':') {
            continue;
        }
        if (line.compare(digits_end + 1, std::string::npos, message) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace child_capture
