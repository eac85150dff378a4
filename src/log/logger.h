// Logger: every message of the program goes through LOGGER_log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// Source position for diagnostics: "%s:%d:" is filled with FL. The build maps
// the source directory away, so __FILE__ is relative to the repository.
#define FL __FILE__, __LINE__

enum LOGGER_mode {
    LOGGER_STDERR = 1,
    LOGGER_STDOUT = 2,
    LOGGER_FILE = 3,
    LOGGER_SYSLOG = 4,
};

constexpr int LOGGER_MESSAGE_SIZE = 10240; // formatted message buffer, bytes
constexpr int LOGGER_SYSLOG_SIZE = 1024;   // system-log text buffer, bytes

// The process's channel: where the messages of every run go that does not
// choose its own (a program sets it before its runs begin; the values are
// read, never changed, by the runs).
int LOGGER_set_output_mode(int mode);
int LOGGER_set_syslog_priority(int priority);
// Stream used by mode 3; the caller keeps ownership. nullptr clears it.
int LOGGER_set_output_stream(std::FILE* stream);
int LOGGER_get_output_mode();
int LOGGER_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// LOGGER_log with the arguments in a va_list.
int LOGGER_vlog(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
// Called around every message written to standard output or standard error
// (stream), with after false just before the message and true just after
// it. A front end that keeps a line of its own on the terminal (the
// progress line) clears it there and draws it again. nullptr: no hook.
using LOGGER_line_hook = std::function<void(std::FILE* stream, bool after)>;

// Text as the log shows the text of a message's arguments: control bytes
// (a line end too), the C1 controls and bytes of no well-formed UTF-8
// sequence as escapes (\n, \r, \t, \xHH); for other outputs that show
// what a mail holds, such as the part tree.
std::string LOGGER_escaped(std::string_view text);

// What a message is, from the level word its text carries.
enum class LOGGER_level { info, debug, warning, error };

// Where the messages of one run go: set by the run, in its own context, so
// that nothing another run on another thread sees changes. mode 0: the
// process's channel, else a LOGGER_mode for this run alone; line_hook:
// called around each message written to standard output or standard error;
// sink: when set, every message (escaped, without its line end) goes to it
// instead of a channel.
struct LOGGER_run_settings {
    int mode = 0;
    LOGGER_line_hook line_hook;
    std::function<void(LOGGER_level level, std::string_view text)> sink;
};
// The current run context's settings; LOGGER_clear_run puts the defaults back.
void LOGGER_set_run(LOGGER_run_settings settings);
void LOGGER_clear_run();
// The channel a message of the current run goes to (a LOGGER_mode).
int LOGGER_get_run_mode();
// The error of the first message of the current run context that could not
// be written in full since the last call (its stream in *stream when stream
// is not nullptr), or 0 when every one was; the record is cleared. The
// system log reports no failure.
int LOGGER_take_write_error(std::FILE** stream);

// The system-log bridge. Kept in its own namespace so the names do not
// collide with the C library's syslog(3) functions, onto which they map.
namespace LOGGER_bridge {
void openlog(const char* ident, int option, int facility);
void syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void closelog();
} // namespace LOGGER_bridge
