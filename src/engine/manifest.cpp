// The manifest of a run (--json) and its part tree (--tree). One file over
// the usual size, because its pieces share one record of run state and are
// used only together: the file records and their part numbers, the hashing
// thread, the JSON output with its UTF-8 handling, and the tree drawn from
// the same records.
#include "engine/manifest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mime.h"
#include "headers/mime_headers.h"
#include "log/logger.h"
#include "support/charset.h"
#include "support/limits.h"
#include "support/run_context.h"
#include "support/stdio_file.h"

namespace {

#ifndef QUARVEL_LIBCRYPTO_SONAME
#define QUARVEL_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif

using json = nlohmann::ordered_json;

#ifdef QUARVEL_LIBCRYPTO_LINKED
} // namespace

// libcrypto registers its processor detection to run at the start of every
// process that has it linked in: six CPUID instructions, each a trap to the
// hypervisor on a virtual machine (about 40 us of every start there), for a
// library that only the runs with --json use. The link (ld --wrap, set in
// CMakeLists.txt) sends that call and the library's own later ones here, to
// nothing, and Crypto::load runs the detection itself before the first hash.
extern "C" void __real_OPENSSL_cpuid_setup();
extern "C" void __wrap_OPENSSL_cpuid_setup() {}

namespace {
#endif

// The EVP functions of libcrypto. The static binary has the library linked
// in; every other build loads it in a run that writes a manifest and in no
// other: linked into a position-independent binary, the library costs every
// run's start.
struct Crypto {
    void* handle = nullptr;
    int (*init_crypto)(uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
    EVP_MD* (*md_fetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
    void (*md_free)(EVP_MD*) = nullptr;
    EVP_MD_CTX* (*ctx_new)() = nullptr;
    void (*ctx_free)(EVP_MD_CTX*) = nullptr;
    int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
    int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
    int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
    EVP_MD* sha256 = nullptr; // fetched once for every file
    std::mutex lock;

    Crypto() = default;
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;
    ~Crypto() {
        if (sha256 != nullptr) {
            md_free(sha256);
        }
#ifndef QUARVEL_LIBCRYPTO_LINKED
        if (handle != nullptr) {
            ::dlclose(handle);
        }
#endif
    }

    // Loads the library; false (with the loader's text in error) when it or
    // one of the functions is missing. The library is the process's: runs
    // on several threads may ask for it at once, so it is loaded under a
    // lock, which every caller takes before it uses the functions.
    bool load(std::string& error) {
        std::lock_guard<std::mutex> hold(lock);
#ifdef QUARVEL_LIBCRYPTO_LINKED
        if (sha256 != nullptr) {
            return true;
        }
        __real_OPENSSL_cpuid_setup();
        init_crypto = OPENSSL_init_crypto;
        md_fetch = EVP_MD_fetch;
        md_free = EVP_MD_free;
        ctx_new = EVP_MD_CTX_new;
        ctx_free = EVP_MD_CTX_free;
        init = EVP_DigestInit_ex;
        update = EVP_DigestUpdate;
        final = EVP_DigestFinal_ex;
        // The program reads no configuration file: neither does the library
        // on its behalf.
        init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        sha256 = md_fetch(nullptr, "SHA256", nullptr);
        if (sha256 == nullptr) {
            error = "no SHA-256 in the library";
            return false;
        }
        return true;
#else
        if (handle != nullptr) {
            return true;
        }
        handle = ::dlopen(QUARVEL_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = ::dlerror();
            error = text != nullptr ? text : QUARVEL_LIBCRYPTO_SONAME;
            return false;
        }
        bool ok = find(init_crypto, "OPENSSL_init_crypto") && find(md_fetch, "EVP_MD_fetch") &&
                  find(md_free, "EVP_MD_free") && find(ctx_new, "EVP_MD_CTX_new") &&
                  find(ctx_free, "EVP_MD_CTX_free") && find(init, "EVP_DigestInit_ex") &&
                  find(update, "EVP_DigestUpdate") && find(final, "EVP_DigestFinal_ex");
        if (!ok) {
            error = std::string("a function of ") + QUARVEL_LIBCRYPTO_SONAME + " is missing";
        } else {
            // The program reads no configuration file: neither does the
            // library on its behalf.
            init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
            sha256 = md_fetch(nullptr, "SHA256", nullptr);
            ok = sha256 != nullptr;
            if (!ok) {
                error = "no SHA-256 in the library";
            }
        }
        if (!ok) {
            ::dlclose(handle);
            handle = nullptr;
        }
        return ok;
#endif
    }

  private:
    template <typename F>
    bool find(F& fn, const char* name) {
        void* symbol = ::dlsym(handle, name);
        fn = reinterpret_cast<F>(symbol);
        return symbol != nullptr;
    }
};
Crypto crypto; // outlives every digest: the manifest's record is destroyed first

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { crypto.ctx_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// What the file record says of the part a file came from.
struct PartInfo {
    bool set = false;
    std::string path;
    std::string declared;
    // The other names the part declares (the ones it is not written under).
    std::vector<std::string> other_names;
    std::string content_type;
    std::string encoding;
    bool kept = true;
    bool not_walked = false; // a container written whole: it lay past the nesting limit
    // Text of a multipart outside its parts: before the first (preamble) or
    // after the closing delimiter (epilogue).
    enum class Outside { no, preamble, epilogue } outside = Outside::no;
    std::string disposition;
    std::string charset;
    std::string content_id;
};

// A file between its creation and its record. The hash runs up to two bytes
// behind what was written, so that a line end taken back off the file's end
// (MANIFEST_dropped) never reaches it; the bytes past that point are gathered
// into batches that the hashing thread takes.
struct FileEntry {
    int fd = -1;
    std::string name;
    std::string path; // relative to the output directory: its message's directory and name
    MANIFEST_found how = MANIFEST_found::mime_part;
    // How its writer said it was found (how may be the enclosing mail's).
    MANIFEST_found writer = MANIFEST_found::mime_part;
    int message = 0;
    int depth = 0;
    PartInfo part;
    Digest digest;
    bool hash_ok = true;
    std::unique_ptr<unsigned char[]> batch; // bytes for the hashing thread
    std::size_t batch_n = 0;
    // Set by the hashing thread; read once it has finished the file (done).
    bool hash_failed = false;
    bool done = false;
    unsigned char result[EVP_MAX_MD_SIZE] = {};
    unsigned int result_len = 0;
    unsigned char held[2] = {};
    std::size_t held_n = 0;
    std::uint64_t size = 0;
    bool size_known = true;      // size is what the file holds (see MANIFEST_file)
    // A write to the file, or its close, failed (MANIFEST_write_failed): the
    // first error, and the file opened again for reading, so that its record
    // can give what it holds on disk.
    int write_error = 0;
    struct Reopened {
        int fd = -1;
        Reopened() = default;
        Reopened(const Reopened&) = delete;
        Reopened& operator=(const Reopened&) = delete;
        ~Reopened() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } on_disk;
    std::uint64_t stream_id = 0; // its id in the run's stream; 0: not streamed
    std::uint64_t serial = 0;    // 1, 2, ... in the order the run created its files
};

// The SHA-256 runs on a thread of its own, so that hashing a large file
// overlaps with decoding and writing it instead of adding to them: the
// writers hand over batches of bytes (copies: their buffers are reused as
// soon as a write returns), a few at a time, and the record of a file waits
// for its hash. Only the hashes go there; everything else stays on the
// engine's thread.
class Hasher {
  public:
    static constexpr std::size_t BATCH_BYTES = 256 * 1024;
    // Batches handed over and not hashed yet, at most: 4 MiB. (Each file
    // being written also fills one of its own.)
    static constexpr int BATCHES = 16;

    Hasher() { free_.reserve(BATCHES); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher() { stop(); }

    // A batch buffer to fill, once fewer than BATCHES wait for the thread.
    std::unique_ptr<unsigned char[]> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        start();
        returned_.wait(lock, [this] { return in_flight_ < BATCHES; });
        if (free_.empty()) {
            return std::make_unique_for_overwrite<unsigned char[]>(BATCH_BYTES);
        }
        std::unique_ptr<unsigned char[]> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }

    // Hands n bytes of buffer (may be none) over for entry's hash; final:
    // they are the last, and the hash is finished after them.
    void submit(FileEntry* entry, std::unique_ptr<unsigned char[]> buffer, std::size_t n,
                bool final) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            start();
            if (buffer) {
                in_flight_++;
            }
            if (!alone_) {
                jobs_.push_back(Job{entry, std::move(buffer), n, final});
            }
        }
        if (alone_) {
            Job job{entry, std::move(buffer), n, final};
            hash(job);
            return;
        }
        work_.notify_one();
    }

    // Waits until the hash of entry is finished.
    void wait(FileEntry* entry) {
        std::unique_lock<std::mutex> lock(mutex_);
        returned_.wait(lock, [entry] { return entry->done; });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!thread_.joinable()) {
                return;
            }
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

  private:
    struct Job {
        FileEntry* entry;
        std::unique_ptr<unsigned char[]> buffer;
        std::size_t n;
        bool final;
    };

    // Starts the thread unless it runs (the lock is held). A thread that
    // cannot be started (no memory for its stack, no thread left to the
    // process) leaves the hashes to the caller's thread, job by job.
    void start() {
        if (!thread_.joinable() && !alone_) {
            stopping_ = false;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                alone_ = true;
            }
        }
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            hash(job);
        }
    }

    // One job's bytes into its file's hash; the buffer is free again after.
    void hash(Job& job) {
        FileEntry& entry = *job.entry;
        if (!entry.hash_failed && job.n > 0 &&
            crypto.update(entry.digest.get(), job.buffer.get(), job.n) != 1) {
            entry.hash_failed = true;
        }
        if (job.final && !entry.hash_failed &&
            crypto.final(entry.digest.get(), entry.result, &entry.result_len) != 1) {
            entry.hash_failed = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job.buffer) {
                in_flight_--;
                // Kept for reuse while there is room (reserved up front:
                // the thread allocates nothing); freed otherwise.
                if (free_.size() < free_.capacity()) {
                    free_.push_back(std::move(job.buffer));
                }
            }
            if (job.final) {
                entry.done = true;
            }
        }
        returned_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable work_;     // a job is queued, or the thread is to stop
    std::condition_variable returned_; // a buffer is free again, or a hash finished
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<unsigned char[]>> free_;
    int in_flight_ = 0;
    bool stopping_ = false;
    bool alone_ = false; // no thread: submit hashes each job itself
    std::thread thread_;
};

// One multipart open in a walk: the number of its part last numbered (0: its
// preamble) and its content type.
struct Level {
    int number = 0;
    std::string content_type;
};

// The walk of one mail: its parts are numbered below prefix, one level per
// boundary its walk stacked.
struct Frame {
    std::string prefix;
    int base = 0;
    std::vector<Level> levels;
    MANIFEST_found how = MANIFEST_found::mime_part;
    PartInfo current;
    bool headers_seen = false;
    std::string content_type; // of the mail's own header block
    bool in_line = false;     // walked on the stream of the enclosing mail
    bool over = false;        // its mail has ended: what follows is the enclosing mail's
};

// The tree of one message.
struct TreeFile {
    std::string name;
    std::uint64_t size = 0;
    MANIFEST_found how = MANIFEST_found::mime_part;
    bool kept = true;
    std::vector<std::string> other_names;
};
struct TreeNode {
    std::string path;
    std::string content_type;
    std::vector<TreeFile> files;
};
struct TreeMessage {
    int number = 0;
    std::uint64_t offset = 0;
    std::string subject;
    std::string content_type;
    std::vector<TreeNode> nodes;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<TreeFile> loose; // files of no part (header dump, double-CR file)
};

} // namespace

struct MANIFEST_settings {
    bool json_on = false;
    bool tree_on = false;
    bool list_on = false;
    StdioFile json_file;      // the manifest file, unless it is standard output
    std::FILE* out = nullptr; // where the records go
    std::string json_path;    // as given ("-": standard output), for messages
    MANIFEST_stream* stream = nullptr;
    bool hashes_on = false; // SHA-256 of every file, also without the manifest
};
struct MANIFEST_state {
    std::vector<std::unique_ptr<FileEntry>> files;
    std::vector<Frame> frames;
    // MANIFEST_found_begin: how, and the number of frames when it was given.
    std::vector<std::pair<MANIFEST_found, std::size_t>> found_as;
    int message = 0;
    std::uint64_t offset = 0;
    bool in_message = false;
    // The directory of the message's own files in the output directory
    // (empty: the files lie in the output directory itself).
    std::string message_dir;
    std::string subject;
    quarvel::Message record;                       // of the message being unpacked
    std::vector<quarvel::Message> message_records; // ended, for the library's result
    bool messages_full = false;
    std::uint64_t messages = 0;
    std::uint64_t files_written = 0;
    std::uint64_t files_kept = 0;
    std::uint64_t bytes_written = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::vector<TreeMessage> tree;
    std::size_t tree_entries = 0;
    bool tree_full = false;
    std::vector<MANIFEST_file> list;
    bool list_full = false;
    // The error of the first write of the manifest, and of the part tree,
    // that failed (0: none). A manifest that failed gets no more records:
    // what it holds stops at a whole record before the failure.
    int json_error = 0;
    int tree_error = 0;
    std::size_t list_released = 0; // entries of the list released to the stream
    bool next_not_walked = false;  // MANIFEST_not_walked, for the next dispatch
    // Every name the run created a file under: the serial of the file it
    // holds now, and that file's stream id (0: not streamed). A file whose
    // name a later one took is not in the directory at the end.
    struct Holder {
        std::uint64_t serial = 0;
        std::uint64_t stream_id = 0;
    };
    std::uint64_t serials = 0;
    std::uint64_t stream_ids = 0;
    std::unordered_map<std::string, Holder> names;
    // Last: it is stopped before the files it may still be hashing go.
    Hasher hasher;
};
struct MANIFEST_record : MANIFEST_settings, MANIFEST_state {};
QV_CONTEXT_RECORD(MANIFEST_record, MANIFEST_settings)

namespace {

MANIFEST_record& manifest_record() {
    return QV_context::record(&QV_context::Records::manifest);
}

// Whether the files' bytes are hashed.
bool hashing() {
    const MANIFEST_record& manifest = manifest_record();
    return manifest.json_on || manifest.hashes_on;
}

// Whether the engine's calls are recorded at all: for an output, or for the
// list.
bool tracking() {
    const MANIFEST_record& manifest = manifest_record();
    return manifest.json_on || manifest.tree_on || manifest.list_on;
}

} // namespace

const char* quarvel::describe(quarvel::Found found) {
    switch (found) {
    case quarvel::Found::mime_part:
        return "mime-part";
    case quarvel::Found::uuencode:
        return "uuencode";
    case quarvel::Found::tnef_attachment:
        return "tnef-attachment";
    case quarvel::Found::tnef_body:
        return "tnef-body";
    case quarvel::Found::double_cr:
        return "double-cr";
    case quarvel::Found::bounce:
        return "bounce";
    case quarvel::Found::header_dump:
        return "header-dump";
    case quarvel::Found::mht:
        return "mht";
    }
    return "mime-part";
}

namespace {

quarvel::Found found_value(MANIFEST_found how) {
    switch (how) {
    case MANIFEST_found::mime_part:
        return quarvel::Found::mime_part;
    case MANIFEST_found::uuencode:
        return quarvel::Found::uuencode;
    case MANIFEST_found::tnef_attachment:
        return quarvel::Found::tnef_attachment;
    case MANIFEST_found::tnef_body:
        return quarvel::Found::tnef_body;
    case MANIFEST_found::double_cr:
        return quarvel::Found::double_cr;
    case MANIFEST_found::bounce:
        return quarvel::Found::bounce;
    case MANIFEST_found::header_dump:
        return quarvel::Found::header_dump;
    case MANIFEST_found::mht:
        return quarvel::Found::mht;
    }
    return quarvel::Found::mime_part;
}

// The manifest's text of how a file was found.
const char* found_text(MANIFEST_found how) {
    return quarvel::describe(found_value(how));
}

// What a file is (see quarvel::Role): from its writer for the decoders'
// files, else from its part's fields.
quarvel::Role role_of(MANIFEST_found writer, const PartInfo& part) {
    switch (writer) {
    case MANIFEST_found::uuencode:
        return quarvel::Role::uudecoded;
    case MANIFEST_found::tnef_attachment:
        return quarvel::Role::tnef_attachment;
    case MANIFEST_found::tnef_body:
        return quarvel::Role::tnef_body;
    case MANIFEST_found::double_cr:
        return quarvel::Role::double_cr;
    case MANIFEST_found::header_dump:
        return quarvel::Role::header_dump;
    case MANIFEST_found::mime_part:
    case MANIFEST_found::bounce:
    case MANIFEST_found::mht:
        break;
    }
    if (part.outside == PartInfo::Outside::preamble) {
        return quarvel::Role::preamble;
    }
    if (part.outside == PartInfo::Outside::epilogue) {
        return quarvel::Role::epilogue;
    }
    if (part.disposition == "attachment") {
        return quarvel::Role::attachment;
    }
    const bool text = part.content_type.empty() || part.content_type.starts_with("text/");
    const bool named = !part.declared.empty();
    if (part.disposition == "inline") {
        return named || !text ? quarvel::Role::inline_part : quarvel::Role::body;
    }
    if (!named && text) {
        return quarvel::Role::body;
    }
    if (!named && !part.content_id.empty()) {
        return quarvel::Role::inline_part;
    }
    return quarvel::Role::attachment;
}

} // namespace

const char* quarvel::describe(quarvel::Role role) {
    switch (role) {
    case quarvel::Role::body:
        return "body";
    case quarvel::Role::attachment:
        return "attachment";
    case quarvel::Role::inline_part:
        return "inline";
    case quarvel::Role::preamble:
        return "preamble";
    case quarvel::Role::epilogue:
        return "epilogue";
    case quarvel::Role::uudecoded:
        return "uudecoded";
    case quarvel::Role::tnef_attachment:
        return "tnef-attachment";
    case quarvel::Role::tnef_body:
        return "tnef-body";
    case quarvel::Role::header_dump:
        return "header-dump";
    case quarvel::Role::double_cr:
        return "double-cr";
    }
    return "body";
}

namespace {

// One record of the manifest, a flat JSON object. Its members go before the
// object does: the library's destructor of an object with members allocates
// (it moves them onto a stack of its own), and memory that runs out while a
// record is made or written must end the run with an error, not end the
// process from a destructor.
struct Record {
    json value;
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() {
        if (value.is_object()) {
            value.get_ref<json::object_t&>().clear();
        }
    }
};

std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = b[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A text of the mail as a JSON field: as it stands when it is valid UTF-8;
// otherwise with each invalid byte replaced by U+FFFD, and the exact bytes
// beside it in base64 under key "_b64".
void put_text(json& record, const char* key, const std::string& bytes) {
    std::string text;
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = QV_charset::utf8_sequence(std::string_view(bytes).substr(i));
        if (len == 0) {
            text += "\xEF\xBF\xBD";
            valid = false;
            ++i;
        } else {
            text.append(bytes, i, len);
            i += len;
        }
    }
    record[key] = text;
    if (!valid) {
        record[std::string(key) + "_b64"] = base64(bytes);
    }
}

// A text that may be missing: null when empty.
void put_text_or_null(json& record, const char* key, const std::string& bytes) {
    if (bytes.empty()) {
        record[key] = nullptr;
    } else {
        put_text(record, key, bytes);
    }
}

// A list of names as put_text puts one: each as UTF-8 text, and, when any is
// not valid UTF-8, key_b64 with the exact bytes of each.
void put_texts(json& record, const char* key, const std::vector<std::string>& names) {
    json texts = json::array();
    json exact = json::array();
    bool valid = true;
    for (const std::string& name : names) {
        json one;
        put_text(one, "t", name);
        texts.push_back(one["t"]);
        valid = valid && !one.contains("t_b64");
        exact.push_back(base64(name));
    }
    record[key] = texts;
    if (!valid) {
        record[std::string(key) + "_b64"] = exact;
    }
}

void json_failed(int error) {
    MANIFEST_record& manifest = manifest_record();
    if (manifest.json_error == 0) {
        manifest.json_error = error != 0 ? error : EIO;
    }
}

void emit(const json& record) {
    MANIFEST_record& manifest = manifest_record();
    if (manifest.out == nullptr || manifest.json_error != 0) {
        return;
    }
    const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
    if (std::fputs(line.c_str(), manifest.out) == EOF || std::fputc('\n', manifest.out) == EOF) {
        json_failed(errno);
    }
}

void flush_out() {
    MANIFEST_record& manifest = manifest_record();
    if (manifest.out != nullptr && manifest.json_error == 0 && std::fflush(manifest.out) != 0) {
        json_failed(errno);
    }
}

FileEntry* find_open(int fd) {
    MANIFEST_record& manifest = manifest_record();
    for (auto& entry : manifest.files) {
        if (entry->fd == fd) {
            return entry.get();
        }
    }
    return nullptr;
}

// Bytes that are in the file for good: to the stream, and into the file's
// batch, which goes to the hashing thread when it is full. Only the manifest
// has hashes.
void pass_on(FileEntry& entry, const unsigned char* data, std::size_t n) {
    MANIFEST_record& manifest = manifest_record();
    if (entry.stream_id != 0 && n > 0) {
        manifest.stream->bytes(entry.stream_id, data, n);
    }
    if (!hashing() || !entry.hash_ok) {
        return;
    }
    while (n > 0) {
        if (!entry.batch) {
            entry.batch = manifest.hasher.take();
            entry.batch_n = 0;
        }
        const std::size_t take = std::min(n, Hasher::BATCH_BYTES - entry.batch_n);
        std::memcpy(entry.batch.get() + entry.batch_n, data, take);
        entry.batch_n += take;
        data += take;
        n -= take;
        if (entry.batch_n == Hasher::BATCH_BYTES) {
            manifest.hasher.submit(&entry, std::move(entry.batch), entry.batch_n, false);
            entry.batch_n = 0;
        }
    }
}

TreeMessage* tree_message() {
    MANIFEST_record& manifest = manifest_record();
    if (!manifest.tree_on || manifest.tree.empty()) {
        return nullptr;
    }
    return &manifest.tree.back();
}

// Counts one more entry of the tree; false (with one warning) once the cap
// is reached: the tree then shows what it holds so far.
bool tree_room() {
    MANIFEST_record& manifest = manifest_record();
    if (manifest.tree_entries >= QV_limits::tree_entries) {
        if (!manifest.tree_full) {
            manifest.tree_full = true;
            LOGGER_log("%s:%d:MANIFEST_tree:WARNING: The part tree holds %zu entries, the most it "
                       "keeps: later parts are not shown",
                       FL, QV_limits::tree_entries);
        }
        return false;
    }
    manifest.tree_entries++;
    return true;
}

TreeNode* tree_node(const std::string& path, const std::string& content_type) {
    TreeMessage* message = tree_message();
    if (message == nullptr) {
        return nullptr;
    }
    auto known = message->index.find(path);
    if (known != message->index.end()) {
        return &message->nodes[known->second];
    }
    if (!tree_room()) {
        return nullptr;
    }
    message->index.emplace(path, message->nodes.size());
    message->nodes.push_back(TreeNode{path, content_type, {}});
    return &message->nodes.back();
}

// Once per run: the list holds, or knows the names of, as many files as it
// keeps.
void list_full_warning() {
    MANIFEST_record& manifest = manifest_record();
    if (!manifest.list_full) {
        manifest.list_full = true;
        LOGGER_log("%s:%d:MANIFEST_list:WARNING: The list of files written holds %zu files, "
                   "the most it keeps: later files are not listed",
                   FL, QV_limits::result_files);
    }
}

// What a file whose write failed holds on disk, read back through the
// descriptor kept for it: its size and SHA-256 (none when it cannot be read).
struct OnDisk {
    std::uint64_t size = 0;
    bool hashed = false;
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digest_len = 0;
};

OnDisk read_back(int fd) {
    OnDisk disk;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return disk;
    }
    disk.size = static_cast<std::uint64_t>(st.st_size);
    Digest digest(crypto.ctx_new());
    if (!digest || crypto.init(digest.get(), crypto.sha256, nullptr) != 1) {
        return disk;
    }
    std::vector<unsigned char> chunk(64 * 1024);
    std::uint64_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return disk;
        }
        if (n == 0) {
            break;
        }
        if (crypto.update(digest.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
            return disk;
        }
        at += static_cast<std::uint64_t>(n);
    }
    disk.size = at;
    disk.hashed = crypto.final(digest.get(), disk.digest, &disk.digest_len) == 1;
    return disk;
}

// The record of a file as the library gives it and the manifest writes it:
// the one place both are made, so that they cannot disagree. size is what
// the record gives; sha256 the hex digest, empty when none.
MANIFEST_file file_record(const FileEntry& entry, std::uint64_t size, std::string sha256) {
    MANIFEST_file listed;
    quarvel::WrittenFile& file = listed.file;
    file.name = entry.name;
    file.path = entry.path;
    file.size = size;
    file.message = entry.message;
    file.found = found_value(entry.how);
    file.depth = entry.depth;
    file.sha256 = std::move(sha256);
    if (entry.write_error != 0) {
        file.error = std::strerror(entry.write_error);
    }
    const PartInfo& part = entry.part;
    file.role = role_of(entry.writer, part);
    if (part.set) {
        file.part = part.path;
        file.content_type = part.content_type;
        file.transfer_encoding = part.encoding;
        file.declared_name = part.declared;
        file.other_names = part.other_names;
        file.disposition = part.disposition;
        file.charset = part.charset;
        file.content_id = part.content_id;
        file.not_walked = part.not_walked;
    }
    listed.size_known = entry.size_known;
    listed.stream_id = entry.stream_id;
    listed.serial = entry.serial;
    return listed;
}

// The manifest's line for a file record.
void emit_file(const quarvel::WrittenFile& file, bool kept) {
    Record holder;
    json& record = holder.value;
    record["type"] = "file";
    record["message"] = file.message;
    put_text(record, "name", file.name);
    put_text(record, "path", file.path);
    // A file of a part has a part number; one of no part has none of the
    // part's fields.
    const bool of_part = !file.part.empty();
    put_text_or_null(record, "declared_name", file.declared_name);
    if (!file.other_names.empty()) {
        put_texts(record, "other_names", file.other_names);
    }
    if (of_part) {
        put_text(record, "content_type", file.content_type);
        put_text(record, "transfer_encoding", file.transfer_encoding);
    } else {
        record["content_type"] = nullptr;
        record["transfer_encoding"] = nullptr;
    }
    put_text_or_null(record, "disposition", file.disposition);
    put_text_or_null(record, "charset", file.charset);
    put_text_or_null(record, "content_id", file.content_id);
    record["found"] = quarvel::describe(file.found);
    record["role"] = quarvel::describe(file.role);
    record["depth"] = file.depth;
    if (of_part) {
        record["part"] = file.part;
    } else {
        record["part"] = nullptr;
    }
    if (file.not_walked) {
        record["not_walked"] = true;
    }
    record["size"] = file.size;
    if (!file.sha256.empty()) {
        record["sha256"] = file.sha256;
    } else {
        record["sha256"] = nullptr;
    }
    record["kept"] = kept;
    if (!file.error.empty()) {
        record["error"] = file.error;
    }
    emit(record);
}

// The path in the output directory of a file the run makes now under name.
std::string path_of(const char* name) {
    const std::string& dir = manifest_record().message_dir;
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

// Writes the record of a file and adds it to the tree.
void finish(std::unique_ptr<FileEntry> entry) {
    MANIFEST_record& manifest = manifest_record();
    pass_on(*entry, entry->held, entry->held_n);
    if (hashing() && entry->digest) {
        manifest.hasher.submit(entry.get(), std::move(entry->batch), entry->batch_n, true);
        manifest.hasher.wait(entry.get());
    }
    bool hashed = entry->hash_ok && entry->digest && !entry->hash_failed;
    const unsigned char* digest = entry->result;
    unsigned int digest_len = entry->result_len;
    // A file whose write failed: its record gives the error and what the
    // file holds on disk, not the bytes that were meant for it; with none of
    // them on disk, nothing of it is kept.
    OnDisk disk;
    bool kept = entry->part.kept;
    const bool read_disk = hashing() && entry->write_error != 0;
    if (read_disk) {
        disk = read_back(entry->on_disk.fd);
        hashed = disk.hashed;
        digest = disk.digest;
        digest_len = disk.digest_len;
        kept = kept && disk.size > 0;
    }
    const std::uint64_t size = read_disk ? disk.size : entry->size;
    manifest.files_written++;
    if (kept) {
        manifest.files_kept++;
    }
    manifest.bytes_written += size;
    if (entry->stream_id != 0) {
        manifest.stream->closed(entry->stream_id, entry->size);
    }

    std::string sha256;
    if (hashed) {
        static const char hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < digest_len; ++i) {
            sha256 += hex[digest[i] >> 4];
            sha256 += hex[digest[i] & 15];
        }
    }
    MANIFEST_file listed = file_record(*entry, size, std::move(sha256));
    if (manifest.json_on) {
        emit_file(listed.file, kept);
    }

    if (TreeMessage* message = tree_message()) {
        TreeFile file{entry->name, size, entry->how, kept,
                      entry->part.set ? entry->part.other_names : std::vector<std::string>()};
        if (!entry->part.set) {
            if (tree_room()) {
                message->loose.push_back(file);
            }
        } else if (TreeNode* node = tree_node(entry->part.path, entry->part.content_type)) {
            if (tree_room()) {
                node->files.push_back(file);
            }
        }
    }

    if (manifest.list_on && entry->part.kept && entry->serial != 0) {
        if (manifest.list.size() < QV_limits::result_files) {
            manifest.list.push_back(std::move(listed));
        } else {
            list_full_warning();
        }
    }
}

// Where a part goes: its path and, for text outside every part of a
// multipart (a preamble or an epilogue), that multipart's content type.
struct PartPlace {
    std::string path;
    bool outside = false;
    PartInfo::Outside kind = PartInfo::Outside::no;
    std::string content_type;
};

// The place of the part at bs_depth in frame (next: a part after a delimiter,
// numbered one past the last), numbering a preamble (text before the first
// delimiter) as part 0 of its multipart and an epilogue (text after its
// closing delimiter) as part "e" of it: "0" and "e" for the mail's own
// multipart, "2.0" and "2.e" for the multipart that is part 2. No other part
// is numbered "e", so the numbers of every other part are those of the
// parts as they follow one another. Outside every multipart the body of a
// single-part mail is part 1.
PartPlace part_path(Frame& frame, int bs_depth, bool next) {
    PartPlace place;
    int rel = bs_depth - frame.base;
    std::string& path = place.path;
    path = frame.prefix;
    if (rel <= 0) {
        if (next) {
            rel = 1;
        } else if (frame.levels.empty()) {
            path = path.empty() ? "1" : path + ".1";
            return place;
        } else {
            // After the closing delimiter of the mail's own multipart.
            path = path.empty() ? "e" : path + ".e";
            place.outside = true;
            place.kind = PartInfo::Outside::epilogue;
            place.content_type = frame.content_type;
            return place;
        }
    }
    const auto want = static_cast<std::size_t>(rel);
    const std::size_t had = frame.levels.size();
    const bool epilogue = !next && want < had;
    if (epilogue) {
        // An epilogue: the multipart one level deeper has ended.
        place.outside = true;
        place.kind = PartInfo::Outside::epilogue;
        place.content_type = frame.levels[want].content_type;
    }
    // A multipart entered: the mail's own at the first level, else the part
    // numbered last (whose boundary was stacked).
    while (frame.levels.size() < want) {
        frame.levels.push_back(
            Level{0, frame.levels.empty() ? frame.content_type : frame.current.content_type});
    }
    frame.levels.resize(want);
    if (next) {
        frame.levels.back().number++;
    } else if (!epilogue && frame.levels.back().number == 0) {
        // A preamble.
        place.outside = true;
        place.kind = PartInfo::Outside::preamble;
        place.content_type = frame.levels.back().content_type;
    }
    for (const Level& level : frame.levels) {
        if (!path.empty()) {
            path += '.';
        }
        path += std::to_string(level.number);
    }
    if (epilogue) {
        path += ".e";
    }
    return place;
}

// The innermost frame whose mail has not ended, or nullptr.
Frame* active_frame() {
    MANIFEST_record& manifest = manifest_record();
    for (auto it = manifest.frames.rbegin(); it != manifest.frames.rend(); ++it) {
        if (!it->over) {
            return &*it;
        }
    }
    return nullptr;
}

// The frame a part at bs_depth belongs to (next: after a delimiter). A mail
// walked in line ends where a delimiter line of a multipart enclosing it
// opens a part, or where the multipart that holds it ends: from there on the
// parts are the enclosing mail's.
Frame* frame_for(int bs_depth, bool next) {
    MANIFEST_record& manifest = manifest_record();
    Frame* frame = active_frame();
    while (frame != nullptr && frame->in_line && frame != &manifest.frames.front() &&
           (next ? bs_depth <= frame->base : bs_depth < frame->base)) {
        frame->over = true;
        frame = active_frame();
    }
    return frame;
}

// What an engine result means, and the exit status it gives a run (the
// codes of a normal end give 0); a number that is no outcome's is unknown.
bool known_result(int result) {
    return MIME_outcome_of(result) != quarvel::Outcome::failed || result == MIME_FAILED;
}

const char* meaning(int result) {
    return quarvel::describe(known_result(result) ? MIME_outcome_of(result)
                                                  : quarvel::Outcome::unknown);
}

// What became of a message, for the library's record of it.
quarvel::Outcome outcome(int result) {
    return known_result(result) ? MIME_outcome_of(result) : quarvel::Outcome::unknown;
}

// The exit status a result gives a run: the codes of a normal end give 0.
int exit_status(int result) {
    return known_result(result) ? quarvel::exit_code(MIME_outcome_of(result)) : result & 0xFF;
}

void print_tree() {
    MANIFEST_record& manifest = manifest_record();
    // The first failed write of a line is remembered; the tree is then cut.
    // Names, Subjects and content types come from the mail: the line is
    // shown escaped as the log shows them (the tree's own text is printable
    // ASCII, which stays as it is).
    auto put_line = [&manifest](const std::string& line) {
        if (manifest.tree_error == 0 &&
            std::fprintf(stdout, "%s\n", LOGGER_escaped(line).c_str()) < 0) {
            manifest.tree_error = errno != 0 ? errno : EIO;
        }
    };
    for (const TreeMessage& message : manifest.tree) {
        std::string head = "message " + std::to_string(message.number);
        if (message.number > 0) {
            head += " at " + std::to_string(message.offset);
        }
        if (!message.content_type.empty()) {
            head += " " + message.content_type;
        }
        if (!message.subject.empty()) {
            head += " \"" + message.subject + "\"";
        }
        put_line(head);
        auto file_text = [](const TreeFile& file) {
            std::string text = file.name + " " + std::to_string(file.size) + " bytes";
            if (file.how != MANIFEST_found::mime_part) {
                text += std::string(" (") + found_text(file.how) + ")";
            }
            if (!file.kept) {
                text += " (removed)";
            }
            if (!file.other_names.empty()) {
                text += " (also declared as";
                for (std::size_t i = 0; i < file.other_names.size(); ++i) {
                    text += (i == 0 ? " \"" : ", \"") + file.other_names[i] + "\"";
                }
                text += ")";
            }
            return text;
        };
        for (const TreeNode& node : message.nodes) {
            const std::size_t level =
                1 + static_cast<std::size_t>(std::count(node.path.begin(), node.path.end(), '.'));
            const std::string indent(2 * level, ' ');
            std::string line = indent + node.path + " " +
                               (node.content_type.empty() ? "-" : node.content_type) + " ";
            line += node.files.empty() ? "(not written)" : file_text(node.files.front());
            put_line(line);
            for (std::size_t i = 1; i < node.files.size(); ++i) {
                put_line(indent + "  + " + file_text(node.files[i]));
            }
        }
        for (const TreeFile& file : message.loose) {
            put_line("  - " + file_text(file));
        }
    }
    if (std::fflush(stdout) != 0 && manifest.tree_error == 0) {
        manifest.tree_error = errno != 0 ? errno : EIO;
    }
}

} // namespace

int MANIFEST_set_json(const char* path) {
    MANIFEST_record& manifest = manifest_record();
    std::string error;
    if (!crypto.load(error)) {
        LOGGER_log("%s:%d:MANIFEST_set_json:ERROR: Cannot load %s for the manifest's hashes (%s)",
                   FL, QUARVEL_LIBCRYPTO_SONAME, error.c_str());
        errno = ELIBACC;
        return -1;
    }
    if (path[0] == '-' && path[1] == '\0') {
        manifest.out = stdout;
    } else {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return -1;
        }
        manifest.json_file.reset(::fdopen(fd, "w"));
        if (!manifest.json_file) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        manifest.out = manifest.json_file.get();
    }
    manifest.json_on = true;
    manifest.json_path = path;
    manifest.start = std::chrono::steady_clock::now();
    MIMEH_set_pass_delimiters(1);
    return 0;
}

void MANIFEST_set_tree(int flag) {
    manifest_record().tree_on = flag != 0;
    MIMEH_set_pass_delimiters(tracking() ? 1 : 0);
}

std::string MANIFEST_output_error() {
    const MANIFEST_record& manifest = manifest_record();
    const bool to_stdout = manifest.json_path == "-";
    if (manifest.json_error != 0) {
        return std::string("Cannot write the manifest ") +
               (to_stdout ? std::string("to standard output")
                          : "'" + manifest.json_path + "'") +
               " (" + std::strerror(manifest.json_error) + ")";
    }
    if (manifest.tree_error != 0) {
        return std::string("Cannot write the part tree to standard output (") +
               std::strerror(manifest.tree_error) + ")";
    }
    return std::string();
}

bool MANIFEST_on() {
    MANIFEST_record& manifest = manifest_record();
    return manifest.json_on || manifest.tree_on;
}

bool MANIFEST_wants_bytes() {
    return tracking();
}

void MANIFEST_set_stream(MANIFEST_stream* stream) {
    manifest_record().stream = stream;
}

bool MANIFEST_streaming() {
    const MANIFEST_record& manifest = manifest_record();
    return manifest.stream != nullptr && manifest.list_on;
}

void MANIFEST_set_list(int flag) {
    manifest_record().list_on = flag != 0;
    MIMEH_set_pass_delimiters(tracking() ? 1 : 0);
}

std::vector<MANIFEST_file> MANIFEST_take_list() {
    MANIFEST_record& manifest = manifest_record();
    std::vector<MANIFEST_file> list = std::exchange(manifest.list, {});
    manifest.list_released = 0;
    std::erase_if(list, [&manifest](const MANIFEST_file& file) {
        auto holder = manifest.names.find(file.file.path);
        return holder == manifest.names.end() || holder->second.serial != file.serial;
    });
    return list;
}

std::vector<quarvel::Message> MANIFEST_take_messages() {
    return std::exchange(manifest_record().message_records, {});
}

int MANIFEST_set_hashes(int flag) {
    MANIFEST_record& manifest = manifest_record();
    if (flag != 0) {
        std::string error;
        if (!crypto.load(error)) {
            LOGGER_log("%s:%d:MANIFEST_set_hashes:ERROR: Cannot load %s for the files' hashes "
                       "(%s)",
                       FL, QUARVEL_LIBCRYPTO_SONAME, error.c_str());
            errno = ELIBACC;
            return -1;
        }
    }
    manifest.hashes_on = flag != 0;
    return 0;
}

void MANIFEST_outputs_off() {
    MANIFEST_record& manifest = manifest_record();
    manifest.json_on = false;
    manifest.tree_on = false;
    manifest.list_on = false;
    manifest.hashes_on = false;
    manifest.stream = nullptr;
    manifest.out = nullptr;
    manifest.json_file.reset();
    MIMEH_set_pass_delimiters(0);
}

void MANIFEST_message_begin(int number, std::uint64_t offset) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking()) {
        return;
    }
    manifest.message = number;
    manifest.offset = offset;
    manifest.in_message = true;
    manifest.subject.clear();
    manifest.record = quarvel::Message{};
    manifest.record.number = number;
    manifest.record.offset = offset;
    if (manifest.tree_on && tree_room()) {
        manifest.tree.push_back(TreeMessage{});
        manifest.tree.back().number = number;
        manifest.tree.back().offset = offset;
    }
}

void MANIFEST_message_end(int result) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || !manifest.in_message) {
        return;
    }
    manifest.in_message = false;
    manifest.messages++;
    // A mailbox's message is done with: the stream may let go of what its
    // files hold on disk. A file of unknown size keeps it (its size is read
    // from the file at the end), and so does a name that a later file holds.
    if (manifest.stream != nullptr && manifest.list_on && manifest.message > 0) {
        for (std::size_t i = manifest.list_released; i < manifest.list.size(); ++i) {
            const MANIFEST_file& file = manifest.list[i];
            const auto holder = manifest.names.find(file.file.path);
            if (file.stream_id != 0 && file.size_known && holder != manifest.names.end() &&
                holder->second.serial == file.serial) {
                manifest.stream->released(file.stream_id, file.file.path);
            }
        }
        manifest.list_released = manifest.list.size();
    }
    quarvel::Message& message = manifest.record;
    message.result = result;
    message.exit_status = exit_status(result);
    message.outcome = outcome(result);
    if (manifest.json_on) {
        Record holder;
        json& record = holder.value;
        record["type"] = "message";
        record["message"] = message.number;
        record["offset"] = message.offset;
        put_text(record, "subject", message.subject);
        put_text_or_null(record, "date", message.date);
        put_text_or_null(record, "from", message.from);
        put_text_or_null(record, "to", message.to);
        put_text_or_null(record, "cc", message.cc);
        put_text_or_null(record, "message_id", message.message_id);
        put_text_or_null(record, "in_reply_to", message.in_reply_to);
        record["result"] = message.result;
        record["exit_status"] = message.exit_status;
        record["meaning"] = meaning(result);
        emit(record);
        flush_out();
    }
    if (manifest.list_on) {
        if (manifest.message_records.size() < QV_limits::result_messages) {
            manifest.message_records.push_back(std::move(message));
        } else if (!manifest.messages_full) {
            manifest.messages_full = true;
            LOGGER_log("%s:%d:MANIFEST_list:WARNING: The list of messages holds %zu messages, "
                       "the most it keeps: later messages are not listed",
                       FL, QV_limits::result_messages);
        }
    }
}

bool MANIFEST_headers(const MIMEH_hinfo& hinfo) {
    const char* subject = hinfo.subject;
    const char* content_type = hinfo.content_type_text;
    MANIFEST_record& manifest = manifest_record();
    Frame* active = tracking() ? active_frame() : nullptr;
    if (active == nullptr) {
        return true;
    }
    Frame& frame = *active;
    if (frame.headers_seen) {
        return false;
    }
    frame.headers_seen = true;
    frame.content_type = content_type;
    if (active == &manifest.frames.front()) {
        // The Subject without the blanks around it.
        std::string text(subject);
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        manifest.subject = text;
        quarvel::Message& record = manifest.record;
        record.subject = text;
        record.date = hinfo.date;
        record.from = hinfo.from;
        record.to = hinfo.to;
        record.cc = hinfo.cc;
        record.message_id = hinfo.message_id;
        record.in_reply_to = hinfo.in_reply_to;
        if (TreeMessage* message = tree_message()) {
            message->subject = text;
            message->content_type = content_type;
        }
    }
    return true;
}

void MANIFEST_frame_begin(int bs_depth, bool in_line) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking()) {
        return;
    }
    Frame frame;
    frame.base = bs_depth;
    frame.in_line = in_line;
    if (const Frame* active = active_frame()) {
        const Frame& parent = *active;
        frame.prefix = parent.current.set ? parent.current.path : parent.prefix;
        frame.how = parent.how;
    }
    if (!manifest.found_as.empty() && manifest.found_as.back().second == manifest.frames.size()) {
        frame.how = manifest.found_as.back().first;
    }
    manifest.frames.push_back(std::move(frame));
}

void MANIFEST_frame_end() {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || manifest.frames.empty()) {
        return;
    }
    manifest.frames.pop_back();
}

void MANIFEST_found_begin(MANIFEST_found how) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking()) {
        return;
    }
    manifest.found_as.emplace_back(how, manifest.frames.size());
}

void MANIFEST_found_end() {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || manifest.found_as.empty()) {
        return;
    }
    manifest.found_as.pop_back();
}

void MANIFEST_part(int bs_depth, const char* content_type) {
    Frame* at = tracking() ? frame_for(bs_depth, true) : nullptr;
    if (at == nullptr) {
        return;
    }
    Frame& frame = *at;
    const std::string path = part_path(frame, bs_depth, true).path;
    // Until it is decoded, the part is known by its number and type only (a
    // mail walked in line below it numbers its parts from it).
    frame.current = PartInfo{};
    frame.current.set = true;
    frame.current.path = path;
    frame.current.content_type = content_type;
    tree_node(path, content_type);
}

void MANIFEST_not_walked() {
    manifest_record().next_not_walked = true;
}

void MANIFEST_dispatch(int bs_depth, const char* name, const char* content_type,
                       const char* transfer_encoding, bool kept,
                       const std::vector<std::string>& other_names,
                       const MANIFEST_part_fields& fields) {
    const bool not_walked = std::exchange(manifest_record().next_not_walked, false);
    Frame* at = tracking() ? frame_for(bs_depth, false) : nullptr;
    if (at == nullptr) {
        return;
    }
    Frame& frame = *at;
    PartPlace place = part_path(frame, bs_depth, false);
    PartInfo& part = frame.current;
    part.set = true;
    part.path = std::move(place.path);
    part.declared = name;
    part.other_names = other_names;
    // A preamble or an epilogue is text of its multipart, whatever the header
    // reader made of it.
    part.content_type = place.outside ? std::move(place.content_type) : std::string(content_type);
    part.encoding = transfer_encoding;
    part.kept = kept;
    part.not_walked = not_walked;
    part.outside = place.kind;
    // Text outside the parts has no fields of its own.
    part.disposition = place.outside ? "" : fields.disposition;
    part.charset = place.outside ? "" : fields.charset;
    part.content_id = place.outside ? "" : fields.content_id;
    tree_node(part.path, part.content_type);
}

void MANIFEST_message_dir(const std::string& dir) {
    manifest_record().message_dir = dir;
}

void MANIFEST_created(int fd, const char* name, MANIFEST_found how) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || fd < 0) {
        return;
    }
    // A descriptor closed without a word (a writer's error path) is taken
    // again: what it wrote is recorded first.
    if (FileEntry* stale = find_open(fd)) {
        MANIFEST_closed(stale->fd);
    }
    auto entry = std::make_unique<FileEntry>();
    entry->fd = fd;
    entry->name = name;
    entry->path = path_of(name);
    entry->message = manifest.message;
    entry->writer = how;
    if (hashing()) {
        entry->digest.reset(crypto.ctx_new());
        entry->hash_ok =
            entry->digest && crypto.init(entry->digest.get(), crypto.sha256, nullptr) == 1;
    }
    if (const Frame* active = active_frame()) {
        const Frame& frame = *active;
        entry->depth = static_cast<int>(active - manifest.frames.data());
        if (how != MANIFEST_found::header_dump && how != MANIFEST_found::double_cr) {
            entry->part = frame.current;
        }
        if (how == MANIFEST_found::mime_part) {
            how = frame.how;
        }
        if (how == MANIFEST_found::double_cr || how == MANIFEST_found::header_dump) {
            entry->part.kept = true;
        }
    }
    entry->how = how;
    // A name taken again holds the later file from now on: the earlier one
    // leaves the stream. A kept file goes to the stream; one the run removes
    // at its end does not.
    auto named = manifest.names.find(entry->path);
    if (named == manifest.names.end()) {
        if (manifest.names.size() >= QV_limits::result_files) {
            // No room to know what the name holds: the file is neither
            // listed nor streamed.
            if (manifest.list_on) {
                list_full_warning();
            }
            manifest.files.push_back(std::move(entry));
            return;
        }
        named = manifest.names.emplace(entry->path, MANIFEST_state::Holder{}).first;
    }
    entry->serial = ++manifest.serials;
    MANIFEST_state::Holder& holder = named->second;
    if (holder.stream_id != 0) {
        for (auto& open : manifest.files) {
            if (open->stream_id == holder.stream_id) {
                open->stream_id = 0;
            }
        }
        manifest.stream->discarded(holder.stream_id);
    }
    holder = MANIFEST_state::Holder{entry->serial, 0};
    if (manifest.stream != nullptr && manifest.list_on && entry->part.kept) {
        entry->stream_id = ++manifest.stream_ids;
        holder.stream_id = entry->stream_id;
        manifest.stream->opened(entry->stream_id, file_record(*entry, 0, std::string()));
    }
    manifest.files.push_back(std::move(entry));
}

void MANIFEST_reopened(int fd, const char* name) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || fd < 0) {
        return;
    }
    for (auto& entry : manifest.files) {
        if (entry->fd < 0 && entry->path == path_of(name)) {
            entry->fd = fd;
            return;
        }
    }
}

void MANIFEST_wrote(int fd, const void* data, std::size_t n) {
    if (!tracking() || n == 0) {
        return;
    }
    FileEntry* entry = find_open(fd);
    if (entry == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    entry->size += n;
    if (n >= 2) {
        pass_on(*entry, entry->held, entry->held_n);
        pass_on(*entry, bytes, n - 2);
        entry->held[0] = bytes[n - 2];
        entry->held[1] = bytes[n - 1];
        entry->held_n = 2;
    } else if (entry->held_n < 2) {
        entry->held[entry->held_n++] = bytes[0];
    } else {
        pass_on(*entry, entry->held, 1);
        entry->held[0] = entry->held[1];
        entry->held[1] = bytes[0];
    }
}

void MANIFEST_dropped(int fd, std::size_t n) {
    if (!tracking()) {
        return;
    }
    FileEntry* entry = find_open(fd);
    if (entry == nullptr) {
        return;
    }
    if (n > entry->held_n || n > entry->size) {
        // Bytes already hashed and streamed are gone: no hash is given, and
        // the stream cannot take them back. (A writer takes back at most the
        // line end it wrote last, which is held.)
        entry->hash_ok = false;
        if (entry->stream_id != 0) {
            LOGGER_log("%s:%d:MANIFEST_dropped:WARNING: %zu bytes taken back off '%s' were "
                       "streamed already",
                       FL, n, entry->name.c_str());
        }
        entry->held_n = 0;
        entry->size = n > entry->size ? 0 : entry->size - n;
        return;
    }
    entry->held_n -= n;
    entry->size -= n;
}

void MANIFEST_size_unsure(int fd) {
    if (FileEntry* entry = tracking() ? find_open(fd) : nullptr) {
        entry->size_known = false;
    }
}

void MANIFEST_write_failed(int fd, int error) {
    FileEntry* entry = tracking() ? find_open(fd) : nullptr;
    if (entry == nullptr) {
        return;
    }
    entry->size_known = false;
    if (entry->write_error != 0) {
        return;
    }
    entry->write_error = error != 0 ? error : EIO;
    if (hashing()) {
        // The file itself opened again for reading (the writer's descriptor
        // is open for writing only), whatever its name holds by then.
        const std::string own = "/proc/self/fd/" + std::to_string(fd);
        entry->on_disk.fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    }
}

namespace {

// A file of a writer below the engine: its size is taken from the file at
// the end (such a writer may fail to close it after the bytes reported).
void listener_created(int fd, const char* name, MANIFEST_found how) {
    MANIFEST_created(fd, name, how);
    MANIFEST_size_unsure(fd);
}

// The name the file's container declared for it replaces the part's.
void listener_declared(int fd, const char* name) {
    if (FileEntry* entry = tracking() ? find_open(fd) : nullptr) {
        entry->part.declared = name;
        entry->part.other_names.clear();
    }
}

} // namespace

const WRITTEN_listener MANIFEST_listener = {listener_created, MANIFEST_wrote, MANIFEST_closed,
                                            listener_declared, MANIFEST_write_failed};

void MANIFEST_closed(int fd) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking() || fd < 0) {
        return;
    }
    for (auto it = manifest.files.begin(); it != manifest.files.end(); ++it) {
        if ((*it)->fd == fd) {
            std::unique_ptr<FileEntry> entry = std::move(*it);
            manifest.files.erase(it);
            finish(std::move(entry));
            return;
        }
    }
}

void MANIFEST_suspended(int fd) {
    if (!tracking()) {
        return;
    }
    if (FileEntry* entry = find_open(fd)) {
        entry->fd = -1;
    }
}

void MANIFEST_run_end(int result, long long input_bytes) {
    MANIFEST_record& manifest = manifest_record();
    if (!tracking()) {
        return;
    }
    while (!manifest.files.empty()) {
        std::unique_ptr<FileEntry> entry = std::move(manifest.files.front());
        manifest.files.erase(manifest.files.begin());
        finish(std::move(entry));
    }
    manifest.hasher.stop();
    if (manifest.json_on) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - manifest.start;
        Record holder;
        json& record = holder.value;
        record["type"] = "run";
        record["exit_status"] = result & 0xFF;
        record["result"] = result;
        record["messages"] = manifest.messages;
        record["files"] = manifest.files_written;
        record["files_kept"] = manifest.files_kept;
        if (input_bytes >= 0) {
            record["bytes_read"] = input_bytes;
        } else {
            record["bytes_read"] = nullptr;
        }
        record["bytes_written"] = manifest.bytes_written;
        record["seconds"] = took.count();
        emit(record);
        flush_out();
        // The manifest's file is closed here, where a failure to write its
        // last bytes out can still fail the run.
        if (manifest.json_file) {
            std::FILE* file = manifest.json_file.release();
            manifest.out = nullptr;
            if (std::fclose(file) != 0) {
                json_failed(errno);
            }
        }
    }
    if (manifest.tree_on) {
        print_tree();
    }
}
