// An open stdio stream, closed when it goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

struct StdioFileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;
