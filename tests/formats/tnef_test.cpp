#include "formats/tnef.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/file_size_limit.h"
#include "formats/tnef_writer.h"
#include "log/logger.h"
#include "support/written_files.h"

namespace fs = std::filesystem;
using tnef_writer::Bytes;
using tnef_writer::Container;
using tnef_writer::PropList;

namespace {

using FileMap = std::map<std::string, std::string>;

std::string make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quarvel-tnef-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Every byte value, so that any translation or cut shows.
Bytes all_byte_values() {
    Bytes b;
    for (int i = 0; i < 256; ++i) {
        b.push_back(static_cast<unsigned char>(i));
    }
    return b;
}

// One complete attachment: rendering attribute, title, data.
Container& add_attachment(Container& c, const std::string& title, const Bytes& data) {
    return c.rend_data().attach_title(title).attach_data(data);
}

struct Report {
    std::string name;
    bool has_type;
    std::string type;
    bool operator==(const Report&) const = default;
};
std::vector<Report> g_reports;

// What a listener of the written files hears of failures: the name of each
// file whose write failed, with the error, while it is still open.
std::map<int, std::string> g_open_names;
std::map<std::string, int> g_failed;
void heard_created(int fd, const char* name, WRITTEN_found) {
    g_open_names[fd] = name;
}
void heard_wrote(int, const void*, std::size_t) {}
void heard_closed(int fd) {
    g_open_names.erase(fd);
}
void heard_failed(int fd, int error) {
    g_failed[g_open_names.count(fd) != 0 ? g_open_names[fd] : "(not open)"] = error;
}
const WRITTEN_listener failure_listener = {heard_created, heard_wrote, heard_closed, nullptr,
                                           heard_failed};

int record_report(const char* name, const char* type) {
    g_reports.push_back({name, type != nullptr, type != nullptr ? type : ""});
    return 0;
}

// A file-creation step like the engine's: numbers the name until it is free.
int number_until_free(const char* dir, char* name, int size, int) {
    const std::string original = name;
    for (int n = 1; fs::exists(fs::path(dir) / name); ++n) {
        std::snprintf(name, static_cast<std::size_t>(size), "%d_%s", n, original.c_str());
    }
    return open((fs::path(dir) / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}

// Maps "XAM_<n>.rtf" to "XAM_#.rtf": the number depends on how many RTF
// bodies earlier tests of this process wrote.
std::string xam_neutral(const std::string& name) {
    if (name.rfind("XAM_", 0) == 0 && name.size() > 8 && name.substr(name.size() - 4) == ".rtf") {
        return "XAM_#.rtf";
    }
    return name;
}

class TnefTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir();
        ASSERT_FALSE(root_.empty());
        out_ = root_ / "out";
        fs::create_directory(out_);
        open_log();
        TNEF_init();
        ASSERT_EQ(TNEF_set_path(out_.c_str()), 0);
        g_reports.clear();
    }

    void TearDown() override {
        LOGGER_set_output_stream(nullptr);
        LOGGER_set_output_mode(LOGGER_STDERR);
        if (log_ != nullptr) {
            std::fclose(log_);
        }
        TNEF_init();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void open_log() {
        if (log_ != nullptr) {
            std::fclose(log_);
        }
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        LOGGER_set_output_mode(LOGGER_FILE);
        LOGGER_set_output_stream(log_);
    }

    std::string log_text() {
        std::fflush(log_);
        std::rewind(log_);
        std::string all;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) {
            all.append(buf, n);
        }
        std::fseek(log_, 0, SEEK_END);
        return all;
    }

    // An empty output directory and log for the next case of a table.
    void reset() {
        std::error_code ec;
        fs::remove_all(out_, ec);
        fs::create_directory(out_);
        open_log();
        g_reports.clear();
    }

    fs::path container_path() const { return out_ / "winmail.dat"; }

    // Writes the container where the engine leaves it and decodes it.
    int decode(const Bytes& container) {
        write_file(container_path(), container);
        return TNEF_main(container_path().c_str());
    }

    // Every regular file below the temporary root except the container, by
    // its path relative to the output directory (so an escape shows as
    // "../name").
    FileMap files(bool neutral_xam = false) const {
        FileMap found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (!entry.is_regular_file() || entry.path() == container_path()) {
                continue;
            }
            std::string name = fs::relative(entry.path(), out_).string();
            found[neutral_xam ? xam_neutral(name) : name] = read_file(entry.path());
        }
        return found;
    }

    std::vector<std::string> xam_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out_)) {
            std::string name = entry.path().filename().string();
            if (xam_neutral(name) != name) {
                names.push_back(name);
            }
        }
        return names;
    }

    fs::path root_;
    fs::path out_;
    std::FILE* log_ = nullptr;
};

int xam_number(const std::string& name) {
    return std::atoi(name.c_str() + 4);
}

TEST_F(TnefTest, WritesAttachmentsInEitherOrderByteForByte) {
    const Bytes first = all_byte_values();
    const Bytes second = tnef_writer::bytes(std::string("line\r\nnext\n\x1a\0tail\r", 17));
    Container c;
    c.version(0x00010000);
    c.rend_data().attach_title("first.bin").attach_data(first);   // title before data
    c.rend_data().attach_data(second).attach_title("second.txt"); // data before title

    TNEF_set_verbosity(1);
    TNEF_set_verbosity_contenttype(1);
    TNEF_set_filename_report_fn(record_report);
    const Bytes container = c.bytes();
    EXPECT_EQ(decode(container), 0);

    EXPECT_EQ(files(), (FileMap{{"first.bin", text(first)}, {"second.txt", text(second)}}));
    EXPECT_EQ(g_reports,
              (std::vector<Report>{{"first.bin", true, "tnef"}, {"second.txt", true, "tnef"}}));
    EXPECT_EQ(read_file(container_path()), text(container)); // the container stays as it was
}

TEST_F(TnefTest, ReportFollowsVerbosityDebugAndContentTypeSettings) {
    struct Case {
        const char* label;
        int verbosity;
        int debug; // through TNEF_set_debug, which also sets verbosity
        int contenttype;
        bool with_fn;
        std::vector<Report> reports;
        bool decoding_line; // "Decoding: report.pdf" logged without a prefix
    };
    const std::vector<Case> cases = {
        {"quiet", 0, 0, 1, true, {}, false},
        {"verbose", 1, 0, 0, true, {{"report.pdf", false, ""}}, false},
        {"verbose with type", 1, 0, 1, true, {{"report.pdf", true, "tnef"}}, false},
        {"verbose without callback", 1, 0, 0, false, {}, true},
        {"debug alone", 0, 1, 0, true, {{"report.pdf", false, ""}}, false},
    };
    Container c;
    add_attachment(c, "report.pdf", tnef_writer::bytes("%PDF-1.4 body"));

    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        TNEF_init();
        TNEF_set_path(out_.c_str());
        TNEF_set_verbosity(k.verbosity);
        if (k.debug > 0) {
            EXPECT_EQ(TNEF_set_debug(k.debug), k.debug);
        }
        TNEF_set_verbosity_contenttype(k.contenttype);
        TNEF_set_filename_report_fn(k.with_fn ? record_report : nullptr);

        EXPECT_EQ(decode(c.bytes()), 0);
        EXPECT_EQ(files(), (FileMap{{"report.pdf", "%PDF-1.4 body"}}));
        EXPECT_EQ(g_reports, k.reports);
        std::string log = "\n" + log_text();
        EXPECT_EQ(log.find("\nDecoding: report.pdf\n") != std::string::npos, k.decoding_line)
            << log;
    }
}

TEST_F(TnefTest, AttachmentNeedsATitleAndDataOfItsOwn) {
    Container c;
    c.rend_data().attach_data(tnef_writer::bytes("untitled data")); // never gets a title
    c.rend_data().attach_title("b.txt");                            // title without data
    add_attachment(c, "a.txt", tnef_writer::bytes("A"));
    c.rend_data().attach_title("c.txt"); // the data of a.txt must not be reused
    c.rend_data().attach_title("empty1.txt").attach_data({}); // empty data after the title
    c.rend_data().attach_data({}).attach_title("empty2.txt"); // and before it
    EXPECT_EQ(decode(c.bytes()), 0);
    EXPECT_EQ(files(), (FileMap{{"a.txt", "A"}}));
}

TEST_F(TnefTest, TitlesBecomeAPlainNameInsideTheOutputDirectory) {
    struct Case {
        const char* label;
        Bytes title; // the attribute's data as stored
        std::string file;
    };
    const std::string long_title(300, 'n');
    const std::vector<Case> cases = {
        {"parent dir", tnef_writer::title_bytes("../x"), "x"},
        {"backslash parents", tnef_writer::title_bytes("..\\..\\evil.exe"), "evil.exe"},
        {"drive path", tnef_writer::title_bytes("C:\\temp\\a.doc"), "a.doc"},
        {"absolute", tnef_writer::title_bytes("/etc/passwd"), "passwd"},
        {"no terminating NUL", tnef_writer::bytes("plain.txt"), "plain.txt"},
        {"NUL inside", tnef_writer::bytes(std::string("abc\0def", 7)), "abc"},
        {"over 255 bytes", tnef_writer::title_bytes(long_title), std::string(255, 'n')},
        {"over 255 bytes with an extension", tnef_writer::title_bytes(long_title + ".exe"),
         std::string(251, 'n') + ".exe"},
        {"over 255 bytes without NUL", tnef_writer::bytes(long_title + ".exe"),
         std::string(251, 'n') + ".exe"},
        {"long path", tnef_writer::title_bytes("d/" + long_title + ".exe"),
         std::string(249, 'n') + ".exe"},
        {"control bytes", tnef_writer::title_bytes("a\x1b[1m\nb\x7f.txt"), "a_[1m_b_.txt"},
        {"empty", tnef_writer::title_bytes(""), ""},
        {"empty without NUL", Bytes{}, ""},
        {"filters to empty", tnef_writer::title_bytes("dir/"), ""},
        {"dot", tnef_writer::title_bytes("."), ""},
        {"dot dot", tnef_writer::title_bytes(".."), ""},
        {"filters to dot dot", tnef_writer::title_bytes("x/.."), ""},
        {"backslash dot dot", tnef_writer::title_bytes("a\\.."), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        Container c;
        c.rend_data()
            .record(tnef_writer::kAttachTitle, k.title)
            .attach_data(tnef_writer::bytes("payload"));
        EXPECT_EQ(decode(c.bytes()), 0);
        if (k.file.empty()) {
            EXPECT_EQ(files(), FileMap{});
            // An empty title is passed over silently, as an untitled
            // attachment is; a title that names no plain file is reported.
            bool empty_title = std::string(k.label).rfind("empty", 0) == 0 ||
                               std::string(k.label) == "filters to empty";
            EXPECT_EQ(log_text().find("TNEF_read_attribute:WARNING: Attachment title") !=
                          std::string::npos,
                      !empty_title);
        } else {
            EXPECT_EQ(files(), (FileMap{{k.file, "payload"}}));
        }
    }
}

TEST_F(TnefTest, UniqueNameStepKeepsEarlierFilesOfTheSameName) {
    write_file(out_ / "a.txt", tnef_writer::bytes("written earlier in the run"));
    TNEF_set_create_fn(number_until_free);
    TNEF_set_verbosity(1);
    TNEF_set_filename_report_fn(record_report);
    Container c;
    add_attachment(c, "a.txt", tnef_writer::bytes("one"));
    add_attachment(c, "a.txt", tnef_writer::bytes("two"));
    EXPECT_EQ(decode(c.bytes()), 0);

    EXPECT_EQ(
        files(),
        (FileMap{{"a.txt", "written earlier in the run"}, {"1_a.txt", "one"}, {"2_a.txt", "two"}}));
    // The report names the files actually written.
    EXPECT_EQ(g_reports, (std::vector<Report>{{"1_a.txt", false, ""}, {"2_a.txt", false, ""}}));
}

Bytes rtf_property_list(const Bytes& rtf) {
    PropList list;
    list.fixed(0x00170002, {0x01, 0x00});                    // short
    list.fixed(0x0E070003, {0x11, 0x00, 0x00, 0x00});        // long
    list.fixed(0x00390040, Bytes(8, 0x22));                  // time
    list.fixed(0x0E080014, Bytes(16, 0x33));                 // 16 bytes by the type table
    list.fixed(0x7FFF0999, {});                              // unknown type: tag only
    list.counted(0x0037001E, tnef_writer::bytes("Subject")); // string, padded to 8
    list.counted(tnef_writer::kRtfCompressedTag, rtf);
    list.counted(0x0FF90102, tnef_writer::bytes("not the body"));
    return list.bytes();
}

TEST_F(TnefTest, CompressedRtfBodiesAreNumberedOverTheWholeRun) {
    const Bytes rtf1 = tnef_writer::bytes("\x0b\x00\x00\x00rtf-one-13"); // 13 bytes: padded
    const Bytes rtf2 = tnef_writer::bytes("second body");
    TNEF_set_verbosity(1);
    TNEF_set_filename_report_fn(record_report);

    Container first;
    first.msg_props(rtf_property_list(rtf1));
    EXPECT_EQ(decode(first.bytes()), 0);
    std::vector<std::string> names = xam_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(files(true), (FileMap{{"XAM_#.rtf", text(rtf1)}})); // other properties skipped
    const int n = xam_number(names[0]);
    EXPECT_EQ(names[0], "XAM_" + std::to_string(n) + ".rtf");
    EXPECT_EQ(g_reports, (std::vector<Report>{{names[0], false, ""}})); // reported as attachments

    // A second container, after the module has been set up again and with
    // another directory: the numbering runs on.
    const fs::path out2 = root_ / "out2";
    fs::create_directory(out2);
    TNEF_init();
    TNEF_set_path(out2.c_str());
    Container second;
    second.msg_props(rtf_property_list(rtf2));
    write_file(root_ / "second.dat", second.bytes());
    EXPECT_EQ(TNEF_main((root_ / "second.dat").c_str()), 0);
    const fs::path next = out2 / ("XAM_" + std::to_string(n + 1) + ".rtf");
    EXPECT_EQ(read_file(next), text(rtf2));
    EXPECT_EQ(std::distance(fs::directory_iterator(out2), fs::directory_iterator()), 1);
    EXPECT_EQ(g_reports.size(), 1u); // verbosity is off again after TNEF_init
}

// An RTF body whose "XAM_<n>.rtf" is taken goes through the unique-name step
// as attachments do: the older file stays, the body is written and reported
// under the name it was given.
TEST_F(TnefTest, RtfBodyTakesAUniqueName) {
    Container probe;
    probe.msg_props(rtf_property_list(tnef_writer::bytes("probe")));
    EXPECT_EQ(decode(probe.bytes()), 0);
    std::vector<std::string> names = xam_files();
    ASSERT_EQ(names.size(), 1u);
    const std::string next = "XAM_" + std::to_string(xam_number(names[0]) + 1) + ".rtf";

    reset();
    write_file(out_ / next, tnef_writer::bytes("written earlier in the run"));
    TNEF_set_create_fn(number_until_free);
    TNEF_set_verbosity(1);
    TNEF_set_verbosity_contenttype(1);
    TNEF_set_filename_report_fn(record_report);
    Container c;
    c.msg_props(rtf_property_list(tnef_writer::bytes("the body")));
    EXPECT_EQ(decode(c.bytes()), 0);
    EXPECT_EQ(files(), (FileMap{{next, "written earlier in the run"}, {"1_" + next, "the body"}}));
    EXPECT_EQ(g_reports, (std::vector<Report>{{"1_" + next, true, "tnef"}}));
}

// Run in a fresh process: the first RTF body of a run is XAM_0.rtf and the
// next, from another container, XAM_1.rtf.
void decode_two_rtf_containers_and_exit() {
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        std::exit(2);
    }
    TNEF_init();
    TNEF_set_path(dir.c_str());
    Container a;
    a.msg_props(rtf_property_list(tnef_writer::bytes("body zero")));
    Container b;
    b.msg_props(rtf_property_list(tnef_writer::bytes("body one")));
    TNEF_decode_tnef(a.bytes().data(), a.bytes().size());
    TNEF_decode_tnef(b.bytes().data(), b.bytes().size());
    bool ok = read_file(fs::path(dir) / "XAM_0.rtf") == "body zero" &&
              read_file(fs::path(dir) / "XAM_1.rtf") == "body one";
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "XAM_0.rtf / XAM_1.rtf missing or wrong\n");
    }
    std::exit(ok ? 0 : 1);
}

TEST(TnefRunDeathTest, FirstRtfBodyOfARunIsNumberedZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a re-executed, fresh process
    EXPECT_EXIT(decode_two_rtf_containers_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TnefTest, DecodingSwitchedOffReadsAndWritesNothing) {
    TNEF_set_decode(0);
    TNEF_set_verbosity(1);
    Container c;
    add_attachment(c, "a.txt", tnef_writer::bytes("A"));
    c.msg_props(rtf_property_list(tnef_writer::bytes("rtf")));
    EXPECT_EQ(decode(c.bytes()), 0);
    EXPECT_EQ(files(), FileMap{});
    EXPECT_EQ(TNEF_main((root_ / "does-not-exist").c_str()), 0); // not even examined
    EXPECT_EQ(log_text(), "");
}

TEST_F(TnefTest, MalformedContainersAreWalkedWithinTheirBytes) {
    struct Case {
        const char* label;
        Bytes container;
        FileMap files; // XAM names as "XAM_#.rtf"
        std::vector<std::string> log_has;
    };
    const Bytes ok_data = tnef_writer::bytes("ok data");
    auto with_ok = [&](Container c) { return add_attachment(c, "ok.txt", ok_data).bytes(); };
    auto titled = [](const std::string& title) {
        Container c;
        c.rend_data().attach_title(title);
        return c;
    };
    auto props_then_ok = [&](const Bytes& list) {
        Container c;
        c.msg_props(list);
        return add_attachment(c, "ok.txt", ok_data).bytes();
    };
    const FileMap only_ok = {{"ok.txt", "ok data"}};
    const std::string read32 = "TNEF_read_32:ERROR: Attempting to read beyond end of memory block";
    const std::string read16 = "TNEF_read_16:ERROR: Attempting to read past end";

    std::vector<Case> cases;
    cases.push_back({"empty file", {}, {}, {read32, "expecting 223e9f78 got ffffffff"}});
    cases.push_back({"three bytes", {0x78, 0x9F, 0x3E}, {}, {"got ffffffff"}});
    cases.push_back({"wrong signature, records still read",
                     with_ok(Container(0x21444142)),
                     only_ok,
                     {"Bad TNEF signature, expecting 223e9f78 got 21444142"}});
    cases.push_back({"data length beyond the container",
                     titled("cut.bin")
                         .record_with_length(tnef_writer::kAttachData, 1000, Bytes(10, 'x'))
                         .bytes(),
                     {},
                     {read16}});
    for (std::uint32_t huge : {0xFFFFFFFFu, 0xFFFFFFF7u, 0xFFFFFFF5u, 0x80000000u, 0x7FFFFFF7u}) {
        // Record sizes that wrap or turn negative in 32 bits; the record is
        // refused and decoding ends, so the complete attachment after it is
        // not reached either.
        Container c = titled("huge.bin");
        c.record_with_length(tnef_writer::kAttachData, huge, Bytes(40, 'h'));
        cases.push_back({"length near 2^32", with_ok(c), {}, {}});
    }
    cases.push_back({"largest accepted length runs past the end",
                     titled("big.bin")
                         .record_with_length(tnef_writer::kAttachData, 0x7FFFFFF6u, Bytes(40, 'h'))
                         .bytes(),
                     {},
                     {read16}});
    {
        Container c;
        add_attachment(c, "ok.txt", ok_data);
        c.rend_data().attach_title("late.bin");
        c.record_with_length(tnef_writer::kAttachData, 100, Bytes(50, 'l'));
        cases.push_back({"cut inside the data", c.bytes(), only_ok, {read16}});
    }
    {
        Container c;
        add_attachment(c, "ok.txt", ok_data);
        c.raw({0x02, 0x0F, 0x80, 0x06});
        cases.push_back({"cut inside the record head", c.bytes(), only_ok, {read32}});
    }
    {
        Container c;
        add_attachment(c, "ok.txt", ok_data);
        c.raw({0xDE, 0xAD, 0xBE});
        cases.push_back({"garbage tail", c.bytes(), only_ok, {}});
    }
    {
        Container c;
        c.version(0xFFFFFFFFu);
        cases.push_back({"version 0xFFFFFFFF ends decoding", with_ok(c), {}, {}});
    }
    {
        Container c;
        c.rend_data().attach_title("ok.txt").attach_data(ok_data);
        c.record(tnef_writer::kTnefVersion, {}); // last record, value past the end
        cases.push_back({"empty version record at the end", c.bytes(), only_ok, {read32}});
    }
    cases.push_back(
        {"property count of 4 billion",
         props_then_ok(PropList()
                           .counted(tnef_writer::kRtfCompressedTag, tnef_writer::bytes("rtf"))
                           .count_override(4000000000u)
                           .bytes()),
         {{"XAM_#.rtf", "rtf"}, {"ok.txt", "ok data"}},
         {}});
    for (std::uint32_t huge : {0xFFFFFFF0u, 0xFFFFFFFDu, 0x00001000u}) {
        Bytes rtf_prop_bytes;
        tnef_writer::put32(rtf_prop_bytes, tnef_writer::kRtfCompressedTag);
        tnef_writer::put32(rtf_prop_bytes, 1);
        tnef_writer::put32(rtf_prop_bytes, 3);
        tnef_writer::append(rtf_prop_bytes, tnef_writer::bytes("rtf\0"));
        cases.push_back(
            {"string length beyond the block",
             props_then_ok(PropList()
                               .counted_with_length(0x0037001E, huge, tnef_writer::bytes("abcd"))
                               .fixed(0, {})
                               .bytes()),
             only_ok,
             {}});
        // The property bytes after the oversized string hold a complete RTF
        // property; skipping by a wrapped length would land on it.
        Bytes list = PropList()
                         .counted_with_length(0x0037001E, huge, rtf_prop_bytes)
                         .count_override(2)
                         .bytes();
        cases.push_back(
            {"string length beyond the block hides a property", props_then_ok(list), only_ok, {}});
        cases.push_back({"binary length beyond the block",
                         props_then_ok(PropList()
                                           .counted_with_length(tnef_writer::kRtfCompressedTag,
                                                                huge, tnef_writer::bytes("rtf!"))
                                           .bytes()),
                         only_ok,
                         {}});
    }
    // The RTF length fits the container but not the property list: the
    // bytes of the records after it are not the body.
    cases.push_back({"binary length beyond its record",
                     props_then_ok(PropList()
                                       .counted_with_length(tnef_writer::kRtfCompressedTag, 60,
                                                            tnef_writer::bytes("rtf!"))
                                       .bytes()),
                     only_ok,
                     {}});
    cases.push_back(
        {"property list shorter than its count", props_then_ok({0x01, 0x00}), only_ok, {read32}});
    cases.push_back({"fixed property cut short",
                     props_then_ok(PropList().fixed(0x0E070003, {0x01}).count_override(2).bytes()),
                     only_ok,
                     {}});

    TNEF_set_verbosity(1); // enables the read errors
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        EXPECT_EQ(decode(k.container), 0);
        EXPECT_EQ(files(true), k.files);
        std::string log = log_text();
        for (const std::string& part : k.log_has) {
            EXPECT_NE(log.find(part), std::string::npos) << part << "\nin:\n" << log;
        }
    }
}

TEST_F(TnefTest, HundredThousandTinyRecordsAreAllWalked) {
    Container c;
    for (int i = 0; i < 100000; ++i) {
        c.record(tnef_writer::kOtherAttribute, {});
    }
    add_attachment(c, "last.txt", tnef_writer::bytes("after all of them"));
    EXPECT_EQ(decode(c.bytes()), 0);
    EXPECT_EQ(files(), (FileMap{{"last.txt", "after all of them"}}));
}

// Bytes that differ from step to step, so that a block written twice or from
// the wrong place shows.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// A container of several megabytes, decoded from its file: attachment data
// read again after the walk has passed it (the title comes later), an RTF
// body of megabytes and a long run of small records, none of them on a page
// boundary. Every file comes out byte for byte.
TEST_F(TnefTest, LargeContainerFromItsFileIsWrittenByteForByte) {
    const Bytes early = pattern(3 * 1024 * 1024 + 4097, 1);
    const Bytes rtf = pattern(2 * 1024 * 1024 + 3, 2);
    const Bytes late = pattern(1024 * 1024 + 1, 3);
    Container c;
    c.rend_data().attach_data(early); // the data starts at offset 40
    for (int i = 0; i < 120000; ++i) {
        c.record(tnef_writer::kOtherAttribute, {0x01});
    }
    c.attach_title("early.bin");
    c.msg_props(PropList().counted(tnef_writer::kRtfCompressedTag, rtf).bytes());
    add_attachment(c, "late.bin", late);
    const Bytes& container = c.bytes();
    EXPECT_EQ(decode(container), 0);
    // (Compared as a whole, not printed: the files are megabytes.)
    EXPECT_TRUE(
        files(true) ==
        (FileMap{{"early.bin", text(early)}, {"XAM_#.rtf", text(rtf)}, {"late.bin", text(late)}}));
    EXPECT_TRUE(read_file(container_path()) == text(container));
}

// An attachment named like its own (mapped) container, or like a link to it,
// never writes through the container: a same-named file is replaced by a new
// one, a hard link's other name keeps the container's bytes, a symbolic link
// is left alone and the attachment takes the next name. The records after it
// are still read as the container held them.
TEST_F(TnefTest, AttachmentWrittenOverItsOwnContainer) {
    enum class Link { none, symbolic, hard };
    struct Case {
        const char* label;
        const char* title;
        Link link;
        bool numbered;         // the run's create step numbers taken names
        const char* saved_as;  // where the attachment "short" lands
        bool container_intact; // the container file keeps its bytes
    };
    const std::vector<Case> cases = {
        {"same name, replaced", "winmail.dat", Link::none, false, "winmail.dat", false},
        {"hard link to the container, replaced", "link.dat", Link::hard, false, "link.dat", true},
        {"symbolic link to the container", "link.dat", Link::symbolic, true, "1_link.dat", true},
    };
    const Bytes next = pattern(70000, 4);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        TNEF_set_create_fn(k.numbered ? number_until_free : nullptr);
        Container c;
        add_attachment(c, k.title, tnef_writer::bytes("short"));
        add_attachment(c, "next.bin", next);
        c.msg_props(PropList().counted(tnef_writer::kRtfCompressedTag, next).bytes());
        write_file(container_path(), c.bytes());
        if (k.link == Link::symbolic) {
            fs::create_symlink(container_path(), out_ / "link.dat");
        } else if (k.link == Link::hard) {
            fs::create_hard_link(container_path(), out_ / "link.dat");
        }
        EXPECT_EQ(TNEF_main(container_path().c_str()), 0);

        EXPECT_EQ(read_file(out_ / k.saved_as), "short");
        if (k.container_intact) {
            EXPECT_TRUE(read_file(container_path()) == text(c.bytes()));
        }
        if (k.link == Link::symbolic) {
            EXPECT_TRUE(fs::is_symlink(out_ / "link.dat"));
        }
        // (Compared as a whole, not printed: the bytes are 70000.)
        EXPECT_TRUE(read_file(out_ / "next.bin") == text(next));
        std::vector<std::string> names = xam_files();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(read_file(out_ / names[0]) == text(next));
    }
}

// The resident set of this process in bytes (VmRSS), or 0 when unknown.
std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024u;
        }
    }
    return 0;
}

// An 80 MiB attachment is written from its container with a few megabytes
// of memory, not with a copy of the container: the peak resident set of a
// child that decodes it stays below this process's resident set plus 16 MiB.
TEST_F(TnefTest, LargeAttachmentIsWrittenWithBoundedMemory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer keeps shadow pages of every page the decoder reads";
#endif
    constexpr std::size_t kStep = 1024 * 1024;
    constexpr std::size_t kSteps = 80;
    const Bytes block = pattern(kStep, 5);
    {
        // Written piece by piece: this process never holds the container.
        Container head;
        head.rend_data().attach_title("big.bin");
        Bytes record_head;
        record_head.push_back(2);
        tnef_writer::put32(record_head, tnef_writer::kAttachData);
        tnef_writer::put32(record_head, static_cast<std::uint32_t>(kStep * kSteps));
        std::ofstream out(container_path(), std::ios::binary | std::ios::trunc);
        for (const Bytes* piece :
             std::initializer_list<const Bytes*>{&head.bytes(), &record_head}) {
            out.write(reinterpret_cast<const char*>(piece->data()),
                      static_cast<std::streamsize>(piece->size()));
        }
        for (std::size_t i = 0; i < kSteps; ++i) {
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
        out.write("\0\0", 2); // checksum
        ASSERT_TRUE(out.good());
    }

    const std::uint64_t before = resident_bytes();
    ASSERT_GT(before, 0u);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(TNEF_main(container_path().c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child starts with at most the pages of this process.
    const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;
    EXPECT_LT(peak, before + 16u * 1024u * 1024u)
        << "peak " << peak / 1024 << " KiB, " << before / 1024 << " KiB before the fork";

    std::ifstream written(out_ / "big.bin", std::ios::binary);
    std::vector<char> got(kStep);
    std::size_t same = 0;
    while (written.read(got.data(), static_cast<std::streamsize>(got.size())) &&
           std::memcmp(got.data(), block.data(), kStep) == 0) {
        ++same;
    }
    EXPECT_EQ(same, kSteps);
    EXPECT_EQ(fs::file_size(out_ / "big.bin"), kStep * kSteps);
}

TEST_F(TnefTest, FailedCreateWriteOrCloseIsAnError) {
    struct Case {
        const char* label;
        const char* title;
        std::vector<std::string> log_has;
        std::map<std::string, int> failed; // heard by the written-file listener
    };
    // Writes past 65536 bytes fail (the file size limit below); taken is a
    // directory, which is never written through nor removed, and without the
    // engine's naming no other name is tried.
    const std::vector<Case> cases = {
        {"write fails",
         "big.bin",
         {"Failed writing 70000 bytes", std::strerror(EFBIG)},
         {{"big.bin", EFBIG}}},
        {"name taken by a directory",
         "taken",
         {"TNEF_save_attach_data:WARNING: 'taken' in '" + out_.string() + "' is not a regular file",
          "TNEF_save_attach_data:ERROR: Failed opening file " + (out_ / "taken").string() +
              " for writing (File exists)"},
         {}},
    };
    TNEF_set_verbosity(1);
    TNEF_set_filename_report_fn(record_report);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        fs::create_directory(out_ / "taken");
        Container c;
        add_attachment(c, k.title, Bytes(70000, 'f'));
        add_attachment(c, "next.txt", tnef_writer::bytes("decoding goes on"));
        // Decoding goes on with the next attachment, but the container as a
        // whole failed: one of its files could not be written.
        write_file(container_path(), c.bytes());
        g_open_names.clear();
        g_failed.clear();
        WRITTEN_set_listener(&failure_listener);
        int r = 0;
        {
            FileSizeLimit limit(65536);
            ASSERT_TRUE(limit.ok());
            r = TNEF_main(container_path().c_str());
        }
        WRITTEN_set_listener(nullptr);
        EXPECT_EQ(g_failed, k.failed);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(TNEF_get_save_failed(), 1);

        EXPECT_EQ(read_file(out_ / "next.txt"), "decoding goes on");
        EXPECT_TRUE(fs::is_directory(out_ / "taken"));
        EXPECT_EQ(g_reports, (std::vector<Report>{{"next.txt", false, ""}}));
        std::string log = log_text();
        EXPECT_NE(log.find(std::string("TNEF_read_attribute:ERROR: While saving attachment '") +
                           k.title + "'"),
                  std::string::npos)
            << log;
        for (const std::string& part : k.log_has) {
            EXPECT_NE(log.find(part), std::string::npos) << part << "\nin:\n" << log;
        }
    }

    // A small write is buffered: its failure shows at close.
    reset();
    const Bytes small = tnef_writer::bytes(std::string(5000, 's'));
    int r = 0;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        r = TNEF_save_attach_data("small.bin", small.data(), small.size());
    }
    EXPECT_EQ(r, -1);
    EXPECT_NE(log_text().find("Failed closing file"), std::string::npos);
}

TEST_F(TnefTest, PathThatDoesNotFitIsRefusedNotCut) {
    // A real directory whose path leaves room for a short name only.
    fs::path deep = out_;
    while (deep.string().size() < 990) {
        std::size_t room = 1000 - deep.string().size() - 1;
        deep /= std::string(room < 200 ? room : 200, 'd');
    }
    ASSERT_TRUE(fs::create_directories(deep));
    ASSERT_EQ(TNEF_set_path(deep.c_str()), 0);

    const std::string long_name(40, 'L'); // deep + "/" + 40 bytes > 1023
    Container c;
    add_attachment(c, long_name, tnef_writer::bytes("long"));
    add_attachment(c, "s", tnef_writer::bytes("short"));
    EXPECT_EQ(decode(c.bytes()), -1);

    FileMap written;
    for (const auto& entry : fs::directory_iterator(deep)) {
        written[entry.path().filename().string()] = read_file(entry.path());
    }
    EXPECT_EQ(written, (FileMap{{"s", "short"}}));
    std::string log = log_text();
    EXPECT_NE(log.find("TNEF_save_attach_data:ERROR: Path of '" + long_name + "'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("While saving attachment '" + long_name + "'"), std::string::npos);

    // A directory that does not fit is refused, and nothing is written
    // anywhere, not even under a shortened or empty directory.
    const std::string too_long = out_.string() + "/" + std::string(1100, 'z');
    EXPECT_EQ(TNEF_set_path(too_long.c_str()), -1);
    const std::string probe = "quarvel-tnef-probe-" + std::to_string(getpid());
    Container p;
    add_attachment(p, probe, tnef_writer::bytes("must not appear"));
    p.msg_props(rtf_property_list(tnef_writer::bytes("rtf")));
    write_file(root_ / "p.dat", p.bytes());
    EXPECT_EQ(TNEF_main((root_ / "p.dat").c_str()), -1);
    EXPECT_FALSE(fs::exists(fs::path("/") / probe));
    EXPECT_FALSE(fs::exists(fs::current_path() / probe));
    EXPECT_NE(log_text().find("TNEF_save_attach_data:ERROR:"), std::string::npos);
}

TEST_F(TnefTest, ContainerThatCannotBeLoadedIsAnError) {
    struct Case {
        const char* label;
        fs::path path;
        std::string message;
    };
    fs::create_directory(root_ / "a-directory");
    const std::vector<Case> cases = {
        {"missing", root_ / "missing.dat",
         "TNEF_main:ERROR: while attempting to get details on file " +
             (root_ / "missing.dat").string() + " (No such file or directory)"},
        {"directory", root_ / "a-directory",
         "TNEF_main:ERROR: while attempting to get details on file " +
             (root_ / "a-directory").string() + " (Is a directory)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        reset();
        EXPECT_EQ(TNEF_main(k.path.c_str()), -1);
        EXPECT_NE(log_text().find(k.message), std::string::npos) << log_text();
        EXPECT_EQ(files(), FileMap{});
    }
}

// Containers sent by real mail programs (see tests/data/README.md).
TEST_F(TnefTest, RealContainersGiveTheirAttachmentsAndRtfBody) {
    const fs::path data = fs::path(QUARVEL_TEST_DATA) / "formats" / "tnef";
    fs::copy_file(data / "two-files.tnef", container_path());
    EXPECT_EQ(TNEF_main(container_path().c_str()), 0);
    EXPECT_EQ(files(), (FileMap{{"AUTHORS", read_file(data / "two-files.expected" / "AUTHORS")},
                                {"README", read_file(data / "two-files.expected" / "README")}}));

    reset();
    fs::copy_file(data / "rtf.tnef", container_path());
    EXPECT_EQ(TNEF_main(container_path().c_str()), 0);
    std::vector<std::string> names = xam_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(files().size(), 1u);
    // A compressed RTF body: its header gives its own size less 4, the
    // "LZFu" mark, and the size of the decompressed body (593 bytes for this
    // message's body).
    const std::string rtf = read_file(out_ / names[0]);
    ASSERT_GE(rtf.size(), 16u);
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | static_cast<unsigned char>(rtf[at + static_cast<std::size_t>(i)]);
        }
        return v;
    };
    EXPECT_EQ(le32(0) + 4, rtf.size());
    EXPECT_EQ(le32(4), 593u);
    EXPECT_EQ(rtf.substr(8, 4), "LZFu");
}

} // namespace
