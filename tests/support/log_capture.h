// Captures what the logger writes while a test runs.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "log/logger.h"

class LogCapture {
  public:
    LogCapture() : file_(std::tmpfile()) {
        LOGGER_set_output_stream(file_.get());
        LOGGER_set_output_mode(LOGGER_FILE);
    }
    // The logger is taken off the stream here, before file_ is destroyed and closes it, since
    // members are destroyed after the destructor body.
    ~LogCapture() {
        LOGGER_set_output_mode(LOGGER_STDERR);
        LOGGER_set_output_stream(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() {
        std::string out;
        if (!file_) {
            return out;
        }
        // Output still buffered must reach the file before the stream turns from writing to
        // reading.
        std::fflush(file_.get());
        std::rewind(file_.get());
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_.get())) > 0) {
            out.append(buffer, n);
        }
        // Going back to the end lets later log lines append, so text() can be called repeatedly
        // and returns the whole log each time.
        std::fseek(file_.get(), 0, SEEK_END);
        return out;
    }

  private:
    struct Closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};
