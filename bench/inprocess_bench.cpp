// Many messages unpacked one after another in one process through the
// library, each into a directory of its own (or into a sink that only counts
// the bytes: --sink gets the files after each run, --stream while it
// decodes them), as a mail filter that embeds the unpacker does.
//
//   inprocess_bench [--sink|--stream] OUT_ROOT LIST     LIST: one message file per line
//
// Message n goes to OUT_ROOT/n/. Prints the totals, the rate and the resident
// memory after 1,000 messages and at the end.
#include <quarvel/quarvel.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

class CountingSink : public quarvel::Sink {
  public:
    void begin_file(const quarvel::WrittenFile&) override { ++files; }
    void write(const void* data, std::size_t n) override {
        // Touch the bytes, as a scanner would read them.
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; i += 64) {
            checksum += p[i];
        }
        bytes += n;
    }
    void end_file() override {}
    long files = 0;
    long long bytes = 0;
    unsigned checksum = 0;
};

// The same for the streaming sink.
class CountingStream : public quarvel::StreamSink {
  public:
    void open_file(std::uint64_t, const quarvel::WrittenFile&) override { ++files; }
    void write(std::uint64_t, const void* data, std::size_t n) override {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; i += 64) {
            checksum += p[i];
        }
        bytes += n;
    }
    void close_file(std::uint64_t, std::uint64_t) override {}
    void discard_file(std::uint64_t) override {}
    long files = 0;
    long long bytes = 0;
    unsigned checksum = 0;
};

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const bool stream_mode = argc > 1 && std::strcmp(argv[1], "--stream") == 0;
    const bool sink_mode = stream_mode || (argc > 1 && std::strcmp(argv[1], "--sink") == 0);
    if (argc != (sink_mode ? 4 : 3)) {
        std::fprintf(stderr, "usage: inprocess_bench [--sink|--stream] OUT_ROOT LIST\n");
        return 2;
    }
    const std::string root = argv[sink_mode ? 2 : 1];
    std::vector<std::string> inputs;
    {
        std::ifstream list(argv[sink_mode ? 3 : 2]);
        for (std::string path; std::getline(list, path);) {
            inputs.push_back(path);
        }
    }
    ::mkdir(root.c_str(), 0755);
    quarvel::Options options;
    options.report_lines = false;
    options.quiet = true;
    if (sink_mode) {
        options.staging_dir = root;
    }
    quarvel::Context context(options);
    CountingSink sink;
    CountingStream stream;
    long files = 0;
    long long bytes_in = 0;
    long rss_1000 = -1;
    int failed = 0;
    // The input's size is taken before the clock starts: a stat per message
    // is the benchmark's own work, not the library's.
    for (const std::string& input : inputs) {
        struct stat st {};
        if (stat(input.c_str(), &st) == 0) {
            bytes_in += st.st_size;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        quarvel::Result r;
        if (stream_mode) {
            r = context.unpack_file(inputs[n], stream);
        } else if (sink_mode) {
            r = context.unpack_file(inputs[n], sink);
        } else {
            const std::string dir = root + "/" + std::to_string(n);
            ::mkdir(dir.c_str(), 0755);
            r = context.unpack_file(inputs[n], dir);
        }
        failed += r.status != 0;
        files += static_cast<long>(r.files.size());
        if (n + 1 == 1000) {
            rss_1000 = resident_kib();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("messages %zu files %ld bytes_in %lld seconds %.3f messages_per_s %.0f "
                "MB_per_s %.1f rss_kib_after_1000 %ld rss_kib_end %ld nonzero_status %d%s\n",
                inputs.size(), files, bytes_in, seconds, inputs.size() / seconds,
                bytes_in / seconds / 1e6, rss_1000, resident_kib(), failed,
                sink_mode ? (" sink_bytes " + std::to_string(stream_mode ? stream.bytes : sink.bytes))
                                .c_str()
                          : "");
    return 0;
}
