// The sink forms of the library: the same files, in the same order, with the
// same bytes, as a run into a directory gives, over every mail of the shared
// corpus (when it is there) and of the project's own fixtures.
#include "quarvel/quarvel.h"

#include "engine/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool empty_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    int entries = 0;
    while (dirent* e = readdir(d)) {
        entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    closedir(d);
    return entries == 0;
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

void expect_sink_matches_directory(const Input& input) {
    SCOPED_TRACE(input.path);
    quarvel::Options options;
    options.mailbox = input.mailbox;
    options.report_lines = false;
    options.quiet = true;
    TempDir out;
    const quarvel::Result to_dir = quarvel::unpack_file(input.path, out.path(), options);

    TempDir staging;
    options.staging_dir = staging.path();
    CollectingSink sink;
    const quarvel::Result to_sink = quarvel::unpack_file(input.path, sink, options);
    EXPECT_TRUE(empty_dir(staging.path())) << "the staging directory stays behind";

    EXPECT_EQ(to_sink.status, to_dir.status);
    ASSERT_EQ(sink.files.size(), to_dir.files.size());
    ASSERT_EQ(to_sink.files.size(), to_dir.files.size());
    for (std::size_t i = 0; i < to_dir.files.size(); ++i) {
        const quarvel::WrittenFile& want = to_dir.files[i];
        const Received& got = sink.files[i];
        EXPECT_EQ(got.file.name, want.name);
        EXPECT_EQ(got.file.content_type, want.content_type);
        EXPECT_EQ(got.file.part, want.part);
        EXPECT_EQ(got.file.message, want.message);
        EXPECT_EQ(got.file.size, want.size);
        EXPECT_EQ(got.bytes, read_file(out.file(want.path))) << want.name;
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
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        for (int k = 3; k >= 0; --k) {
            b64 += table[(v >> (6 * k)) & 63];
        }
        if ((i / 3) % 19 == 18) {
            b64 += '\n';
        }
    }
    const std::string mail = "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n" +
                             b64 + "\n";
    quarvel::Context context;
    for (int round = 0; round < 2; ++round) {
        CollectingSink sink;
        const quarvel::Result r = context.unpack_buffer(mail.data(), mail.size(), sink);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(sink.files.size(), 1u);
        EXPECT_EQ(sink.files[0].file.name, "big.bin");
        EXPECT_EQ(sink.files[0].bytes, data);
    }

    quarvel::Options options;
    options.staging_dir = "/nonexistent/place";
    CollectingSink sink;
    const quarvel::Result r = quarvel::unpack_buffer(mail.data(), mail.size(), sink, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.error.find("/nonexistent/place"), std::string::npos) << r.error;
    EXPECT_TRUE(sink.files.empty());
}

} // namespace
