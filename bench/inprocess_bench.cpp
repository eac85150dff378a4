// Many messages unpacked one after another in one process through the
// library, each into a directory of its own (or into a sink that only counts
// the bytes: --sink gets the files after each run, --stream while it
// decodes them), as a mail filter that embeds the unpacker does.
//
//   inprocess_bench [--sink|--stream] [OPTIONS] OUT_ROOT LIST
//                                 LIST: one message file (or mailbox) per line
//
// Message n goes to OUT_ROOT/n/ (a sink's staging directory lies in OUT_ROOT).
// Options, none of them for timing:
//   --write-out DIR  a sink also writes every file it receives to DIR/n/, laid
//                    out as a run into directories leaves them, so that what
//                    it received can be checked like that run's output
//   --mailbox        each file of LIST is a mailbox
//   --peak-staged    the streaming sink measures the staging directory's use
//                    of the file system at every 20th file closed, and
//                    reports the most it saw
// Prints the totals, the rate and the resident memory after 1,000 messages
// and at the end.
#include <quarvel/quarvel.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The files a sink receives, written under the directory of the current
// message (none: nothing is written).
class WriteOut {
  public:
    void message(const std::string& dir) {
        dir_ = dir;
        if (!dir_.empty()) {
            ::mkdir(dir_.c_str(), 0755);
        }
    }
    void open(std::uint64_t id, const quarvel::WrittenFile& file) {
        if (dir_.empty()) {
            return;
        }
        const std::string path = dir_ + "/" + file.path;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path.c_str());
            ++failures;
            return;
        }
        open_[id] = {f, path};
    }
    void write(std::uint64_t id, const void* data, std::size_t n) {
        auto it = open_.find(id);
        if (it != open_.end() && std::fwrite(data, 1, n, it->second.first) != n) {
            ++failures;
        }
    }
    void close(std::uint64_t id) {
        auto it = open_.find(id);
        if (it != open_.end()) {
            failures += std::fclose(it->second.first) != 0;
            closed_[id] = it->second.second;
            open_.erase(it);
        }
    }
    void discard(std::uint64_t id) {
        close(id);
        auto it = closed_.find(id);
        if (it != closed_.end()) {
            std::remove(it->second.c_str());
            closed_.erase(it);
        }
    }
    long failures = 0;

  private:
    std::string dir_;
    std::map<std::uint64_t, std::pair<std::FILE*, std::string>> open_;
    std::map<std::uint64_t, std::string> closed_;
};

class CountingSink : public quarvel::Sink {
  public:
    explicit CountingSink(WriteOut& out) : out_(out) {}
    void begin_file(const quarvel::WrittenFile& file) override {
        out_.open(0, file);
        ++files;
    }
    void write(const void* data, std::size_t n) override {
        out_.write(0, data, n);
        // Touch the bytes, as a scanner would read them.
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; i += 64) {
            checksum += p[i];
        }
        bytes += n;
    }
    void end_file() override { out_.close(0); }
    long files = 0;
    long long bytes = 0;
    unsigned checksum = 0;

  private:
    WriteOut& out_;
};

// The same for the streaming sink.
class CountingStream : public quarvel::StreamSink {
  public:
    explicit CountingStream(WriteOut& out) : out_(out) {}
    void open_file(std::uint64_t id, const quarvel::WrittenFile& file) override {
        out_.open(id, file);
        ++files;
    }
    void write(std::uint64_t id, const void* data, std::size_t n) override {
        out_.write(id, data, n);
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; i += 64) {
            checksum += p[i];
        }
        bytes += n;
    }
    void close_file(std::uint64_t id, std::uint64_t) override {
        out_.close(id);
        if (!staging_parent.empty() && ++closed % 20 == 0) {
            peak_staged = std::max(peak_staged, staged());
        }
    }
    void discard_file(std::uint64_t id) override { out_.discard(id); }
    long files = 0;
    long long bytes = 0;
    unsigned checksum = 0;
    std::string staging_parent; // set: measure the staging directory in it
    unsigned long long peak_staged = 0;

  private:
    // The blocks the files in the staging directory (below staging_parent)
    // take.
    unsigned long long staged() const {
        unsigned long long total = 0;
        DIR* parent = opendir(staging_parent.c_str());
        if (parent == nullptr) {
            return 0;
        }
        while (dirent* e = readdir(parent)) {
            const std::string dir = staging_parent + "/" + e->d_name;
            if (e->d_name[0] == '.') {
                continue;
            }
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* f = readdir(d)) {
                    struct stat st {};
                    if (f->d_name[0] != '.' && stat((dir + "/" + f->d_name).c_str(), &st) == 0) {
                        total += static_cast<unsigned long long>(st.st_blocks) * 512;
                    }
                }
                closedir(d);
            }
        }
        closedir(parent);
        return total;
    }

    WriteOut& out_;
    long closed = 0;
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
    bool stream_mode = false;
    bool sink_mode = false;
    bool mailbox = false;
    bool peak_staged = false;
    std::string write_out;
    int arg = 1;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        const std::string option = argv[arg];
        if (option == "--stream" || option == "--sink") {
            stream_mode = option == "--stream";
            sink_mode = true;
        } else if (option == "--write-out" && arg + 1 < argc) {
            write_out = argv[++arg];
        } else if (option == "--mailbox") {
            mailbox = true;
        } else if (option == "--peak-staged") {
            peak_staged = true;
        } else {
            break;
        }
    }
    if (argc != arg + 2 || (!sink_mode && !write_out.empty()) || (peak_staged && !stream_mode)) {
        std::fprintf(stderr, "usage: inprocess_bench [--sink|--stream] [--write-out DIR] "
                             "[--mailbox] [--peak-staged] OUT_ROOT LIST\n");
        return 2;
    }
    const std::string root = argv[arg];
    std::vector<std::string> inputs;
    {
        std::ifstream list(argv[arg + 1]);
        for (std::string path; std::getline(list, path);) {
            inputs.push_back(path);
        }
    }
    ::mkdir(root.c_str(), 0755);
    quarvel::Options options;
    options.report_lines = false;
    options.quiet = true;
    options.mailbox = mailbox;
    if (sink_mode) {
        options.staging_dir = root;
    }
    quarvel::Context context(options);
    if (!write_out.empty()) {
        ::mkdir(write_out.c_str(), 0755);
    }
    WriteOut out;
    CountingSink sink(out);
    CountingStream stream(out);
    if (peak_staged) {
        stream.staging_parent = root;
    }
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
        if (!write_out.empty()) {
            out.message(write_out + "/" + std::to_string(n));
        }
        if (stream_mode) {
            r = context.unpack_file(inputs[n], stream);
        } else if (sink_mode) {
            r = context.unpack_file(inputs[n], sink);
        } else {
            const std::string dir = root + "/" + std::to_string(n);
            ::mkdir(dir.c_str(), 0755);
            r = context.unpack_file(inputs[n], dir);
        }
        failed += r.exit_code() != 0;
        files += static_cast<long>(r.files.size());
        if (n + 1 == 1000) {
            rss_1000 = resident_kib();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string sink_words;
    if (sink_mode) {
        sink_words = " sink_bytes " + std::to_string(stream_mode ? stream.bytes : sink.bytes);
    }
    if (peak_staged) {
        sink_words += " peak_staged_bytes " + std::to_string(stream.peak_staged);
    }
    std::printf("messages %zu files %ld bytes_in %lld seconds %.3f messages_per_s %.0f "
                "MB_per_s %.1f rss_kib_after_1000 %ld rss_kib_end %ld nonzero_status %d%s\n",
                inputs.size(), files, bytes_in, seconds, inputs.size() / seconds,
                bytes_in / seconds / 1e6, rss_1000, resident_kib(), failed, sink_words.c_str());
    if (out.failures > 0) {
        std::fprintf(stderr, "inprocess_bench: %ld files could not be written out\n", out.failures);
        return 1;
    }
    return 0;
}
