// The progress line: bytes read (of the total, when the input's size is
// known), messages, files written, MB/s and the time left.
//
// The library calls back once per block of input read; the clock is read
// only after PROGRESS_CHECK_BYTES more bytes (or at each block while the
// line is cleared), and the line is drawn at most every
// PROGRESS_INTERVAL_NS, so a run pays a few hundred clock reads and writes
// in all. Report and log lines written to the same terminal are kept whole:
// the hook before each log line clears the progress line (carriage return,
// clear to end of line), and the hook after it draws the line again below
// it, with the figures of the last block read.
#include "cli/progress.h"


#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint64_t PROGRESS_AUTO_BYTES = 64ULL * 1024 * 1024; // larger inputs show it
constexpr std::uint64_t PROGRESS_CHECK_BYTES = 1024 * 1024;        // input between clock reads
constexpr std::int64_t PROGRESS_INTERVAL_NS = 250'000'000;         // between two drawings
constexpr std::int64_t PROGRESS_RATE_AFTER_NS = 500'000'000;       // before a rate is shown
constexpr int PROGRESS_DEFAULT_WIDTH = 80;

struct ProgressState {
    PROGRESS_mode mode = PROGRESS_mode::automatic;
    bool quiet = false;

    bool active = false;           // this run shows the line
    bool drawn = false;            // the line stands on the terminal now
    bool clear_for_stdout = false; // standard output is a terminal too
    bool total_known = false;
    std::uint64_t total = 0;
    std::uint64_t checked_at = 0; // bytes read at the last clock read
    std::int64_t start_ns = 0;
    std::int64_t drawn_ns = 0;
    int width = PROGRESS_DEFAULT_WIDTH;
    bool have_figures = false; // a block was read: figures holds its totals
    quarvel::Progress figures;
};
ProgressState progress;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The line being formed, cut where the terminal would wrap it: a wrapped
// line is not drawn again in place.
struct Line {
    char text[256] = {};
    std::size_t length = 0;
    std::size_t room = 0;

    explicit Line(int width) {
        std::size_t cols = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
        room = cols < sizeof text ? cols : sizeof text - 1;
    }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length >= room) {
            return;
        }
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(text + length, room - length + 1, format, ap);
        va_end(ap);
        if (n > 0) {
            length += static_cast<std::size_t>(n) < room - length ? static_cast<std::size_t>(n)
                                                                  : room - length;
        }
    }
    // A time as "12.3 s" under a minute, else "4:05" or "1:02:03".
    void add_duration(double seconds, const char* what) {
        if (seconds < 59.95) {
            add(", %.1f s %s", seconds, what);
            return;
        }
        const auto whole = static_cast<long long>(seconds + 0.5);
        if (whole >= 3600) {
            add(", %lld:%02lld:%02lld %s", whole / 3600, whole / 60 % 60, whole % 60, what);
        } else {
            add(", %lld:%02lld %s", whole / 60, whole % 60, what);
        }
    }
};

// The line's text: "52.3 of 209.7 MB (24%), 311 messages, 1450 files,
// 85.2 MB/s, 1.8 s left"; at the end the time taken instead of the time
// left. The rate and the time left wait for half a second of figures.
void line_text(Line& line, const quarvel::Progress& p, std::int64_t now, bool done) {
    if (progress.total_known) {
        const std::uint64_t percent =
            p.bytes_read >= progress.total ? 100 : p.bytes_read * 100 / progress.total;
        line.add("%.1f of %.1f MB (%llu%%)", static_cast<double>(p.bytes_read) / 1e6,
                 static_cast<double>(progress.total) / 1e6,
                 static_cast<unsigned long long>(percent));
    } else {
        line.add("%.1f MB read", static_cast<double>(p.bytes_read) / 1e6);
    }
    line.add(", %llu %s", static_cast<unsigned long long>(p.messages),
             p.messages == 1 ? "message" : "messages");
    line.add(", %llu %s", static_cast<unsigned long long>(p.files_written),
             p.files_written == 1 ? "file" : "files");
    const std::int64_t elapsed = now - progress.start_ns;
    if (elapsed >= PROGRESS_RATE_AFTER_NS || (done && elapsed > 0)) {
        const double seconds = static_cast<double>(elapsed) / 1e9;
        const double rate = static_cast<double>(p.bytes_read) / seconds; // bytes per second
        line.add(", %.1f MB/s", rate / 1e6);
        if (done) {
            line.add_duration(seconds, "taken");
        } else if (progress.total_known && rate > 0 && p.bytes_read < progress.total) {
            const double left = static_cast<double>(progress.total - p.bytes_read) / rate;
            line.add_duration(left, "left");
        }
    }
}

void draw(const quarvel::Progress& p, std::int64_t now, bool done) {
    Line line(progress.width);
    line_text(line, p, now, done);
    // One write: carriage return, the line, clear to the end of the line.
    char out[sizeof line.text + 8];
    const int n = std::snprintf(out, sizeof out, "\r%s\x1b[K%s", line.text, done ? "\n" : "");
    std::fwrite(out, 1, n > 0 ? static_cast<std::size_t>(n) : 0, stderr);
    std::fflush(stderr);
    progress.drawn = !done;
    progress.drawn_ns = now;
}

// The run's callback, after each block of input read and, finished, once
// after the unpack: the last drawing, with the totals.
void on_progress(const quarvel::Progress& p, bool finished) {
    if (finished) {
        if (progress.active) {
            draw(p, now_ns(), true);
            progress.active = false;
        }
        return;
    }
    progress.figures = p;
    progress.have_figures = true;
    if (progress.drawn && p.bytes_read - progress.checked_at < PROGRESS_CHECK_BYTES) {
        return;
    }
    progress.checked_at = p.bytes_read;
    const std::int64_t now = now_ns();
    if (now - progress.drawn_ns >= PROGRESS_INTERVAL_NS) {
        draw(p, now, false);
    }
}

// A log message is about to be written to stream.
void on_log_line(std::FILE* stream) {
    if (!progress.drawn) {
        return;
    }
    if (stream == stderr || progress.clear_for_stdout) {
        static const char clear[] = "\r\x1b[K";
        std::fwrite(clear, 1, sizeof clear - 1, stderr);
        std::fflush(stderr);
        progress.drawn = false;
    }
}

// A log message was written to stream: the line it cleared is drawn again
// below it at once, rather than at the next block read.
void after_log_line(std::FILE*) {
    if (progress.active && !progress.drawn && progress.have_figures) {
        draw(progress.figures, now_ns(), false);
    }
}

// The input's size when it is a regular file (standard input included).
bool input_size(const char* input, std::uint64_t& size) {
    struct stat st {};
    const int r = std::strcmp(input, "-") == 0 ? fstat(STDIN_FILENO, &st) : stat(input, &st);
    if (r != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

} // namespace

int PROGRESS_init() {
    progress = ProgressState{};
    return 0;
}

int PROGRESS_set_mode(PROGRESS_mode mode) {
    progress.mode = mode;
    return 0;
}

int PROGRESS_set_quiet() {
    progress.quiet = true;
    return 0;
}

int PROGRESS_start(const char* input, quarvel::Options& options) {
    if (progress.quiet || progress.mode == PROGRESS_mode::off || !isatty(STDERR_FILENO)) {
        return 0;
    }
    progress.total_known = input_size(input, progress.total);
    if (progress.mode == PROGRESS_mode::automatic &&
        !(progress.total_known && progress.total > PROGRESS_AUTO_BYTES)) {
        return 0;
    }
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        progress.width = ws.ws_col;
    }
    progress.clear_for_stdout = isatty(STDOUT_FILENO) != 0;
    progress.active = true;
    progress.drawn = false;
    progress.checked_at = 0;
    progress.start_ns = now_ns();
    options.progress = on_progress;
    options.before_log_line = on_log_line;
    options.after_log_line = after_log_line;
    return 0;
}
