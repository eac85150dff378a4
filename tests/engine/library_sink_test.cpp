// The sink forms of the library, whole files after the run and streamed
// while the run decodes: the same files, in the same order, with the same
// bytes, as a run into a directory gives, over every mail of the shared
// corpus (when it is there) and of the project's own fixtures. The
// directory run's list is checked against the directory itself.
#include "quarvel/quarvel.h"

#include "engine/base64_text.h"
#include "engine/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Received {
    quarvel::WrittenFile file;
    std::string bytes;
};

class CollectingSink : public quarvel::Sink {
  public:
    void begin_file(const quarvel::WrittenFile& file) override {
        EXPECT_FALSE(open_) << "a file began before the last one ended";
        open_ = true;
        files.push_back(Received{file, {}});
    }
    void write(const void* data, std::size_t n) override {
        EXPECT_TRUE(open_);
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, quarvel::sink_chunk_bytes);
        files.back().bytes.append(static_cast<const char*>(data), n);
    }
    void end_file() override {
        EXPECT_TRUE(open_);
        open_ = false;
    }
    std::vector<Received> files;

  private:
    bool open_ = false;
};

// Collects what a streaming sink is given and checks how it is given: every
// call names a file that is open, chunks are bounded and not empty, a closed
// or discarded file gets nothing more, the size at the close is the bytes
// given.
class StreamCollector : public quarvel::StreamSink {
  public:
    struct File {
        quarvel::WrittenFile file;
        std::string bytes;
        bool closed = false;
        bool discarded = false;
    };

    void open_file(std::uint64_t id, const quarvel::WrittenFile& file) override {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(files.count(id), 0u) << "id " << id << " opened twice";
        EXPECT_EQ(file.size, 0u);
        files[id].file = file;
    }
    void write(std::uint64_t id, const void* data, std::size_t n) override {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(files.count(id), 1u) << "write to id " << id << " never opened";
        File& f = files[id];
        EXPECT_FALSE(f.closed || f.discarded) << f.file.name;
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, quarvel::sink_chunk_bytes);
        f.bytes.append(static_cast<const char*>(data), n);
    }
    void close_file(std::uint64_t id, std::uint64_t size) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(files.count(id), 1u);
            File& f = files[id];
            EXPECT_FALSE(f.closed || f.discarded) << f.file.name;
            EXPECT_EQ(size, f.bytes.size()) << f.file.name;
            f.closed = true;
            f.file.size = size;
            closing_order.push_back(id);
        }
        changed.notify_all();
    }
    void discard_file(std::uint64_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(files.count(id), 1u);
        EXPECT_FALSE(files[id].discarded);
        files[id].discarded = true;
    }

    // The files left: closed and not discarded, in the order they closed.
    std::vector<const File*> kept() const {
        std::vector<const File*> out;
        for (std::uint64_t id : closing_order) {
            const File& f = files.at(id);
            if (!f.discarded) {
                out.push_back(&f);
            }
        }
        return out;
    }
    // Every file opened was closed or discarded.
    bool all_ended() const {
        return std::all_of(files.begin(), files.end(),
                           [](const auto& f) { return f.second.closed || f.second.discarded; });
    }

    std::map<std::uint64_t, File> files;
    std::vector<std::uint64_t> closing_order;
    std::mutex mutex;
    std::condition_variable changed;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty directory (one that cannot be read is not).
bool empty_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    closedir(d);
    return names_in(dir).empty();
}

struct Input {
    std::string path;
    bool mailbox;
};

// The shared corpus's messages and mailboxes (its MANIFEST.tsv), when present.
std::vector<Input> corpus_inputs() {
    std::vector<Input> inputs;
    const std::string root = QUARVEL_SHARED_CORPUS;
    std::ifstream manifest(root + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line); // the column names
    while (std::getline(manifest, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        if (fields.size() >= 9 && (fields[8] == "mbox" || fields[8] == "eml" ||
                                   fields[8] == "message")) {
            inputs.push_back(Input{root + "/" + fields[4], fields[8] == "mbox"});
        }
    }
    return inputs;
}

std::vector<Input> own_inputs() {
    std::vector<Input> inputs;
    const std::string dir = std::string(QUARVEL_TEST_DATA) + "/../cli/data/corpus";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) {
                inputs.push_back(Input{dir + "/" + name, false});
            }
        }
        closedir(d);
    }
    return inputs;
}

// A file a sink received against the one the directory run listed and left.
// at_open: got is the record a stream sink was given when the file was
// created, before a decoder below the parts names the file it writes.
void expect_same_file(const quarvel::WrittenFile& got, const std::string& bytes,
                      const quarvel::WrittenFile& want, const TempDir& out, bool at_open = false) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.content_type, want.content_type);
    EXPECT_EQ(got.part, want.part);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.size, want.size);
    const bool decoders = want.role == quarvel::Role::uudecoded ||
                          want.role == quarvel::Role::tnef_attachment ||
                          want.role == quarvel::Role::tnef_body;
    if (!(at_open && decoders)) {
        EXPECT_EQ(got.declared_name, want.declared_name) << want.name;
        EXPECT_EQ(got.other_names, want.other_names) << want.name;
    }
    EXPECT_EQ(got.found, want.found) << want.name;
    EXPECT_EQ(got.role, want.role) << want.name;
    EXPECT_EQ(got.transfer_encoding, want.transfer_encoding) << want.name;
    EXPECT_EQ(got.disposition, want.disposition) << want.name;
    EXPECT_EQ(got.charset, want.charset) << want.name;
    EXPECT_EQ(got.content_id, want.content_id) << want.name;
    EXPECT_EQ(got.depth, want.depth) << want.name;
    EXPECT_EQ(got.not_walked, want.not_walked) << want.name;
    // Large files: where they part, not both dumped.
    const std::string disk = read_file(out.file(want.path));
    const auto at = std::mismatch(bytes.begin(), bytes.end(), disk.begin(), disk.end());
    EXPECT_TRUE(bytes == disk) << want.name << ": " << bytes.size() << " bytes given, "
                               << disk.size() << " on disk, first difference at byte "
                               << (at.first - bytes.begin());
}

// A sink run's result against the directory run's: the same status, and the
// same files listed, by name and size.
void expect_same_result(const quarvel::Result& got, const quarvel::Result& want) {
    EXPECT_EQ(got.exit_code(), want.exit_code());
    ASSERT_EQ(got.files.size(), want.files.size());
    for (std::size_t i = 0; i < want.files.size(); ++i) {
        EXPECT_EQ(got.files[i].name, want.files[i].name);
        EXPECT_EQ(got.files[i].size, want.files[i].size) << want.files[i].name;
    }
}

void expect_sink_matches_directory(const Input& input, quarvel::Options options = {}) {
    SCOPED_TRACE(input.path);
    options.mailbox = input.mailbox;
    options.report_lines = false;
    options.quiet = true;
    TempDir out;
    const quarvel::Result to_dir = quarvel::unpack_file(input.path, out.path(), options);
    // The list is the directory: every file in it once, with the size it has.
    std::set<std::string> listed;
    for (const quarvel::WrittenFile& file : to_dir.files) {
        EXPECT_TRUE(listed.insert(file.path).second) << file.path << " listed twice";
        struct stat st {};
        ASSERT_EQ(stat(out.file(file.path).c_str(), &st), 0) << file.path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), file.size) << file.path;
    }
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), names_in(out.path()));

    TempDir staging;
    options.staging_dir = staging.path();
    CollectingSink sink;
    const quarvel::Result to_sink = quarvel::unpack_file(input.path, sink, options);
    EXPECT_TRUE(empty_dir(staging.path())) << "the staging directory stays behind";

    expect_same_result(to_sink, to_dir);
    ASSERT_EQ(sink.files.size(), to_dir.files.size());
    for (std::size_t i = 0; i < to_dir.files.size(); ++i) {
        const quarvel::WrittenFile& want = to_dir.files[i];
        expect_same_file(sink.files[i].file, sink.files[i].bytes, want, out);
    }

    TempDir stream_staging;
    options.staging_dir = stream_staging.path();
    StreamCollector stream;
    const quarvel::Result streamed = quarvel::unpack_file(input.path, stream, options);
    EXPECT_TRUE(empty_dir(stream_staging.path())) << "the staging directory stays behind";
    expect_same_result(streamed, to_dir);
    EXPECT_TRUE(stream.all_ended());
    const std::vector<const StreamCollector::File*> kept = stream.kept();
    ASSERT_EQ(kept.size(), to_dir.files.size());
    for (std::size_t i = 0; i < to_dir.files.size(); ++i) {
        expect_same_file(kept[i]->file, kept[i]->bytes, to_dir.files[i], out, true);
    }
}

TEST(LibrarySink, GivesWhatTheDirectoryGetsOverTheCorpusAndTheFixtures) {
    std::vector<Input> inputs = own_inputs();
    ASSERT_FALSE(inputs.empty());
    const std::vector<Input> corpus = corpus_inputs();
    inputs.insert(inputs.end(), corpus.begin(), corpus.end());
    for (const Input& input : inputs) {
        expect_sink_matches_directory(input);
    }
    if (corpus.empty()) {
        std::printf("the shared corpus is not there: only the project's fixtures were compared\n");
    }
}

// A large part arrives in bounded chunks, whole, through a reused context;
// a staging directory that cannot be made is an error with its reason.
TEST(LibrarySink, LargePartInChunksAndAStagingDirectoryThatCannotBeMade) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 131) >> 3);
    }
    const std::string mail = "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n" +
                             base64_text(data);
    TempDir parent;
    {
        quarvel::Options reused;
        reused.staging_dir = parent.path();
        quarvel::Context context(reused);
        for (int round = 0; round < 2; ++round) {
            CollectingSink sink;
            const quarvel::Result r = context.unpack_buffer(mail.data(), mail.size(), sink);
            EXPECT_EQ(r.exit_code(), 0);
            ASSERT_EQ(sink.files.size(), 1u);
            EXPECT_EQ(sink.files[0].file.name, "big.bin");
            EXPECT_EQ(sink.files[0].bytes, data);
            StreamCollector stream;
            const quarvel::Result s = context.unpack_buffer(mail.data(), mail.size(), stream);
            EXPECT_EQ(s.exit_code(), 0);
            ASSERT_EQ(stream.kept().size(), 1u);
            EXPECT_EQ(stream.kept()[0]->bytes, data);
            // The context keeps one staging directory, emptied after each run.
            const std::vector<std::string> staged = names_in(parent.path());
            ASSERT_EQ(staged.size(), 1u);
            EXPECT_TRUE(empty_dir(parent.file(*staged.begin())));
        }
    }
    EXPECT_TRUE(empty_dir(parent.path())) << "the context left its staging directory";

    quarvel::Options options;
    options.staging_dir = "/nonexistent/place";
    CollectingSink sink;
    const quarvel::Result r = quarvel::unpack_buffer(mail.data(), mail.size(), sink, options);
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(r.error.find("/nonexistent/place"), std::string::npos) << r.error;
    EXPECT_TRUE(sink.files.empty());
}

} // namespace

namespace {

const char SAME_NAMES[] = "Subject: twice\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\n"
                          "\n"
                          "--b\n"
                          "Content-Type: text/plain; name=\"same.txt\"\n"
                          "\n"
                          "the first file of that name\n"
                          "--b\n"
                          "Content-Type: text/plain\n"
                          "\n"
                          "a part without a name\n"
                          "--b\n"
                          "Content-Type: text/plain; name=\"same.txt\"\n"
                          "\n"
                          "the second one\n"
                          "--b--\n";

const char TWO_MESSAGES[] = "From a@example.com Mon Jan  1 00:00:00 2024\n"
                            "Subject: one\n"
                            "Content-Type: text/plain; name=\"one.txt\"\n"
                            "\n"
                            "first\n"
                            "\n"
                            "From b@example.com Mon Jan  1 00:00:00 2024\n"
                            "Subject: two\n"
                            "Content-Type: multipart/mixed; boundary=\"c\"\n"
                            "\n"
                            "--c\n"
                            "Content-Type: application/octet-stream; name=\"two.bin\"\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "AAECAwQF\n"
                            "--c--\n";

} // namespace

// Names taken again (no unique names), nameless parts removed at the end,
// the header dump, which stays open across a mailbox's messages while other
// files are written, and the manifest on as well: the stream still ends with
// what the directory holds.
TEST(LibrarySink, StreamGivesWhatTheDirectoryGetsWhenNamesAreReplacedOrRemoved) {
    TempDir in;
    in.write("same.eml", SAME_NAMES);
    in.write("two.mbox", TWO_MESSAGES);
    std::vector<Input> inputs = own_inputs();
    inputs.push_back(Input{in.file("same.eml"), false});
    inputs.push_back(Input{in.file("two.mbox"), true});

    struct Variant {
        const char* what;
        quarvel::Options options;
    };
    std::vector<Variant> variants(4);
    variants[0].what = "names replaced";
    variants[0].options.unique_names = false;
    variants[1].what = "nameless removed";
    variants[1].options.no_nameless = true;
    variants[2].what = "header dump";
    variants[2].options.dump_headers = true;
    // The manifest hashes the same bytes the stream is given.
    variants[3].what = "with the manifest";
    variants[3].options.json_path = in.file("manifest.jsonl");
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.what);
        for (const Input& input : inputs) {
            expect_sink_matches_directory(input, variant.options);
        }
    }

    // The replaced file was given and withdrawn.
    quarvel::Options replacing;
    replacing.unique_names = false;
    replacing.quiet = true;
    StreamCollector stream;
    const quarvel::Result r = quarvel::unpack_file(in.file("same.eml"), stream, replacing);
    int same = 0;
    int discarded = 0;
    for (const auto& [id, file] : stream.files) {
        same += file.file.name == "same.txt";
        discarded += file.discarded;
    }
    EXPECT_EQ(same, 2);
    EXPECT_EQ(discarded, 1);
    const std::vector<const StreamCollector::File*> kept = stream.kept();
    const auto left = std::find_if(kept.begin(), kept.end(), [](const StreamCollector::File* f) {
        return f->file.name == "same.txt";
    });
    ASSERT_NE(left, kept.end());
    EXPECT_EQ((*left)->bytes, "the second one");
    EXPECT_EQ(r.exit_code(), 0);
}

// The bytes arrive while the run goes on: the mail comes through a pipe, and
// its writer sends the rest of the mail only once the first attachment has
// reached the sink (or gives up after a while, which fails the test).
TEST(LibrarySink, StreamGivesAFileBeforeTheInputHasEnded) {
    std::string first(200000, 'x');
    for (std::size_t i = 0; i < first.size(); i += 77) {
        first[i] = '\n';
    }
    const std::string head = "Subject: streamed\n"
                             "Content-Type: multipart/mixed; boundary=\"b\"\n"
                             "\n"
                             "--b\n"
                             "Content-Type: text/plain; name=\"first.txt\"\n"
                             "\n" +
                             first +
                             "\n--b\n"
                             "Content-Type: text/plain; name=\"second.txt\"\n"
                             "\n" +
                             std::string(200000, 'y') + "\n";
    const std::string tail = "the end of the second file\n--b--\n";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    StreamCollector stream;
    bool first_before_tail = false;
    std::thread writer([&] {
        std::FILE* out = fdopen(fds[1], "w");
        std::fwrite(head.data(), 1, head.size(), out);
        std::fflush(out);
        {
            std::unique_lock<std::mutex> lock(stream.mutex);
            first_before_tail = stream.changed.wait_for(lock, std::chrono::seconds(20), [&] {
                for (const auto& [id, file] : stream.files) {
                    if (file.file.name == "first.txt" && file.closed) {
                        return true;
                    }
                }
                return false;
            });
        }
        std::fwrite(tail.data(), 1, tail.size(), out);
        std::fclose(out);
    });
    std::FILE* in = fdopen(fds[0], "r");
    quarvel::Options options;
    options.quiet = true;
    const quarvel::Result r = quarvel::unpack_stream(in, stream, options);
    writer.join();
    std::fclose(in);
    EXPECT_TRUE(first_before_tail) << "the first file reached the sink only after the input ended";
    EXPECT_EQ(r.exit_code(), 0);
    const std::vector<const StreamCollector::File*> kept = stream.kept();
    ASSERT_EQ(kept.size(), r.files.size());
    bool seen = false;
    for (const StreamCollector::File* f : kept) {
        if (f->file.name == "first.txt") {
            seen = true;
            EXPECT_EQ(f->bytes, first);
        }
    }
    EXPECT_TRUE(seen);
}

namespace {

std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 23);
    }
    return out;
}

std::string base64_part(const std::string& headers, const std::string& data) {
    return headers + "Content-Transfer-Encoding: base64\n\n" + base64_text(data);
}

std::string multipart_of(const std::vector<std::string>& parts) {
    std::string mail = "Subject: large\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
    for (const std::string& part : parts) {
        mail += "--b\n" + part;
    }
    return mail + "--b--\n";
}

// Records, when each file is closed, how much of it its staging copy holds,
// and the most the whole staging directory held at a close.
class StagingWatcher : public StreamCollector {
  public:
    explicit StagingWatcher(std::string parent) : parent_(std::move(parent)) {}
    void close_file(std::uint64_t id, std::uint64_t size) override {
        const std::vector<std::string> staging = names_in(parent_);
        if (staging.size() == 1) {
            const std::string dir = parent_ + "/" + staging[0];
            std::uint64_t total = 0;
            for (const std::string& name : names_in(dir)) {
                struct stat st {};
                if (stat((dir + "/" + name).c_str(), &st) == 0) {
                    total += static_cast<std::uint64_t>(st.st_blocks) * 512;
                    if (name == files[id].file.path) {
                        stored[name] = {static_cast<std::uint64_t>(st.st_size),
                                        static_cast<std::uint64_t>(st.st_blocks) * 512};
                    }
                }
            }
            most_staged = std::max(most_staged, total);
        }
        StreamCollector::close_file(id, size);
    }
    struct Stored {
        std::uint64_t size;
        std::uint64_t allocated;
    };
    std::map<std::string, Stored> stored;
    std::uint64_t most_staged = 0;

  private:
    std::string parent_;
};

} // namespace

// A large base64 attachment that only the mail test reads back keeps only
// its start in the staging directory while a stream takes its bytes; one
// whose start is mail (so that the run unpacks it), or that a TNEF reader,
// an MHT archive or a forwarded message's walk reads whole, is staged whole.
// Every case gives the stream what the directory gets.
TEST(LibrarySink, StreamStagesOnlyTheStartOfALargeAttachmentNothingReadsWhole) {
    const std::string inner = "From: a@example.com\nSubject: inner\n"
                              "Content-Type: multipart/mixed; boundary=\"in\"\n\n"
                              "--in\nContent-Type: text/plain\n\nhello\n--in\n" +
                              base64_part("Content-Type: application/octet-stream; "
                                          "name=\"deep.bin\"\n",
                                          noise(600000, 7)) +
                              "--in--\n";
    // A forwarded message whose start the mail test does not take for mail:
    // its walk reads it whole all the same.
    std::string not_like_mail = "X-Note: forwarded\n\n";
    for (int i = 0; i < 8000; ++i) {
        not_like_mail += "line " + std::to_string(i) + " of the forwarded text\n";
    }
    // Mail keywords on the first and the hundredth of the longest lines the
    // mail test reads (CR LF ends, read as LF): the file is mail only when
    // its start holds all hundred lines.
    std::string long_lines = "Received: x\r\n";
    for (int i = 0; i < 98; ++i) {
        long_lines += std::string(1021, 'a') + "\r\n";
    }
    long_lines += "Received: y\r\n" + noise(500000, 3);
    struct Case {
        const char* what;
        std::string mail;
        bool qmail_bounce;
        std::map<std::string, bool> spared; // file name: only its start staged
    };
    const std::vector<Case> cases = {
        {"an attachment",
         multipart_of({"Content-Type: text/plain\n\nbody\n",
                       base64_part("Content-Type: application/octet-stream; name=\"big.bin\"\n",
                                   noise(1 << 20, 1))}),
         true,
         {{"big.bin", true}}},
        {"a single-part mail's body",
         base64_part("Subject: one\nContent-Type: application/octet-stream; name=\"body.bin\"\n",
                     noise(700000, 2)),
         false,
         {{"body.bin", true}}},
        {"an attachment that is mail, holding another",
         multipart_of(
             {base64_part("Content-Type: application/octet-stream; name=\"fwd.bin\"\n", inner)}),
         true,
         {{"fwd.bin", false}, {"deep.bin", true}}},
        {"mail keywords as far into the file as the mail test reads",
         multipart_of({base64_part("Content-Type: application/octet-stream; name=\"lines.bin\"\n",
                                   long_lines)}),
         false,
         {{"lines.bin", false}}},
        {"a forwarded message in base64, after an attachment",
         multipart_of(
             {"Content-Type: text/plain; name=\"a.txt\"\n\nfirst\n",
              base64_part("Content-Type: message/rfc822; name=\"fwd.eml\"\n", not_like_mail)}),
         true,
         {{"fwd.eml", false}}},
        {"a TNEF container",
         multipart_of({base64_part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\n",
                                   noise(400000, 4))}),
         true,
         {{"winmail.dat", false}}},
        {"an MHT archive",
         multipart_of({base64_part("Content-Type: application/octet-stream; name=\"page.mht\"\n",
                                   noise(400000, 5))}),
         true,
         {{"page.mht", false}}},
    };
    TempDir in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in.write("case.eml", c.mail);
        quarvel::Options options;
        options.qmail_bounce = c.qmail_bounce;
        expect_sink_matches_directory(Input{in.file("case.eml"), false}, options);

        TempDir parent;
        options.staging_dir = parent.path();
        options.quiet = true;
        StagingWatcher watcher(parent.path());
        const quarvel::Result r = quarvel::unpack_file(in.file("case.eml"), watcher, options);
        EXPECT_EQ(r.exit_code(), 0);
        for (const auto& [name, spared] : c.spared) {
            ASSERT_EQ(watcher.stored.count(name), 1u) << name;
            const StagingWatcher::Stored& s = watcher.stored[name];
            // The staged file always has the file's size.
            const auto it = std::find_if(r.files.begin(), r.files.end(),
                                         [&](const quarvel::WrittenFile& f) { return f.name == name; });
            ASSERT_NE(it, r.files.end()) << name;
            EXPECT_EQ(s.size, it->size) << name;
            if (spared) {
                EXPECT_LT(s.allocated, 300u * 1024u) << name << " is staged whole";
            } else {
                EXPECT_GE(s.allocated, s.size) << name << " is not staged whole";
            }
        }
    }
}

// A mailbox through a streaming sink: once a message is done, its files'
// staged copies are emptied (the names stay taken, so that later messages'
// files of the same names are named as in a directory), and the staging
// directory holds about one message's files at a time, not the mailbox's.
TEST(LibrarySink, StreamEmptiesAMailboxMessagesStagedFilesWhenTheMessageEnds) {
    constexpr int messages = 6;
    std::string text;
    for (int i = 0; text.size() < 150000; ++i) {
        text += "line " + std::to_string(i) + " of the notes, kept as text\n";
    }
    std::string mailbox;
    for (int m = 0; m < messages; ++m) {
        mailbox += "From sender@example.com Mon Jan  1 00:00:00 2024\n"
                   "Subject: message " +
                   std::to_string(m) +
                   "\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                   "--b\nContent-Type: text/plain\n\nbody " +
                   std::to_string(m) +
                   "\n--b\nContent-Type: text/plain; name=\"notes.txt\"\n\n" + text +
                   "--b--\n\n";
    }
    // A file whose name a uudecoded file (whose size is read from the staged
    // file at the end) takes in the same message, when names are replaced.
    mailbox += "From sender@example.com Mon Jan  1 00:00:00 2024\n"
               "Subject: replaced\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
               "--b\nContent-Type: text/plain; name=\"x.txt\"\n\nfirst x\n"
               "--b\nContent-Type: text/plain; name=\"carrier.txt\"\n\n"
               "begin 644 x.txt\n#86)C\n`\nend\n--b--\n\n";
    TempDir in;
    in.write("box.mbox", mailbox);
    quarvel::Options replacing;
    replacing.unique_names = false;
    for (const quarvel::Options& options : {quarvel::Options{}, replacing}) {
        SCOPED_TRACE(options.unique_names ? "unique names" : "names replaced");
        expect_sink_matches_directory(Input{in.file("box.mbox"), true}, options);

        TempDir parent;
        quarvel::Options streamed = options;
        streamed.mailbox = true;
        streamed.quiet = true;
        streamed.staging_dir = parent.path();
        StagingWatcher watcher(parent.path());
        const quarvel::Result r = quarvel::unpack_file(in.file("box.mbox"), watcher, streamed);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_GE(r.files.size(), options.unique_names ? std::size_t{messages * 2} : 2u);
        EXPECT_GT(watcher.most_staged, text.size()) << "no file was staged";
        EXPECT_LT(watcher.most_staged, 2 * text.size() + 64 * 1024)
            << "the staged files of earlier messages were kept";
    }
}

namespace {

// With message directories every form of the run gives each file its path
// in its message's directory, the same name in each message written under
// that name, and the staging directory goes with the directories in it.
TEST(LibrarySink, MessageDirectoriesReachEveryFormAndLeaveNoStaging) {
    std::string mailbox;
    for (int m = 1; m <= 3; ++m) {
        mailbox += "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: m" +
                   std::to_string(m) + "\nContent-Type: text/plain; name=\"notes.txt\"\n\nnotes " +
                   std::to_string(m) + "\n\n";
    }
    TempDir in;
    in.write("box.mbox", mailbox);
    quarvel::Options options;
    options.mailbox = true;
    options.message_dirs = true;
    options.quiet = true;
    options.report_lines = false;

    TempDir out;
    const quarvel::Result to_dir = quarvel::unpack_file(in.file("box.mbox"), out.path(), options);
    EXPECT_EQ(to_dir.exit_code(), 0);
    ASSERT_EQ(to_dir.files.size(), 3u);
    for (int m = 1; m <= 3; ++m) {
        const quarvel::WrittenFile& file = to_dir.files[static_cast<std::size_t>(m - 1)];
        EXPECT_EQ(file.name, "notes.txt");
        EXPECT_EQ(file.path, "00000" + std::to_string(m) + "/notes.txt");
        EXPECT_EQ(file.message, m);
        EXPECT_EQ(read_file(out.file(file.path)).rfind("notes " + std::to_string(m) + "\n", 0), 0u);
    }

    TempDir staging;
    options.staging_dir = staging.path();
    CollectingSink sink;
    const quarvel::Result to_sink = quarvel::unpack_file(in.file("box.mbox"), sink, options);
    EXPECT_TRUE(empty_dir(staging.path())) << "the staging directory stays behind";
    expect_same_result(to_sink, to_dir);
    ASSERT_EQ(sink.files.size(), to_dir.files.size());
    for (std::size_t i = 0; i < to_dir.files.size(); ++i) {
        expect_same_file(sink.files[i].file, sink.files[i].bytes, to_dir.files[i], out);
    }

    TempDir stream_staging;
    options.staging_dir = stream_staging.path();
    StreamCollector stream;
    const quarvel::Result streamed = quarvel::unpack_file(in.file("box.mbox"), stream, options);
    EXPECT_TRUE(empty_dir(stream_staging.path())) << "the staging directory stays behind";
    expect_same_result(streamed, to_dir);
    const std::vector<const StreamCollector::File*> kept = stream.kept();
    ASSERT_EQ(kept.size(), to_dir.files.size());
    for (std::size_t i = 0; i < to_dir.files.size(); ++i) {
        expect_same_file(kept[i]->file, kept[i]->bytes, to_dir.files[i], out);
    }
}

} // namespace
