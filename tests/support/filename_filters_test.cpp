/*
 * Checks how file names are reduced to their last path element, cleaned of unwanted characters,
 * shortened to a limit and tested for being plain. FNFILTER_filter rewrites the name in its buffer
 * and follows two settings kept outside the call, paranoid and debug, which the fixture puts back
 * around its tests. Tables of names and expected results carry the rules, and one helper also
 * watches the bytes behind the buffer. Messages are read through a LogCapture, which has to exist
 * before the call that logs.
 */
#include "support/filename_filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/log_capture.h"

namespace {

class FilenameFilter : public ::testing::Test {
  protected:
    // Tests leave paranoid or debug at 1, and the debug test starts by expecting silence, so it
    // relies on this call to switch debug off.
    void SetUp() override { FNFILTER_init(); }
    void TearDown() override { FNFILTER_init(); }
};

// Filters name in a buffer of the given capacity; returns the result.
std::string filter(const std::string& name, int size = 128) {
    // Sixteen guard bytes lie behind the capacity. The name and its terminator must fit into size,
    // or the setup itself would overwrite the guard and the check below would fail.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 16, 'Z');
    std::copy(name.begin(), name.end(), buffer.begin());
    buffer[name.size()] = '\0';
    EXPECT_EQ(FNFILTER_filter(buffer.data(), size), 0);
    // Nothing is written beyond the buffer's capacity.
    for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 'Z');
    }
    return std::string(buffer.data());
}

struct FilterCase {
    int paranoid;
    std::string name;
    std::string expected;
};

TEST_F(FilenameFilter, FilterTable) {
    // The rows show an order. Quotes go first, so a quoted "../x" still loses its path. The path
    // goes before the cut at a question mark: "../a?b/c" gives c, where cutting first would give
    // a. A name whose first question mark follows an equals sign is left whole, as in "name=?x".
    const FilterCase cases[] = {
        {0, "\"report.pdf\"", "report.pdf"},
        {0, "\"\"", "\"\""},
        {0, "\"a\"", "a"},
        {0, "../../etc/passwd", "passwd"},
        {0, "..\\..\\x", "x"},
        {0, "D:\\temp\\evil.exe", "evil.exe"},
        {0, "/etc/shadow", "shadow"},
        {0, "\\\\server\\share\\f.doc", "f.doc"},
        {0, "dir/", ""},
        {0, "C:\\", ""},
        {0, "\"../x\"", "x"},
        {0, "a/b\\c", "c"},
        {0, "a\\\"b", "\"b"},
        {1, "a\\\"b", "_b"},
        {0, "file.txt?v=2", "file.txt"},
        {0, "name=?x", "name=?x"},
        {0, "=?utf-8?Q?caf=E9.txt?=", "=?utf-8?Q?caf=E9.txt?="},
        {0, "?abc", ""},
        {0, "../a?b/c", "c"},
        {0, "my file (1).txt", "my file (1).txt"},
        {1, "my file (1).txt", "my_file__1_.txt"},
        {1, "\xC3\xA9t\xC3\xA9.txt", "__t__.txt"},
        {0, "\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {1, "a\tb\x01\x7F.txt", "a_b__.txt"},
        {0, "a\tb\x01.txt", "a_b_.txt"},
        {0, "esc\x1B[2J\x7F\x1F.txt", "esc_[2J__.txt"},
        {0, "line\nend\r.txt", "line_end_.txt"},
        {0, "\xC3\xA9t\xC3\xA9\x80.txt", "\xC3\xA9t\xC3\xA9\x80.txt"},
        {1, "'quoted'.txt", "_quoted_.txt"},
        {1, "file_name.tar.gz", "file_name.tar.gz"},
        {0, "..", ".."},
        {0, "../..", ".."},
    };
    for (const FilterCase& c : cases) {
        // Control characters become underscores under both settings. With paranoid set, spaces,
        // quotes, parentheses and bytes from 0x80 up do too, one underscore for each byte, so a
        // two-byte UTF-8 letter turns into two.
        FNFILTER_set_paranoid(c.paranoid);
        EXPECT_EQ(filter(c.name), c.expected) << "name '" << c.name << "', paranoid " << c.paranoid;
    }
}

TEST_F(FilenameFilter, ParanoidFilterTable) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Called directly, this filter drops a separator at the end instead of returning an empty
    // name: "dir/" gives dir here but nothing in the table above. After that it looks for no
    // further separator, so "a\b/" keeps its backslash.
    const Case cases[] = {
        {"a/b", "b"},      {"dir/", "dir"}, {"a\\\"b", "\"b"},
        {"a\\b/", "a\\b"}, {"x\\", "x"},    {"plain", "plain"},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.name.begin(), c.name.end());
        buffer.push_back('\0');
        EXPECT_EQ(FNFILTER_paranoid_filter(buffer.data(), static_cast<int>(buffer.size())), 0);
        EXPECT_EQ(std::string(buffer.data()), c.expected) << "name '" << c.name << "'";
    }
}

TEST_F(FilenameFilter, LongNamesInABigBuffer) {
    const int size = 20000;
    std::string deep;
    // The loop stops after 3334 steps up, 10002 characters, all of which have to go before the
    // name is left.
    while (deep.size() < 10000) {
        deep += "../";
    }
    EXPECT_EQ(filter(deep + "evil.sh", size), "evil.sh");

    FNFILTER_set_paranoid(1);
    std::string plain(10000, 'n');
    plain[5000] = ' ';
    std::string expected = plain;
    expected[5000] = '_';
    EXPECT_EQ(filter(plain, size), expected);
}

TEST_F(FilenameFilter, SizeBoundsOnlyTheCopiedTail) {
    // A part name of 128 characters in its 129-byte field, filtered with size
    // 128, keeps every character: only copies into the name are bounded.
    char field[129];
    std::memset(field, 'k', 128);
    field[128] = '\0';
    FNFILTER_filter(field, 128);
    EXPECT_EQ(std::strlen(field), 128u);

    // The text after the last slash is copied with at most size - 1 bytes.
    std::string name = "dir/" + std::string(200, 't');
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    FNFILTER_filter(buffer.data(), 128);
    EXPECT_EQ(std::string(buffer.data()), std::string(127, 't'));
}

TEST_F(FilenameFilter, LongNamesAreCutBeforeTheirExtension) {
    struct Case {
        const char* label;
        std::string name;
        std::string expected;
    };
    const std::string a(300, 'a');
    const std::string ext15 = "." + std::string(15, 'x'); // 16 characters with the dot
    // The limit is 128 characters, extension included: 136 letters and .exe become 124 + 4. An
    // extension of up to 16 characters with its dot is kept, so 200 + 16 becomes 112 + 16; at 17
    // the name is simply cut at 128.
    const Case cases[] = {
        {"140 characters", a.substr(0, 136) + ".exe", a.substr(0, 124) + ".exe"},
        {"129 characters", a.substr(0, 125) + ".exe", a.substr(0, 124) + ".exe"},
        {"128 characters untouched", a.substr(0, 124) + ".exe", a.substr(0, 124) + ".exe"},
        {"short name untouched", "a.b.c", "a.b.c"},
        {"16-character extension kept", a.substr(0, 200) + ext15, a.substr(0, 112) + ext15},
        {"17-character extension cut with the rest", a.substr(0, 200) + ext15 + "y",
         a.substr(0, 128)},
        {"no extension", a, a.substr(0, 128)},
        {"only the last dot counts", "x.tar" + a.substr(0, 200) + ".gz",
         "x.tar" + a.substr(0, 120) + ".gz"},
        {"dot at the end", a.substr(0, 200) + ".", a.substr(0, 127) + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each row keeps the warning of one cut from being found in the next.
        LogCapture log;
        char field[QV_limits::filename_chars + 1];
        // No zero is left in the field, so the terminator that ends the compared string must come
        // from the copy.
        std::memset(field, 'Z', sizeof field);
        EXPECT_EQ(FNFILTER_copy_name(field, c.name.c_str(), sizeof field), field);
        EXPECT_EQ(std::string(field), c.expected);
        // A cut is reported once; a name that fits is not.
        const bool cut = c.name.size() > static_cast<std::size_t>(QV_limits::filename_chars);
        EXPECT_EQ(log.text().find("FNFILTER_copy_cut:WARNING: File name of " +
                                  std::to_string(c.name.size()) + " characters cut to 128: '" +
                                  c.expected + "'\n") != std::string::npos,
                  cut)
            << log.text();
        EXPECT_EQ(log.text().empty(), !cut);
    }

    // Without the warning the cut is the same and nothing is logged.
    LogCapture log;
    char field[QV_limits::filename_chars + 1];
    FNFILTER_copy_name(field, (a + ".exe").c_str(), sizeof field, false);
    EXPECT_EQ(std::string(field), a.substr(0, 124) + ".exe");
    EXPECT_EQ(log.text(), "");

    // The filter's own cut of the last path element keeps the extension too.
    const std::string path = "dir/" + a + ".pdf";
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    // Size 129 leaves room for 128 characters. The path is dropped first, and the 304 characters
    // after it become 124 letters and .pdf.
    FNFILTER_filter(buffer.data(), 129);
    EXPECT_EQ(std::string(buffer.data()), a.substr(0, 124) + ".pdf");
}

TEST_F(FilenameFilter, DebugMessagesOnlyWhenDebugIsSet) {
    {
        // The inner block ends this capture before the second one starts, so the two results stay
        // apart.
        LogCapture log;
        filter("\"x/y.txt\"");
        EXPECT_EQ(log.text(), "");
    }
    FNFILTER_set_debug(1);
    LogCapture log;
    filter("\"x/y.txt\"");
    const std::string text = log.text();
    // The messages follow one name through the steps: 9 characters with quotes, x/y.txt without
    // them, y.txt at the end. The search proves that each is present, not that they come in this
    // order.
    for (const char* expected : {
             "FNFILTER_filter:DEBUG: fname[9 chars] = '\"x/y.txt\"'\n",
             "FNFILTER_filter:DEBUG: Trimming quotes off filename\n",
             "FNFILTER_filter:DEBUG: Trimming filename done, fname = 'x/y.txt'\n",
             "FNFILTER_filter:DEBUG: Starting paranoia filter\n",
             "FNFILTER_filter:DEBUG: paranoia filter done. Filename='y.txt'\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    EXPECT_NE(text.find("src/support/filename_filters.cpp:"), std::string::npos) << text;
}

// The plain-name check the embedded-format decoders share: the same rule,
// with "\" a separator only where the name comes from Windows.
TEST(PlainName, OneRuleWithTheBackslashAsTheOnlyDifference) {
    struct Case {
        const char* name;
        bool unix_name; // backslash_separates false
        bool windows_name;
    };
    // The columns differ just where a backslash is the only separator: "a\b" is a plain name
    // unless the backslash separates. Only the exact names "." and ".." are refused for their
    // dots, so "..." and ".hidden" pass.
    const std::vector<Case> cases = {
        {"report.pdf", true, true}, {"", false, false},      {".", false, false},
        {"..", false, false},       {"...", true, true},     {"a/b", false, false},
        {"/", false, false},        {"a\\b", true, false},   {"\\", true, false},
        {"..\\x", true, false},     {".hidden", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FNFILTER_is_plain_name(c.name, false), c.unix_name) << c.name;
        EXPECT_EQ(FNFILTER_is_plain_name(c.name, true), c.windows_name) << c.name;
    }
}

} // namespace
