// The library's three ways of handing over a run's files, against each
// other: into a directory, to a Sink once the run is over, and to a
// StreamSink while the run decodes. Every input runs all three ways and must
// give the same status and the same files: the same names, records and
// bytes, in the same order. A difference aborts, saying what differed.
//
// The first byte of the input picks the run:
//   bit 0  the rest is a mailbox (two copies of it, one message each, when
//          bits 1 and 3 make it a mail)
//   bits 1 and 3 (both set)  the rest is repeated into a base64 attachment
//          larger than what the mail test reads of a file, so that the
//          streaming run stages only the start of it unless that start reads
//          as a mail (a quarter of the inputs: such runs are slow)
//   bit 2  names are replaced instead of kept unique
// Each kind of run has one Context, reused from input to input: what one run
// leaves behind must not reach the next. Outputs and staging go to memory
// (/dev/shm) where there is such a directory.
#include <quarvel/quarvel.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base64_text.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Past MIME_SNIFF_PREFIX (205,000 bytes), the start the streaming run keeps.
constexpr std::size_t large_attachment_bytes = 210 * 1000;

struct File {
    quarvel::WrittenFile record;
    std::string bytes;
};

[[noreturn]] void differ(const std::string& what) {
    std::fprintf(stderr, "fuzz_library: %s\n", what.c_str());
    std::abort();
}

std::string large_attachment(const std::string& rest) {
    std::string content = rest.empty() ? std::string("x") : rest;
    while (content.size() < large_attachment_bytes) {
        content += content;
    }
    return "From: a@example.com\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
           "--B\nContent-Type: text/plain\n\nbody\n"
           "--B\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           base64_text(content) + "--B--\n";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Collect : public quarvel::Sink {
  public:
    void begin_file(const quarvel::WrittenFile& file) override { files.push_back({file, {}}); }
    void write(const void* data, std::size_t n) override {
        files.back().bytes.append(static_cast<const char*>(data), n);
    }
    void end_file() override {}
    std::vector<File> files;
};

class CollectStream : public quarvel::StreamSink {
  public:
    void open_file(std::uint64_t id, const quarvel::WrittenFile& file) override {
        if (open_.count(id) != 0 || id == 0) {
            differ("stream: id " + std::to_string(id) + " opened twice");
        }
        open_[id] = {file, {}};
    }
    void write(std::uint64_t id, const void* data, std::size_t n) override {
        auto it = open_.find(id);
        if (it == open_.end()) {
            differ("stream: write to a file not open, id " + std::to_string(id));
        }
        it->second.bytes.append(static_cast<const char*>(data), n);
    }
    void close_file(std::uint64_t id, std::uint64_t size) override {
        auto it = open_.find(id);
        if (it == open_.end()) {
            differ("stream: close of a file not open, id " + std::to_string(id));
        }
        if (it->second.bytes.size() != size) {
            differ("stream: " + it->second.record.name + " closed with size " +
                   std::to_string(size) + " after " + std::to_string(it->second.bytes.size()) +
                   " bytes");
        }
        it->second.record.size = size;
        closed_.push_back(id);
    }
    void discard_file(std::uint64_t id) override { discarded_[id] = true; }

    // The files opened and not discarded, in the order they were closed.
    std::vector<File> files() const {
        std::vector<File> kept;
        for (std::uint64_t id : closed_) {
            if (!discarded_.count(id)) {
                kept.push_back(open_.at(id));
            }
        }
        return kept;
    }

  private:
    std::map<std::uint64_t, File> open_;
    std::vector<std::uint64_t> closed_;
    std::map<std::uint64_t, bool> discarded_;
};

void same_record(const quarvel::WrittenFile& a, const quarvel::WrittenFile& b,
                 const std::string& how) {
    if (a.name != b.name || a.path != b.path || a.content_type != b.content_type ||
        a.size != b.size || a.part != b.part || a.message != b.message) {
        differ(how + ": file " + b.name + " (" + std::to_string(b.size) + " bytes, part " + b.part +
               ") where the directory has " + a.name + " (" + std::to_string(a.size) +
               " bytes, part " + a.part + ")");
    }
}

void same_files(const quarvel::Result& want, const std::vector<File>& want_files,
                const quarvel::Result& got, const std::vector<File>& got_files,
                const std::string& how) {
    if (got.exit_code() != want.exit_code()) {
        differ(how + ": status " + std::to_string(got.exit_code()) + ", the directory's " +
               std::to_string(want.exit_code()));
    }
    if (got.files.size() != want.files.size() || got_files.size() != want_files.size()) {
        differ(how + ": " + std::to_string(got_files.size()) + " files given, " +
               std::to_string(got.files.size()) + " listed; the directory has " +
               std::to_string(want.files.size()));
    }
    for (std::size_t i = 0; i < want.files.size(); ++i) {
        same_record(want.files[i], got.files[i], how + " (result)");
        same_record(want_files[i].record, got_files[i].record, how + " (given)");
        if (got_files[i].bytes != want_files[i].bytes) {
            differ(how + ": the bytes of " + want_files[i].record.name + " differ");
        }
    }
}

// The runs' private directory (outputs and staging) and their contexts,
// removed when the process ends.
class Runs {
  public:
    Runs() {
        struct stat st {};
        if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
            char pattern[] = "/dev/shm/quarvel-fuzz-XXXXXX";
            if (const char* made = mkdtemp(pattern)) {
                dir_ = made;
                own_ = true;
            }
        }
        if (dir_.empty()) {
            dir_ = fuzz::output_dir();
        }
        out_ = dir_ + "/d";
        ::mkdir(out_.c_str(), 0700);
    }
    ~Runs() {
        for (auto& c : contexts_) {
            c.reset(); // removes its staging directory
        }
        fuzz::empty_dir(out_);
        ::rmdir(out_.c_str());
        if (own_) {
            ::rmdir(dir_.c_str());
        }
    }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    const std::string& out() const { return out_; }

    quarvel::Context& context(unsigned kind) {
        std::unique_ptr<quarvel::Context>& c = contexts_[kind & 7];
        if (!c) {
            quarvel::Options o;
            o.mailbox = (kind & 1) != 0;
            o.unique_names = (kind & 4) == 0;
            o.quiet = true;
            o.staging_dir = dir_;
            c = std::make_unique<quarvel::Context>(o);
        }
        return *c;
    }

  private:
    std::string dir_;
    std::string out_;
    bool own_ = false;
    std::unique_ptr<quarvel::Context> contexts_[8];
};

Runs& runs() {
    static Runs r;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = [] {
        if (std::getenv("QUARVEL_FUZZ_LOG") == nullptr) {
            LOGGER_set_output_mode(LOGGER_FILE);
            LOGGER_set_output_stream(nullptr);
        }
        return true;
    }();
    (void)silenced;
    if (size == 0) {
        return 0;
    }
    const unsigned kind = data[0];
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((kind & 10) == 10) {
        input = large_attachment(input);
        if ((kind & 1) != 0) {
            input = "From a@example.com\n" + input + "\nFrom b@example.com\n" + input;
        }
    }
    quarvel::Context& context = runs().context(kind);
    const std::string& dir = runs().out();
    const quarvel::Result in_dir = context.unpack_buffer(input.data(), input.size(), dir);
    std::vector<File> dir_files;
    for (const quarvel::WrittenFile& f : in_dir.files) {
        dir_files.push_back({f, read_file(dir + "/" + f.path)});
        if (dir_files.back().bytes.size() != f.size) {
            differ("directory: " + f.name + " listed with " + std::to_string(f.size) +
                   " bytes, holds " + std::to_string(dir_files.back().bytes.size()));
        }
    }
    fuzz::empty_dir(dir);

    Collect sink;
    const quarvel::Result to_sink = context.unpack_buffer(input.data(), input.size(), sink);
    same_files(in_dir, dir_files, to_sink, sink.files, "sink");

    CollectStream stream;
    const quarvel::Result to_stream = context.unpack_buffer(input.data(), input.size(), stream);
    same_files(in_dir, dir_files, to_stream, stream.files(), "stream");
    return 0;
}
