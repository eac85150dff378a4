// What the operating system alone costs for an in-process run: the system
// calls that the library makes for each message, with no parsing and no
// decoding between them. For message n of LIST it makes OUT_ROOT/n, opens
// that directory, reads the message whole, and creates and writes each file
// that PLAN gives message n, with the size PLAN gives it; the bytes written
// are the last block read, repeated. A run into directories that writes the
// same files cannot take less than this.
//
//   files_floor PLAN OUT_ROOT LIST
//     PLAN: lines "n<TAB>name<TAB>size", the files a run wrote (a name holds
//           no '/'), in the order they are to be created
//     LIST: one message file per line
//
// Prints the number of messages and files and the bytes written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct PlannedFile {
    std::string name;
    std::size_t size;
};

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: files_floor PLAN OUT_ROOT LIST\n");
        return 2;
    }
    const std::string root = argv[2];
    std::vector<std::string> inputs;
    {
        std::ifstream list(argv[3]);
        for (std::string line; std::getline(list, line);) {
            if (!line.empty()) {
                inputs.push_back(line);
            }
        }
    }
    std::vector<std::vector<PlannedFile>> plan(inputs.size());
    {
        std::ifstream in(argv[1]);
        for (std::string line; std::getline(in, line);) {
            const std::size_t a = line.find('\t');
            const std::size_t b = line.rfind('\t');
            if (a == std::string::npos || a == b) {
                std::fprintf(stderr, "files_floor: bad plan line: %s\n", line.c_str());
                return 2;
            }
            const unsigned long n = std::strtoul(line.c_str(), nullptr, 10);
            std::string name = line.substr(a + 1, b - a - 1);
            if (n >= plan.size() || name.find('/') != std::string::npos) {
                std::fprintf(stderr, "files_floor: plan line out of range: %s\n", line.c_str());
                return 2;
            }
            plan[n].push_back({std::move(name), std::strtoull(line.c_str() + b + 1, nullptr, 10)});
        }
    }
    ::mkdir(root.c_str(), 0755);
    // One buffer, read into and written from in blocks larger than the
    // library's (fewer system calls), and reused: the floor touches little
    // memory.
    constexpr std::size_t block = 1024 * 1024;
    std::vector<char> buffer(block, '\n');
    long files = 0;
    unsigned long long written = 0;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::string dir = root + "/" + std::to_string(n);
        ::mkdir(dir.c_str(), 0755);
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int in = ::open(inputs[n].c_str(), O_RDONLY | O_CLOEXEC);
        if (dfd < 0 || in < 0) {
            std::perror(dfd < 0 ? dir.c_str() : inputs[n].c_str());
            return 1;
        }
        struct stat st {};
        ::fstat(in, &st);
        // Read to the end; a read that reaches the file's size is the last.
        for (off_t have = 0;;) {
            const ssize_t r = ::read(in, buffer.data(), block);
            if (r <= 0) {
                break;
            }
            have += r;
            if (have >= st.st_size) {
                break;
            }
        }
        ::close(in);
        for (const PlannedFile& f : plan[n]) {
            const int out = ::openat(dfd, f.name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (out < 0) {
                std::perror(f.name.c_str());
                return 1;
            }
            for (std::size_t left = f.size; left > 0;) {
                const std::size_t take = std::min(left, block);
                if (!write_all(out, buffer.data(), take)) {
                    std::perror(f.name.c_str());
                    return 1;
                }
                left -= take;
            }
            ::close(out);
            ++files;
            written += f.size;
        }
        ::close(dfd);
    }
    std::printf("messages %zu files %ld bytes_written %llu\n", inputs.size(), files, written);
    return 0;
}
