#include "log/logger.h"

#include "log/child_capture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using child_capture::Result;

// The logger's state is module-wide, so every test changes it only inside a
// forked child.

struct ChannelCase {
    const char* label;
    std::optional<int> mode; // nullopt: the state the process starts with
    const char* out;
    const char* err;
};

TEST(LoggerChannels, EachModeWritesToItsDestination) {
    const ChannelCase cases[] = {
        {"initial state", std::nullopt, "", "Decoding filename=50%.txt\n"},
        {"stderr", LOGGER_STDERR, "", "Decoding filename=50%.txt\n"},
        {"stdout", LOGGER_STDOUT, "Decoding filename=50%.txt\n", ""},
        {"mode 0", 0, "LOGGER-Default: Decoding filename=50%.txt\n", ""},
        {"mode 5", 5, "LOGGER-Default: Decoding filename=50%.txt\n", ""},
        {"mode -1", -1, "LOGGER-Default: Decoding filename=50%.txt\n", ""},
        {"file mode without a stream", LOGGER_FILE, "", ""},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.label);
        Result r = child_capture::run([&] {
            if (c.mode) {
                LOGGER_set_output_mode(*c.mode);
            }
            return LOGGER_log("Decoding filename=%s", "50%.txt");
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(LoggerChannels, FileModeWritesToTheStreamAndFlushesIt) {
    std::string path = child_capture::temp_path("logfile");
    ASSERT_FALSE(path.empty());
    Result r = child_capture::run([&] {
        std::FILE* stream = std::fopen(path.c_str(), "w");
        if (stream == nullptr) {
            return 2;
        }
        // Fully buffered: the lines reach the file only if the logger flushes.
        std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
        LOGGER_set_output_stream(stream);
        LOGGER_set_output_mode(LOGGER_FILE);
        LOGGER_log("first %d%%", 1);
        LOGGER_log("second\n");
        std::string seen = child_capture::read_file(path);
        std::fclose(stream);
        return seen == "first 1%\nsecond\n" ? 0 : 1;
    });
    unlink(path.c_str());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << "the file did not hold both lines before the stream was closed";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(LoggerFlush, StdoutModeFlushesEveryMessage) {
    // The child ends without flushing stdio; what was not flushed is lost.
    auto log_unflushed = [](int mode) {
        return child_capture::run(
            [mode] {
                std::fflush(stdout);
                std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
                LOGGER_set_output_mode(mode);
                LOGGER_log("kept %s", "here");
                return 0;
            },
            /*flush_at_end=*/false);
    };
    Result flushed = log_unflushed(LOGGER_STDOUT);
    ASSERT_TRUE(flushed.exited);
    EXPECT_EQ(flushed.out, "kept here\n");

    // Control: the default channel does not flush, so its line is lost here.
    // This shows the check above can fail. The thread sanitizer's runtime
    // flushes stdio when the child ends, so the control cannot hold there.
#if defined(__SANITIZE_THREAD__)
    return;
#endif
    Result unflushed = log_unflushed(0);
    ASSERT_TRUE(unflushed.exited);
    EXPECT_EQ(unflushed.out, "");
}

struct LineEndCase {
    const char* text;
    const char* written;
};

TEST(LoggerLineEnd, OneLineFeedIsAddedUnlessTheTextEndsWithOne) {
    const LineEndCase cases[] = {
        {"Decoding filename=x.txt", "Decoding filename=x.txt\n"},
        {"Removed out/a [status = 0]\n", "Removed out/a [status = 0]\n"},
        {"", "\n"},
        {"two\n\n", "two\\n\n"}, // only the final line end is one
        {"cr\r", "cr\\r\n"},
        {"\n", "\n"},
    };
    for (const LineEndCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result r = child_capture::run([&] {
            LOGGER_set_output_mode(LOGGER_STDOUT);
            return LOGGER_log("%s", c.text);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, c.written);
    }

    // Through the format itself, as the engine writes it.
    Result r = child_capture::run([] {
        LOGGER_set_output_mode(LOGGER_STDERR);
        return LOGGER_log("Removed %s [status = %d]\n", "out/textfile0", 0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err, "Removed out/textfile0 [status = 0]\n");
}

struct EscapeCase {
    const char* label;
    std::string name; // handed over as an argument
    std::string shown;
};

TEST(LoggerEscaping, ArgumentBytesThatAreNotPrintableAreShownEscaped) {
    const EscapeCase cases[] = {
        {"line feed", "evil\nDecoding filename=forged.txt", "evil\\nDecoding filename=forged.txt"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape", "\x1b]2;title\x07\x1b[2J", "\\x1b]2;title\\x07\\x1b[2J"},
        {"other controls", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
        {"final line end kept, the CR before it not", "a\r\n", "a\\r"},
        {"invalid UTF-8", "\xff\xfe-high.bin", "\\xff\\xfe-high.bin"},
        {"lone continuation byte", "a\x80-b", "a\\x80-b"},
        {"cut sequence", "x\xe2\x82", "x\\xe2\\x82"},
        {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"C1 control", "a\xc2\x85-b\xc2\x9b", "a\\xc2\\x85-b\\xc2\\x9b"},
        {"valid UTF-8 kept", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x93\x8e.txt",
         "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x93\x8e.txt"},
        {"backslash and percent kept", "a\\x1b 50%.txt", "a\\x1b 50%.txt"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.label);
        Result r = child_capture::run([&] {
            LOGGER_set_output_mode(LOGGER_STDOUT);
            return LOGGER_log("Decoding filename=%s", c.name.c_str());
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, "Decoding filename=" + c.shown + "\n");
    }
}

TEST(LoggerEscaping, TheFormatsOwnTextIsWrittenAsItStands) {
    Result r = child_capture::run([] {
        LOGGER_set_output_mode(LOGGER_STDERR);
        LOGGER_log("%s:%d:x:DEBUG: BUFFER: \n%s\n", "src/a.cpp", 7, "begin 644 a\x1b\n");
        LOGGER_log("head\n\tusage \xc3\xa9\n\n%c%c", '\n', 'x');
        // A sequence is valid only within the bytes of one argument.
        LOGGER_log("%s\xa9", "\xc3");
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err, "src/a.cpp:7:x:DEBUG: BUFFER: \nbegin 644 a\\x1b\\n\n"
                     "head\n\tusage \xc3\xa9\n\n\\nx\n"
                     "\\xc3\xa9\n");
}

TEST(LoggerEscaping, ConversionsFormatAsTheStandardFormatterDoes) {
    // The message is formatted one conversion at a time; every kind of
    // conversion and argument must come out as from the standard formatter.
    auto both = [](auto... args) {
        char expected[256];
        std::snprintf(expected, sizeof expected, args...);
        Result r = child_capture::run([&] {
            LOGGER_set_output_mode(LOGGER_STDOUT);
            return LOGGER_log(args...);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.out, std::string(expected) + "\n");
    };
    both("%d|%5d|%-5d|%05d|%+d|% d|%i", 42, -42, 42, 42, 42, 42, -7);
    both("%ld %lld %llu %zu %jd %td %hd %hhu", -1L, -2LL, 3ULL, std::size_t{4}, std::intmax_t{5},
         std::ptrdiff_t{-6}, static_cast<short>(-7), static_cast<unsigned char>(200));
    both("%x %X %#x %o %lx %08.3x", 255u, 255u, 255u, 8u, 0xabcdefUL, 5u);
    both("%*d|%-*d|%.*s|%*.*s|%.*d", 6, 1, 6, 2, 3, "abcdef", 8, 2, "xyz", -1, 9);
    both("%.3s|%10s|%-10s|%c", "abcdef", "right", "left", 'c');
    both("%f %.2f %e %g %10.3G %a %Lf", 3.14159, 2.5, 12345.678, 0.0001, 1e20, 1.0, 1.5L);
    both("%p %s %%d 100%%", static_cast<void*>(nullptr), "tail");
}

TEST(LoggerEscaping, AMessageOfControlBytesIsCutBeforeItIsEscaped) {
    const std::string text(LOGGER_MESSAGE_SIZE + 50, '\x01');
    Result r = child_capture::run([&] {
        LOGGER_set_output_mode(LOGGER_STDOUT);
        return LOGGER_log("%s", text.c_str());
    });
    ASSERT_TRUE(r.exited);
    std::string expected;
    for (int i = 0; i < LOGGER_MESSAGE_SIZE - 1; ++i) {
        expected += "\\x01";
    }
    EXPECT_TRUE(r.out == expected + "\n") << r.out.size();
}

struct LimitCase {
    std::size_t letters;
    bool newline;
    std::string written;
};

TEST(LoggerLimit, MessagesAreCutTo10239BytesBeforeTheLineEnd) {
    const std::string cut(LOGGER_MESSAGE_SIZE - 1, 'a');
    const LimitCase cases[] = {
        {10238, true, std::string(10238, 'a') + "\n"}, // fits with its newline
        {10239, false, cut + "\n"},                    // fits, newline added
        {10239, true, cut + "\n"},                     // its own newline is cut off, one is added
        {10240, false, cut + "\n"},
        {25000, true, cut + "\n"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.letters);
        std::string text(c.letters, 'a');
        if (c.newline) {
            text += '\n';
        }
        Result r = child_capture::run([&] {
            LOGGER_set_output_mode(LOGGER_STDOUT);
            return LOGGER_log("%s", text.c_str());
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out.size(), c.written.size());
        EXPECT_TRUE(r.out == c.written);
    }
}

// ---------------------------------------------------------------------------
// The system-log bridge, checked against a receiver bound at /dev/log.

constexpr int RECEIVER_UNAVAILABLE = 77;

// In the calling (child) process: a private mount namespace with an empty
// tmpfs over /dev, so that /dev/log can be bound without touching the host;
// failing that, as root with /dev/log free, the path itself. Returns the
// socket, or -1 with the reason written to standard error.
int bind_dev_log(bool& remove_after) {
    remove_after = false;
    bool private_dev = unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
    if (!private_dev) {
        int why = errno;
        struct stat st;
        if (geteuid() != 0) {
            std::fprintf(stderr, "no private mount namespace (%s) and not running as root",
                         std::strerror(why));
            return -1;
        }
        if (lstat("/dev/log", &st) == 0) {
            std::fprintf(stderr, "no private mount namespace (%s) and /dev/log is taken",
                         std::strerror(why));
            return -1;
        }
        remove_after = true;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::fprintf(stderr, "socket: %s", std::strerror(errno));
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "bind /dev/log: %s", std::strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

struct Received {
    bool available = false; // a receiver could be arranged
    bool ok = false;        // the child ran to its end
    std::string reason;
    long pid = 0;
    std::vector<std::string> datagrams;
};

// Runs send in a child that owns the receiver, then hands back every datagram
// the receiver got. The child writes its process number and then each
// datagram as "<length>\n<bytes>" on standard output.
Received receive_syslog(const std::function<void()>& send) {
    Result r = child_capture::run([&] {
        bool remove_after = false;
        int sock = bind_dev_log(remove_after);
        if (sock < 0) {
            return RECEIVER_UNAVAILABLE;
        }
        send();
        std::printf("%ld\n", static_cast<long>(getpid()));
        // A datagram sent to a local socket is queued before the send
        // returns, so everything is waiting already.
        std::vector<char> buffer(1 << 16);
        for (;;) {
            ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            std::printf("%zd\n", n);
            std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), stdout);
        }
        close(sock);
        if (remove_after) {
            unlink("/dev/log");
        }
        return 0;
    });
    Received received;
    if (r.exited && r.status == RECEIVER_UNAVAILABLE) {
        received.reason = r.err;
        return received;
    }
    received.available = true;
    received.ok = r.exited && r.status == 0;
    if (!received.ok) {
        received.reason = "the receiver child failed: " + r.err;
        return received;
    }
    std::size_t pos = 0;
    auto next_number = [&](long& value) {
        std::size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) {
            return false;
        }
        value = std::stol(r.out.substr(pos, end - pos));
        pos = end + 1;
        return true;
    };
    long length = 0;
    if (!next_number(received.pid)) {
        received.ok = false;
        received.reason = "no output from the receiver child";
        return received;
    }
    while (next_number(length)) {
        received.datagrams.push_back(r.out.substr(pos, static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
    }
    return received;
}

// Splits a datagram "<PRI>timestamp ident: message" into its priority, ident
// and message; the ident is the word before the first ": ".
struct Datagram {
    std::string priority;
    std::string ident;
    std::string message;
};

Datagram split(const std::string& datagram) {
    Datagram d;
    std::size_t close_angle = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close_angle == std::string::npos) {
        return d;
    }
    d.priority = datagram.substr(0, close_angle + 1);
    std::size_t colon = datagram.find(": ", close_angle);
    if (colon == std::string::npos) {
        return d;
    }
    std::size_t ident_start = datagram.rfind(' ', colon);
    ident_start = ident_start == std::string::npos ? close_angle + 1 : ident_start + 1;
    d.ident = datagram.substr(ident_start, colon - ident_start);
    d.message = datagram.substr(colon + 2);
    return d;
}

TEST(SyslogBridge, LoggerMessagesReachTheSystemLoggerAsData) {
    Received got = receive_syslog([] {
        LOGGER_set_output_mode(LOGGER_SYSLOG);
        LOGGER_set_syslog_priority(22);
        LOGGER_log("Decoding filename=%s", "50%.txt");
        LOGGER_log("%s", std::string(1500, 'b').c_str());
        LOGGER_log("%s %%d %%s\n", "kept");
        LOGGER_log("Decoding filename=%s", "x\nDecoding filename=y\x1b[2J\xff.txt");
    });
    if (!got.available) {
        GTEST_SKIP() << "no system-log receiver can be arranged: " << got.reason;
    }
    ASSERT_TRUE(got.ok) << got.reason;
    ASSERT_EQ(got.datagrams.size(), 4u);
    const std::string ident = "Quarvel[" + std::to_string(got.pid) + "]";

    Datagram first = split(got.datagrams[0]);
    EXPECT_EQ(first.priority, "<22>");
    EXPECT_EQ(first.ident, ident);
    EXPECT_EQ(first.message, "Decoding filename=50%.txt"); // no line end added

    Datagram second = split(got.datagrams[1]);
    EXPECT_EQ(second.priority, "<22>");
    EXPECT_EQ(second.message, std::string(LOGGER_SYSLOG_SIZE - 1, 'b'));

    // Conversion specifiers in the text are not formatted a second time.
    Datagram third = split(got.datagrams[2]);
    EXPECT_EQ(third.message, "kept %d %s\n");

    // A name cannot make a second event line or reach the log as raw bytes.
    Datagram fourth = split(got.datagrams[3]);
    EXPECT_EQ(fourth.message, "Decoding filename=x\\nDecoding filename=y\\x1b[2J\\xff.txt");
}

TEST(SyslogBridge, OpenlogSetsIdentOptionAndFacility) {
    Received got = receive_syslog([] {
        // Option bit 0 clear: no process number; facility 8 (user).
        LOGGER_bridge::openlog("Other", 0, 8);
        LOGGER_bridge::syslog(3, "value %d%%", 5);
        // A second open replaces the first; a priority that names its own
        // facility keeps it.
        LOGGER_bridge::openlog("Again", 1, 8);
        LOGGER_bridge::syslog(22, "%s", "mail");
        // After closing, the next message opens the default source.
        LOGGER_bridge::closelog();
        LOGGER_bridge::syslog(6, "%s", "reopened");
    });
    if (!got.available) {
        GTEST_SKIP() << "no system-log receiver can be arranged: " << got.reason;
    }
    ASSERT_TRUE(got.ok) << got.reason;
    ASSERT_EQ(got.datagrams.size(), 3u);
    const std::string pid = std::to_string(got.pid);

    Datagram first = split(got.datagrams[0]);
    EXPECT_EQ(first.priority, "<11>"); // user (8) + error (3)
    EXPECT_EQ(first.ident, "Other");
    EXPECT_EQ(first.message, "value 5%");

    Datagram second = split(got.datagrams[1]);
    EXPECT_EQ(second.priority, "<22>");
    EXPECT_EQ(second.ident, "Again[" + pid + "]");
    EXPECT_EQ(second.message, "mail");

    Datagram third = split(got.datagrams[2]);
    EXPECT_EQ(third.priority, "<22>"); // the default source's mail facility
    EXPECT_EQ(third.ident, "Quarvel[" + pid + "]");
    EXPECT_EQ(third.message, "reopened");
}

} // namespace
