#include "support/boundary_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/log_capture.h"

namespace {

class BoundaryStack : public ::testing::Test {
  protected:
    void SetUp() override { BS_init(); }
    void TearDown() override { BS_clear(); }
};

int detect(const std::string& line) {
    return BS_boundary_detect(line.c_str(), static_cast<int>(line.size()));
}

struct DetectCase {
    std::vector<std::string> pushes; // bottom first
    std::string line;
    int result;
    const char* top_after; // nullptr: empty stack
};

TEST_F(BoundaryStack, DetectionTable) {
    const std::string high_bytes = "--b\xE9\xFF\r\n";
    const DetectCase cases[] = {
        {{}, "--anything", 0, nullptr},
        {{}, "", 0, nullptr},
        {{"outer", "inner"}, "--outer\n", 1, "outer"},
        {{"outer", "inner"}, "--inner--\n", 1, "inner"},
        {{"outer", "inner"}, "--inner\r\n", 1, "inner"},
        {{"outer", "inner"}, "--other\n", 0, "inner"},
        {{"abc"}, "--ABC", 0, "abc"},
        {{"abc"}, "--abcdef", 0, "abc"},
        {{"abc"}, "--ab", 0, "abc"},
        {{"b"}, "b", 1, "b"},
        {{"b"}, "-b", 1, "b"},
        {{"b"}, "--b", 1, "b"},
        {{"b"}, "---b", 1, "b"},
        {{"b"}, " --b", 1, "b"},
        {{"b"}, "----b", 0, "b"},
        {{"b"}, "--b--  \r\n", 1, "b"},
        {{"b"}, high_bytes, 1, "b"}, // bytes from 0x80 up are no letters
        {{"x", "x"}, "--x", 1, "x"},
        {{"----"}, "------\n", 1, "----"}, // no letters on either side
        {{""}, "--\n", 0, ""},
        {{"", "q"}, "--q\n", 1, "q"},
        // The first match from the top wins: "-ab" at offset 1 before "ab" at 2.
        {{"ab", "-ab", "zz"}, "--ab\n", 1, "-ab"},
        {{"a=1", "deep", "b.2", "c_3"}, "--a=1--\n", 1, "a=1"},
    };
    for (const DetectCase& c : cases) {
        BS_clear();
        for (const std::string& b : c.pushes) {
            BS_push(b.c_str());
        }
        SCOPED_TRACE("line '" + c.line + "'");
        EXPECT_EQ(detect(c.line), c.result);
        if (c.top_after == nullptr) {
            EXPECT_EQ(BS_top(), nullptr);
        } else {
            ASSERT_NE(BS_top(), nullptr);
            EXPECT_STREQ(BS_top(), c.top_after);
        }
    }
}

TEST_F(BoundaryStack, MatchDiscardsOnlyTheEntriesAboveIt) {
    BS_push("outer");
    BS_push("middle");
    BS_push("inner");
    EXPECT_EQ(detect("--middle\n"), 1);
    EXPECT_STREQ(BS_top(), "middle");
    // "inner" is gone: its delimiter line no longer matches.
    EXPECT_EQ(detect("--inner\n"), 0);
    EXPECT_STREQ(BS_top(), "middle");
    EXPECT_EQ(detect("--outer--\n"), 1);
    EXPECT_STREQ(BS_top(), "outer");
    EXPECT_EQ(detect("--middle\n"), 0);
    // Detection never lowers the push count.
    EXPECT_EQ(BS_count(), 3);
}

TEST_F(BoundaryStack, ClearEmptiesTheStack) {
    BS_push("a1");
    BS_push("b2");
    EXPECT_EQ(BS_count(), 2);
    EXPECT_EQ(BS_clear(), 0);
    EXPECT_EQ(BS_count(), 0);
    EXPECT_EQ(BS_top(), nullptr);
    EXPECT_EQ(detect("--a1\n"), 0);
    EXPECT_EQ(BS_boundary_detect(nullptr, 0), 0);
}

TEST_F(BoundaryStack, LongBoundaryMatchesAtEveryOffset) {
    std::string boundary;
    for (int i = 0; i < 300; ++i) {
        boundary.push_back(static_cast<char>(i % 7 == 0 ? '=' : 'A' + i % 26));
    }
    BS_push("outer");
    BS_push(boundary.c_str());
    EXPECT_EQ(detect(boundary + "\n"), 1);
    EXPECT_EQ(detect("--" + boundary + "\r\n"), 1);
    EXPECT_EQ(detect("--" + boundary + "--\r\n"), 1);
    EXPECT_EQ(detect(" --" + boundary + "\n"), 1);
    EXPECT_EQ(detect("----" + boundary + "\n"), 0);
    EXPECT_STREQ(BS_top(), boundary.c_str());

    // One letter changed near the end, the letter count kept: no match.
    std::string near = boundary;
    near[250] = near[250] == 'Q' ? 'R' : 'Q';
    EXPECT_EQ(detect("--" + near + "\n"), 0);
    // The boundary cut short is no match either.
    EXPECT_EQ(detect("--" + boundary.substr(0, 299)), 0);
}

TEST_F(BoundaryStack, LineLengthIsTheCallersMeasure) {
    BS_push("b");
    const char line[] = "--b-- and more text";
    EXPECT_EQ(BS_boundary_detect(line, 5), 1);
    EXPECT_EQ(BS_boundary_detect(line, static_cast<int>(std::strlen(line))), 0);
    EXPECT_EQ(BS_boundary_detect(line, 2), 0);
}

TEST_F(BoundaryStack, FullStackRefusesPushesWithAWarning) {
    LogCapture log;
    BS_push("bottom");
    for (int i = 1; i < QV_limits::boundary_stack_entries; ++i) {
        BS_push(("b" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(BS_push("refused"), 0);
    EXPECT_NE(log.text().find("BS_push:WARNING: Boundary stack full (" +
                              std::to_string(QV_limits::boundary_stack_entries) +
                              " entries), boundary not stacked"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(detect("--refused\n"), 0);
    EXPECT_EQ(BS_count(), QV_limits::boundary_stack_entries);

    // Once a match has discarded the entries above it, pushes are taken again.
    EXPECT_EQ(detect("--bottom\n"), 1);
    BS_push("again");
    EXPECT_STREQ(BS_top(), "again");
    EXPECT_EQ(detect("--again\n"), 1);
}

} // namespace
