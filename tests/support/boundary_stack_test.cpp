#include "support/boundary_stack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/log_capture.h"
#include "support/run_context.h"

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

// One step of a walk: a push, a detected delimiter line, or one passed
// inside a header block; then the open multiparts, the depth and whether the
// last delimiter line closed.
struct OpenStep {
    char kind; // 'u' push, 'd' detect, 'p' pass
    std::string text;
    int result;
    int open;
    int depth;
    bool closing;
};

TEST_F(BoundaryStack, OpenDepthFollowsDetectedAndPassedDelimiters) {
    const OpenStep steps[] = {
        {'u', "A", 0, 1, 1, false},
        {'d', "--A\n", 1, 1, 1, false},
        {'u', "B", 0, 2, 2, false},
        {'d', "--B\n", 1, 2, 2, false},
        {'d', "--B--\n", 1, 1, 2, true},
        // Passed: B stays stacked (the decoders still stop at it) but the
        // next part of A is open at depth 1, and so is C pushed above B.
        {'p', "--A\n", 1, 1, 2, false},
        {'u', "C", 0, 2, 3, false},
        {'d', "--C\n", 1, 2, 3, false},
        {'p', "no delimiter\n", 0, 2, 3, false},
        {'d', "--C--\n", 1, 1, 3, true},
        // A closing line of A passed: nothing is open, nothing is dropped.
        {'p', "--A--\n", 2, 0, 3, true},
        // Detected, the same line drops what is above A.
        {'d', "--A--\n", 1, 0, 1, true},
        {'d', "--A\n", 1, 1, 1, false},
    };
    int n = 0;
    for (const OpenStep& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " '" + step.text + "'");
        int result = 0;
        if (step.kind == 'u') {
            result = BS_push(step.text.c_str());
        } else if (step.kind == 'd') {
            result = detect(step.text);
        } else {
            result = BS_pass(step.text.c_str(), static_cast<int>(step.text.size()));
        }
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(BS_open_depth(), step.open);
        EXPECT_EQ(BS_depth(), step.depth);
        EXPECT_EQ(BS_last_closing(), step.closing);
    }
    BS_clear();
    EXPECT_EQ(BS_open_depth(), 0);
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
    // Every entry up to the cap is still found, the last pushed included.
    const std::string last = "b" + std::to_string(QV_limits::boundary_stack_entries - 1);
    EXPECT_STREQ(BS_top(), last.c_str());
    EXPECT_EQ(detect("--b4097\n"), 1);
    EXPECT_STREQ(BS_top(), "b4097");

    // Once a match has discarded the entries above it, pushes are taken again.
    EXPECT_EQ(detect("--bottom\n"), 1);
    BS_push("again");
    EXPECT_STREQ(BS_top(), "again");
    EXPECT_EQ(detect("--again\n"), 1);
}

TEST_F(BoundaryStack, BoundaryTextIsCappedInBytes) {
    LogCapture log;
    constexpr std::size_t piece = 1024u * 1024u;
    static_assert(QV_limits::boundary_stack_bytes % piece == 0);
    const int pieces = static_cast<int>(QV_limits::boundary_stack_bytes / piece);
    std::vector<std::string> pushed;
    for (int i = 0; i < pieces; ++i) {
        std::string b(piece, '-');
        b.replace(0, std::to_string(i).size(), std::to_string(i));
        pushed.push_back(b);
        BS_push(b.c_str());
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(BS_push("x"), 0);
    EXPECT_NE(log.text().find("BS_push:WARNING: Boundary stack full (" +
                              std::to_string(QV_limits::boundary_stack_bytes) +
                              " bytes), boundary not stacked"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(BS_count(), pieces);
    EXPECT_EQ(detect("--x\n"), 0);
    EXPECT_EQ(BS_top(), pushed.back());

    // Bytes freed by a match count again.
    EXPECT_EQ(detect("--" + pushed[pieces - 2] + "\n"), 1);
    BS_push("x");
    EXPECT_STREQ(BS_top(), "x");
    EXPECT_EQ(detect("--x--\n"), 1);
}

TEST_F(BoundaryStack, TopTextStaysInPlaceWhileEntriesComeAndGo) {
    BS_push("kept");
    const char* kept = BS_top();
    for (int i = 0; i < 5000; ++i) {
        BS_push(("above" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(detect("--above17\n"), 1);
    EXPECT_STREQ(kept, "kept");
    EXPECT_EQ(detect("--kept--\n"), 1);
    EXPECT_EQ(BS_top(), kept);
}

// Thousands of entries of one letter-and-digit count, cut back by matches deep
// in the stack and grown again: every entry still held is found, every entry
// discarded is not.
TEST_F(BoundaryStack, DeepEntriesStayFoundWhileTheStackShrinksAndGrows) {
    std::mt19937 rng(7);
    std::vector<std::string> held;
    int serial = 0;
    for (int round = 0; round < 40; ++round) {
        const int n = 500 + static_cast<int>(rng() % 4000);
        for (int i = 0; i < n; ++i) {
            held.push_back("=_" + std::to_string(100000 + serial++));
            BS_push(held.back().c_str());
        }
        for (int cut = 0; cut < 20 && held.size() > 1; ++cut) {
            const std::size_t keep = rng() % held.size();
            const std::string gone = held.back();
            SCOPED_TRACE("round " + std::to_string(round) + " keep " + held[keep]);
            ASSERT_EQ(detect("--" + held[keep] + "--\n"), 1);
            ASSERT_STREQ(BS_top(), held[keep].c_str());
            held.resize(keep + 1);
            if (gone != held.back()) {
                ASSERT_EQ(detect("--" + gone + "\n"), 0);
            }
        }
    }
    EXPECT_EQ(BS_count(), serial);
}

// The rules of detection, written as plainly as possible: walk from the top,
// an entry of the line's letter-and-digit count matching at offset 0 to 3 wins.
class ReferenceStack {
  public:
    void push(const std::string& b) {
        stack_.push_back(b);
        counts_.push_back(alnum(b));
        ++count_;
        const int length = static_cast<int>(b.size());
        if (smallest_ == 0 || length < smallest_) {
            smallest_ = length;
        }
    }
    void clear() {
        stack_.clear();
        counts_.clear();
        count_ = 0;
        smallest_ = 0;
    }
    int detect(const std::string& line, int length) {
        if (count_ == 0 || length < smallest_) {
            return 0;
        }
        const int line_alnum = alnum(line.substr(0, static_cast<std::size_t>(length)));
        for (std::size_t k = stack_.size(); k-- > 0;) {
            const std::string& e = stack_[k];
            if (e.empty() || counts_[k] != line_alnum) {
                continue;
            }
            for (std::size_t i = 0; i < 4; ++i) {
                if (i + e.size() <= static_cast<std::size_t>(length) &&
                    line.compare(i, e.size(), e) == 0) {
                    stack_.resize(k + 1);
                    counts_.resize(k + 1);
                    return 1;
                }
            }
        }
        return 0;
    }
    const std::string* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
    int count() const { return count_; }
    const std::vector<std::string>& entries() const { return stack_; }

  private:
    static int alnum(const std::string& s) {
        int n = 0;
        for (unsigned char c : s) {
            n += ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        return n;
    }
    std::vector<std::string> stack_;
    std::vector<int> counts_; // letters and digits of each entry
    int count_ = 0;
    int smallest_ = 0;
};

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Random stacks and lines drawn from a few bytes, so that near misses,
// duplicates, prefixes of one another and equal letter counts are frequent.
class RandomMail {
  public:
    explicit RandomMail(unsigned seed) : rng_(seed) {}

    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    std::string text(int max_length) {
        static const char bytes[] = {'a', 'b', 'B', '1', '-', '=', '_', ' ', '\xE9'};
        std::string s;
        const int length = below(max_length + 1);
        for (int i = 0; i < length; ++i) {
            s.push_back(bytes[below(static_cast<int>(sizeof bytes))]);
        }
        return s;
    }

    std::string boundary(const std::vector<std::string>& stacked) {
        const int kind = below(10);
        if (!stacked.empty() && kind < 4) {
            std::string b =
                stacked[static_cast<std::size_t>(below(static_cast<int>(stacked.size())))];
            switch (kind) {
            case 0:
                return b; // a duplicate
            case 1:
                return b.substr(0, static_cast<std::size_t>(below(static_cast<int>(b.size()) + 1)));
            case 2:
                return b + text(3); // the old one is a prefix of the new one
            default:
                return text(2) + b;
            }
        }
        if (kind == 4) {
            return text(300); // long
        }
        if (kind == 5) {
            return "";
        }
        return text(6);
    }

    std::string line(const std::vector<std::string>& stacked) {
        std::string l;
        const int lead = below(6);
        for (int i = 0; i < lead; ++i) {
            l.push_back("-- a"[below(4)]);
        }
        if (!stacked.empty() && below(4) != 0) {
            l += stacked[static_cast<std::size_t>(below(static_cast<int>(stacked.size())))];
        } else {
            l += text(8);
        }
        static const char* const tails[] = {"", "--", "--\r\n", "\n", "  \t\n", "x", "1"};
        l += tails[below(static_cast<int>(sizeof tails / sizeof tails[0]))];
        if (!l.empty() && below(5) == 0) {
            // A changed byte, often a NUL.
            const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(l.size())));
            l[at] = below(2) == 0 ? '\0' : "aB1-"[below(4)];
        }
        if (below(8) == 0) {
            l.insert(static_cast<std::size_t>(below(static_cast<int>(l.size()) + 1)), 1, '\0');
        }
        return l;
    }

  private:
    std::mt19937 rng_;
};

// A context's next run empties the stack in place and keeps its memory: what
// a run left stacked (many boundaries, a grown table, long lines) changes
// nothing the next run sees, against a context used for the first time.
TEST(BoundaryStackRuns, ANewRunAnswersAsAFreshContext) {
    std::mt19937 random(20261225);
    auto boundary = [&] {
        std::string b = "b" + std::to_string(random() % 300);
        if (random() % 5 == 0) {
            b += std::string(random() % 3000, 'x');
        }
        return b;
    };
    QV_context::Context used;
    for (int round = 0; round < 40; ++round) {
        {
            QV_context::Scope scope(used);
            BS_init();
            // What a run may leave behind: many entries, some lines tested.
            const int left = static_cast<int>(random() % 400);
            for (int i = 0; i < left; ++i) {
                BS_push(boundary().c_str());
                if (random() % 7 == 0) {
                    const std::string line = "--" + boundary() + "\n";
                    BS_boundary_detect(line.c_str(), static_cast<int>(line.size()));
                }
            }
            used.begin_run();
        }
        QV_context::Context fresh;
        std::vector<std::string> steps;
        for (int i = 0; i < 200; ++i) {
            steps.push_back(random() % 3 == 0 ? boundary()
                                              : "--" + boundary() + (random() % 2 ? "--\n" : "\n"));
        }
        std::vector<std::string> answers[2];
        for (int which = 0; which < 2; ++which) {
            QV_context::Scope scope(which == 0 ? used : fresh);
            BS_init();
            for (const std::string& step : steps) {
                if (step.rfind("--", 0) != 0) {
                    BS_push(step.c_str());
                    continue;
                }
                const int passed = BS_pass(step.c_str(), static_cast<int>(step.size()));
                const int found = BS_boundary_detect(step.c_str(), static_cast<int>(step.size()));
                answers[which].push_back(
                    std::to_string(passed) + " " + std::to_string(found) + " " +
                    std::to_string(BS_count()) + " " + std::to_string(BS_depth()) + " " +
                    std::to_string(BS_open_depth()) + " " + (BS_top() != nullptr ? BS_top() : "-"));
            }
            BS_clear();
        }
        ASSERT_EQ(answers[0], answers[1]) << "round " << round;
    }
}

TEST_F(BoundaryStack, AgreesWithThePlainRulesOnRandomStacksAndLines) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        BS_clear();
        ReferenceStack ref;
        RandomMail gen(seed);
        for (int step = 0; step < 3000; ++step) {
            const int op = gen.below(100);
            std::string what;
            int got = 0;
            int want = 0;
            if (op < 35) {
                const std::string b = gen.boundary(ref.entries());
                what = "push '" + printable(b) + "'";
                BS_push(b.c_str());
                ref.push(b);
            } else if (op < 37) {
                // Many entries of one letter-and-digit count at once.
                const int n = 200 + gen.below(800);
                for (int i = 0; i < n; ++i) {
                    std::string b = "=_" + std::to_string(1000 + gen.below(9000));
                    BS_push(b.c_str());
                    ref.push(b);
                }
                what = "push " + std::to_string(n) + " of four digits";
            } else if (op < 39) {
                what = "clear";
                BS_clear();
                ref.clear();
            } else {
                const std::string l = gen.line(ref.entries());
                int length = static_cast<int>(l.size());
                if (gen.below(6) == 0) {
                    length = gen.below(length + 1); // the caller measured less
                }
                what = "detect '" + printable(l) + "' length " + std::to_string(length);
                got = BS_boundary_detect(l.data(), length);
                want = ref.detect(l, length);
            }
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " +
                         what);
            ASSERT_EQ(got, want);
            ASSERT_EQ(BS_count(), ref.count());
            if (ref.top() == nullptr) {
                ASSERT_EQ(BS_top(), nullptr);
            } else {
                ASSERT_NE(BS_top(), nullptr);
                ASSERT_EQ(std::string(BS_top()), *ref.top());
            }
        }
    }
}

} // namespace
