#include "log/logger.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/charset.h"
#include "support/run_context.h"

// The run's own settings, in its context.
struct LOGGER_settings {
    LOGGER_run_settings run;
};
// The first message of the run that could not be written in full since it
// was last asked for (LOGGER_take_write_error): its stream and the error.
struct LOGGER_state {
    std::FILE* write_stream = nullptr;
    int write_error = 0;
};
struct LOGGER_record : LOGGER_settings, LOGGER_state {};
QV_CONTEXT_RECORD(LOGGER_record, LOGGER_settings)

namespace {

LOGGER_record& logger_record() {
    return QV_context::record(&QV_context::Records::logger);
}

// The process's channel. A program sets it before its runs; runs on any
// thread read it, so each value is read and written whole.
struct ProcessChannel {
    std::atomic<int> output_mode{LOGGER_STDERR};
    std::atomic<int> syslog_priority{0};
    std::atomic<std::FILE*> output_stream{nullptr};
};
ProcessChannel& process_channel() {
    static ProcessChannel channel;
    return channel;
}

// The system log's connection is the process's (openlog(3) keeps one per
// process): opened once, under a lock.
// Notes the first message of the run that could not be written in full.
void note_write_failure(std::FILE* stream, int error) {
    LOGGER_state& state = logger_record();
    if (state.write_error == 0) {
        state.write_stream = stream;
        state.write_error = error != 0 ? error : EIO;
    }
}

struct BridgeState {
    std::mutex lock;
    bool open = false;
    std::string ident; // handed to openlog(3), which keeps the pointer
};
BridgeState& bridge() {
    static BridgeState state;
    return state;
}

// The source opened by the first system-log message: ident "Quarvel" with the
// process number (option bit 0), mail facility.
constexpr const char* DEFAULT_IDENT = "Quarvel";
constexpr int DEFAULT_OPTION = 1;
constexpr int DEFAULT_FACILITY = 16;

// One formatted message, cut to LOGGER_MESSAGE_SIZE - 1 bytes as the bounded
// formatter cuts it, and for each byte whether it came from an argument (a
// file name, a header value, a line of the mail) or from the format's own
// text, which is the program's.
struct Message {
    char text[LOGGER_MESSAGE_SIZE];
    bool from_argument[LOGGER_MESSAGE_SIZE];
    std::size_t length = 0;

    static constexpr std::size_t capacity = LOGGER_MESSAGE_SIZE - 1;
    bool full() const { return length >= capacity; }
    void append(const char* bytes, std::size_t n, bool argument) {
        if (n > capacity - length) {
            n = capacity - length;
        }
        std::memcpy(text + length, bytes, n);
        std::memset(from_argument + length, argument ? 1 : 0, n);
        length += n;
    }
    // Formats one conversion (its directive, with its argument) in place.
    template <typename T> void append_converted(const char* directive, T value) {
        const std::size_t room = LOGGER_MESSAGE_SIZE - length;
        int n = std::snprintf(text + length, room, directive, value);
        if (n <= 0) {
            return;
        }
        std::size_t written =
            static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
        std::memset(from_argument + length, 1, written);
        length += written;
    }
};

// Formats the message as the standard formatter does, converting one
// conversion at a time so that the bytes of each argument are known. The
// compiler checks every format against its arguments, so each argument is
// taken with the type its conversion names.
void format_message(Message& m, const char* format, va_list ap, int saved_errno) {
    enum class Size { plain, hh, h, l, ll, j, z, t, L };
    const char* p = format;
    while (*p != '\0' && !m.full()) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            std::size_t n = next != nullptr ? static_cast<std::size_t>(next - p) : std::strlen(p);
            m.append(p, n, false);
            p += n;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            m.append("%", 1, false);
            ++p;
            continue;
        }
        // The conversion, with any '*' replaced by its argument's value.
        char directive[64] = "%";
        std::size_t used = 1;
        bool too_long = false;
        auto add = [&](const char* piece, std::size_t n) {
            if (used + n >= sizeof directive) {
                too_long = true;
                return;
            }
            std::memcpy(directive + used, piece, n);
            used += n;
            directive[used] = '\0';
        };
        auto add_number = [&](int value) {
            char digits[16];
            int n = std::snprintf(digits, sizeof digits, "%d", value);
            add(digits, static_cast<std::size_t>(n));
        };
        std::size_t flags = std::strspn(p, "-+ #0'I");
        add(p, flags);
        p += flags;
        if (*p == '*') {
            add_number(va_arg(ap, int)); // a negative width is the '-' flag and the width
            ++p;
        } else {
            std::size_t digits = std::strspn(p, "0123456789");
            add(p, digits);
            p += digits;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(ap, int);
                ++p;
                if (precision >= 0) { // a negative precision counts as none
                    add(".", 1);
                    add_number(precision);
                }
            } else {
                std::size_t digits = std::strspn(p, "0123456789");
                add(".", 1);
                add(p, digits);
                p += digits;
            }
        }
        Size size = Size::plain;
        const char* size_start = p;
        if (p[0] == 'h' && p[1] == 'h') {
            size = Size::hh;
            p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Size::ll;
            p += 2;
        } else if (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'L' ||
                   *p == 'q' || *p == 'Z') {
            size = *p == 'h'   ? Size::h
                   : *p == 'l' ? Size::l
                   : *p == 'j' ? Size::j
                   : *p == 't' ? Size::t
                   : *p == 'L' ? Size::L
                   : *p == 'q' ? Size::ll
                               : Size::z;
            ++p;
        }
        add(size_start, static_cast<std::size_t>(p - size_start));
        const char conversion = *p;
        if (conversion != '\0') {
            add(p, 1);
            ++p;
        }
        if (too_long) {
            m.append(start, std::strlen(start), false);
            return;
        }
        switch (conversion) {
        case 'd':
        case 'i':
            switch (size) {
            case Size::l:
                m.append_converted(directive, va_arg(ap, long));
                break;
            case Size::ll:
            case Size::L:
                m.append_converted(directive, va_arg(ap, long long));
                break;
            case Size::j:
                m.append_converted(directive, va_arg(ap, std::intmax_t));
                break;
            case Size::z:
                m.append_converted(directive, va_arg(ap, std::make_signed_t<std::size_t>));
                break;
            case Size::t:
                m.append_converted(directive, va_arg(ap, std::ptrdiff_t));
                break;
            default:
                m.append_converted(directive, va_arg(ap, int));
                break;
            }
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (size) {
            case Size::l:
                m.append_converted(directive, va_arg(ap, unsigned long));
                break;
            case Size::ll:
            case Size::L:
                m.append_converted(directive, va_arg(ap, unsigned long long));
                break;
            case Size::j:
                m.append_converted(directive, va_arg(ap, std::uintmax_t));
                break;
            case Size::z:
                m.append_converted(directive, va_arg(ap, std::size_t));
                break;
            case Size::t:
                m.append_converted(directive, va_arg(ap, std::make_unsigned_t<std::ptrdiff_t>));
                break;
            default:
                m.append_converted(directive, va_arg(ap, unsigned int));
                break;
            }
            break;
        case 'c':
            if (size == Size::l) {
                m.append_converted(directive, va_arg(ap, std::wint_t));
            } else {
                m.append_converted(directive, va_arg(ap, int));
            }
            break;
        case 's':
            if (size == Size::l) {
                m.append_converted(directive, va_arg(ap, const wchar_t*));
            } else {
                m.append_converted(directive, va_arg(ap, const char*));
            }
            break;
        case 'p':
            m.append_converted(directive, va_arg(ap, void*));
            break;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            if (size == Size::L) {
                m.append_converted(directive, va_arg(ap, long double));
            } else {
                m.append_converted(directive, va_arg(ap, double));
            }
            break;
        case 'n':
            (void)va_arg(ap, void*); // a count is never stored
            break;
        case 'm': {
            const char* reason = std::strerror(saved_errno);
            m.append(reason, std::strlen(reason), true);
            break;
        }
        default:
            // Not a conversion the formatter knows: its argument cannot be
            // taken, so the rest of the format is written as it stands.
            m.append(start, std::strlen(start), false);
            return;
        }
    }
}

void append_escaped_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
        break;
    }
}

// Appends text escaped: every control byte (0x00-0x1F, 0x7F) as an escape
// (\n, \r, \t, else \xHH), as is every byte from 0x80 up that is not part
// of a well-formed UTF-8 sequence, and both bytes of the C1 controls
// U+0080-U+009F; UTF-8 letters and signs stay as they are.
void append_escaped(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        if (c < 0x20 || c == 0x7F) {
            append_escaped_byte(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            std::size_t n = QV_charset::utf8_sequence(text.substr(i, 4));
            const bool c1_control = n == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F;
            if (n == 0 || c1_control) {
                n = n == 0 ? 1 : n;
                for (std::size_t k = 0; k < n; ++k) {
                    append_escaped_byte(out, bytes[i + k]);
                }
            } else {
                out.append(text.data() + i, n);
            }
            i += n;
        }
    }
}

// The message as it is shown. The format's own text stays as it is; the
// text of each argument is escaped (append_escaped), a UTF-8 sequence counted
// only within one argument's bytes. So no name, header value or line of a
// mail can start a line of its own or send a terminal control sequence. Only
// a line end that ends the whole message is kept, wherever it came from,
// since the logger ends the line there anyway.
std::string shown_text(const Message& m) {
    std::string out;
    out.reserve(m.length + 16);
    std::size_t end = m.length;
    const bool final_line_end = end > 0 && m.text[end - 1] == '\n';
    if (final_line_end) {
        --end;
    }
    std::size_t i = 0;
    while (i < end) {
        std::size_t run = i;
        while (run < end && m.from_argument[run] == m.from_argument[i]) {
            ++run;
        }
        if (m.from_argument[i]) {
            append_escaped(out, std::string_view(m.text + i, run - i));
        } else {
            out.append(m.text + i, run - i);
        }
        i = run;
    }
    if (final_line_end) {
        out += '\n';
    }
    return out;
}
} // namespace

std::string LOGGER_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_escaped(out, text);
    return out;
}

int LOGGER_set_output_mode(int mode) {
    process_channel().output_mode = mode;
    return 0;
}

int LOGGER_get_output_mode() {
    return process_channel().output_mode;
}

int LOGGER_set_syslog_priority(int priority) {
    process_channel().syslog_priority = priority;
    return 0;
}

int LOGGER_set_output_stream(std::FILE* stream) {
    process_channel().output_stream = stream;
    return 0;
}

void LOGGER_set_run(LOGGER_run_settings settings) {
    logger_record().run = std::move(settings);
}

void LOGGER_clear_run() {
    logger_record().run = LOGGER_run_settings{};
}

int LOGGER_get_run_mode() {
    const int mode = logger_record().run.mode;
    return mode != 0 ? mode : LOGGER_get_output_mode();
}

int LOGGER_take_write_error(std::FILE** stream) {
    LOGGER_state& state = logger_record();
    if (stream != nullptr) {
        *stream = state.write_stream;
    }
    const int error = state.write_error;
    state.write_stream = nullptr;
    state.write_error = 0;
    return error;
}

namespace {
// Writes one message to a standard stream, inside the line hook's calls.
void write_standard(const LOGGER_line_hook& hook, std::FILE* stream, const char* prefix,
                    const std::string& text, const char* line_end, bool flush) {
    if (hook) {
        hook(stream, false);
    }
    if (std::fprintf(stream, "%s%s%s", prefix, text.c_str(), line_end) < 0 ||
        (flush && std::fflush(stream) != 0)) {
        note_write_failure(stream, errno);
    }
    if (hook) {
        hook(stream, true);
    }
}

LOGGER_level level_of(const char* format) {
    if (format == nullptr) {
        return LOGGER_level::info;
    }
    if (std::strstr(format, ":ERROR:") != nullptr) {
        return LOGGER_level::error;
    }
    if (std::strstr(format, ":WARNING:") != nullptr) {
        return LOGGER_level::warning;
    }
    if (std::strstr(format, ":DEBUG:") != nullptr) {
        return LOGGER_level::debug;
    }
    return LOGGER_level::info;
}
} // namespace

int LOGGER_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = LOGGER_vlog(format, ap);
    va_end(ap);
    return result;
}

int LOGGER_vlog(const char* format, va_list ap) {
    const int saved_errno = errno; // for %m, as the formatter would use it
    Message message;
    if (format != nullptr) {
        format_message(message, format, ap, saved_errno);
    }

    // The message is written as it stands, but for the bytes that came from
    // its arguments, which are shown escaped (see shown_text): a '%' in a
    // file name is printed as one '%', and the system-log channel passes the
    // text as data.
    const std::string text = shown_text(message);
    const LOGGER_run_settings& run = logger_record().run;
    if (run.sink) {
        std::string_view line(text);
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        run.sink(level_of(format), line);
        return 0;
    }
    const char* line_end = (text.empty() || text.back() != '\n') ? "\n" : "";
    ProcessChannel& channel = process_channel();
    switch (run.mode != 0 ? run.mode : channel.output_mode.load()) {
    case LOGGER_STDERR:
        write_standard(run.line_hook, stderr, "", text, line_end, false);
        break;
    case LOGGER_STDOUT:
        write_standard(run.line_hook, stdout, "", text, line_end, true);
        break;
    case LOGGER_FILE:
        if (std::FILE* stream = channel.output_stream.load();
            stream != nullptr && (std::fprintf(stream, "%s%s", text.c_str(), line_end) < 0 ||
                                  std::fflush(stream) != 0)) {
            note_write_failure(stream, errno);
        }
        break;
    case LOGGER_SYSLOG:
        LOGGER_bridge::syslog(channel.syslog_priority, "%s", text.c_str());
        break;
    default:
        write_standard(run.line_hook, stdout, "LOGGER-Default: ", text, line_end, false);
        break;
    }
    return 0;
}

namespace LOGGER_bridge {

namespace {
void open_locked(BridgeState& state, const char* ident, int option, int facility) {
    // Copied before closing: the caller may hand in the text now held.
    std::string name = ident != nullptr ? ident : "";
    if (state.open) {
        ::closelog();
        state.open = false;
    }
    state.ident = std::move(name);
    // Bit 0 of the option adds the process number to the ident. The facility
    // is already in syslog(3)'s encoding: 16 is LOG_MAIL.
    int flags = (option & 1) ? LOG_PID : 0;
    ::openlog(state.ident.c_str(), flags, facility);
    state.open = true;
}
} // namespace

void openlog(const char* ident, int option, int facility) {
    BridgeState& state = bridge();
    std::lock_guard<std::mutex> hold(state.lock);
    open_locked(state, ident, option, facility);
}

void syslog(int priority, const char* format, ...) {
    {
        BridgeState& state = bridge();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!state.open) {
            open_locked(state, DEFAULT_IDENT, DEFAULT_OPTION, DEFAULT_FACILITY);
        }
    }
    // The text is cut to LOGGER_SYSLOG_SIZE - 1 bytes.
    char text[LOGGER_SYSLOG_SIZE];
    text[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        if (std::vsnprintf(text, sizeof text, format, ap) < 0) {
            text[0] = '\0';
        }
        va_end(ap);
    }
    // The priority carries facility and level as syslog(3) encodes them
    // (22 is mail.info); a priority without a facility uses the one opened.
    ::syslog(priority, "%s", text);
}

void closelog() {
    BridgeState& state = bridge();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.open) {
        ::closelog();
        state.open = false;
    }
}

} // namespace LOGGER_bridge
