// The base64 decoder and the delimiter search after it give the same results
// with their fast paths as with their plain loops alone: the file written,
// the result, what is left on the stream, the boundary stack and every
// debug line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/mime.h"
#include "engine/temp_dir.h"
#include "headers/mime_headers.h"
#include "support/boundary_stack.h"
#include "support/ffget.h"
#include "support/input_stream.h"
#include "support/log_capture.h"

namespace {

struct Outcome {
    int result = 0;
    std::string file;
    std::string rest; // the stream after the decoder (and the search)
    int stack = 0;    // boundaries left on the stack
    std::string log;
    bool operator==(const Outcome&) const = default;
};

// Decodes body as the dispatcher does (the delimiter search after a result
// of 0), with the boundary "B" stacked, reading through a text-mode stream.
Outcome decode(const std::string& body, bool plain) {
    MIME_init();
    MIME_set_debug(1);
    MIME_set_plain_loops(plain ? 1 : 0);
    FFGET_set_line_mode(0);
    FFGET_set_cr_is_eol(0);
    BS_clear();
    BS_push("B");
    TempDir dir;
    Outcome o;
    {
        LogCapture log;
        auto stream = InputStream::open_memory(body.data(), body.size(), InputStream::Mode::text);
        auto reader = std::make_unique<FFGET_FILE>();
        FFGET_setstream(reader.get(), stream.get());
        auto hinfo = std::make_unique<MIMEH_hinfo>();
        std::memset(hinfo.get(), 0, sizeof *hinfo);
        std::strcpy(hinfo->filename, "out.bin");
        o.result = quarvel::code(MIME_decode_64(reader.get(), dir.path().c_str(), hinfo.get()));
        if (o.result == 0) {
            MIME_skip_to_boundary(reader.get());
            o.result = 100;
        }
        for (int c = FFGET_fgetc(reader.get()); c != -1; c = FFGET_fgetc(reader.get())) {
            o.rest.push_back(static_cast<char>(c));
        }
        o.log = log.text();
    }
    o.stack = BS_count();
    o.file = dir.read("out.bin");
    MIME_set_plain_loops(0);
    MIME_set_debug(0);
    BS_clear();
    return o;
}

void expect_same(const std::string& body) {
    const Outcome fast = decode(body, false);
    const Outcome plain = decode(body, true);
    ASSERT_EQ(fast.result, plain.result) << body.size() << " bytes";
    ASSERT_EQ(fast.file, plain.file);
    ASSERT_EQ(fast.rest, plain.rest);
    ASSERT_EQ(fast.stack, plain.stack);
    ASSERT_EQ(fast.log, plain.log);
}

std::string b64_line(std::mt19937& rng, std::size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    for (std::size_t i = 0; i < n; i++) {
        line += alphabet[rng() % 64];
    }
    return line;
}

// A body of pieces that steer the loops: data lines of many lengths, blank
// lines of every kind, short lines, padding, dashes, delimiter lines and
// near misses, long lines, NULs and bytes outside ASCII; then the delimiter.
std::string hostile_body(std::mt19937& rng, std::size_t pieces) {
    std::string body;
    for (std::size_t i = 0; i < pieces; i++) {
        switch (rng() % 20) {
        case 0:
            body += b64_line(rng, 76) + "\n";
            break;
        case 1:
            body += b64_line(rng, 1 + rng() % 90) + "\n";
            break;
        case 2:
            body += b64_line(rng, 4 * (1 + rng() % 300)) + (rng() % 2 ? "\n" : "\r\n");
            break;
        case 3:
            body += std::string(1 + rng() % 80, ' ') + "\n";
            break;
        case 4:
            body += " \t \r\n";
            break;
        case 5:
            body += "\n";
            break;
        case 6:
            body += std::string(1 + rng() % 5, '\r');
            break;
        case 7:
            body += b64_line(rng, 1) + "\n";
            break;
        case 8:
            body += "-" + b64_line(rng, rng() % 8) + "\n";
            break;
        case 9:
            body += rng() % 8 == 0 ? "=\n" : "- - -\n";
            break;
        case 10:
            body += std::string(1 + rng() % 100, '!') + "\n";
            break;
        case 11:
            body += std::string(1 + rng() % 10, '\0') + b64_line(rng, rng() % 6);
            break;
        case 12:
            body += "\x80\xfe\xff\x01\x7f";
            break;
        case 13:
            body += rng() % 16 == 0 ? "--B\n" : "--Bx\n";
            break;
        case 14:
            body += b64_line(rng, 3) + " " + b64_line(rng, 5) + "\n";
            break;
        case 15:
            body += std::string(2000 + rng() % 3000, 'x') + "\n";
            break;
        case 16:
            body += rng() % 10 == 0 ? "\n\n" : "\n\t\n";
            break;
        case 17:
            body += b64_line(rng, 4) + "\n";
            break;
        case 18:
            body += std::string(1 + rng() % 40, '\n');
            break;
        default:
            body += b64_line(rng, 8 + rng() % 60);
            break;
        }
    }
    return body + "\n--B--\n";
}

TEST(Base64Loops, FastPathsMatchPlainLoopsOnHostileBodies) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 600; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_same(hostile_body(rng, 1 + rng() % 60));
    }
}

TEST(Base64Loops, FastPathsMatchPlainLoopsAcrossBlockEnds) {
    // Bodies larger than the reader's block, of one hostile shape each, so
    // that every kind of run meets a block's end and a full output buffer.
    std::mt19937 rng(9);
    const std::vector<std::string> units = {
        " \n",    "\r",    "Q\n", "QUJ\n",     "-QUJD\n", "\n \n",
        "QUJD\n", "!!!\n", "\n",  "QUJD QU\n", " \r\n",   std::string("\0\n", 2)};
    for (const std::string& unit : units) {
        for (int trial = 0; trial < 3; trial++) {
            std::string body = "QUJD\n";
            const std::size_t target = 70000 + rng() % 200000;
            while (body.size() < target) {
                body += unit;
            }
            if (trial == 1) {
                body += "QQ==\n";
                while (body.size() < 2 * target) {
                    body += unit;
                }
            }
            if (trial == 2) {
                body += b64_line(rng, 76 * 3000);
            }
            SCOPED_TRACE("unit of " + std::to_string(unit.size()) + " bytes, trial " +
                         std::to_string(trial));
            expect_same(body + "\n--B--\nafter\n");
        }
    }
}

} // namespace
