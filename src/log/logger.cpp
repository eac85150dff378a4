#include "log/logger.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

struct LoggerState {
    int output_mode = LOGGER_STDERR;
    int syslog_priority = 0;
    std::FILE* output_stream = nullptr;
};
LoggerState logger;

struct BridgeState {
    bool open = false;
    std::string ident; // handed to openlog(3), which keeps the pointer
};
BridgeState bridge;

// The source opened by the first system-log message: ident "Quarvel" with the
// process number (option bit 0), mail facility.
constexpr const char* DEFAULT_IDENT = "Quarvel";
constexpr int DEFAULT_OPTION = 1;
constexpr int DEFAULT_FACILITY = 16;

} // namespace

int LOGGER_set_output_mode(int mode) {
    logger.output_mode = mode;
    return 0;
}

int LOGGER_set_syslog_priority(int priority) {
    logger.syslog_priority = priority;
    return 0;
}

int LOGGER_set_output_stream(std::FILE* stream) {
    logger.output_stream = stream;
    return 0;
}

int LOGGER_log(const char* format, ...) {
    // The bounded formatter cuts a longer message to LOGGER_MESSAGE_SIZE - 1
    // bytes and always terminates it.
    char message[LOGGER_MESSAGE_SIZE];
    message[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        if (std::vsnprintf(message, sizeof message, format, ap) < 0) {
            message[0] = '\0';
        }
        va_end(ap);
    }

    std::size_t length = std::strlen(message);
    const char* line_end = (length == 0 || message[length - 1] != '\n') ? "\n" : "";

    // The message is written as it stands: a '%' in a file name is printed
    // as one '%', and the system-log channel passes the text as data.
    switch (logger.output_mode) {
    case LOGGER_STDERR:
        std::fprintf(stderr, "%s%s", message, line_end);
        break;
    case LOGGER_STDOUT:
        std::fprintf(stdout, "%s%s", message, line_end);
        std::fflush(stdout);
        break;
    case LOGGER_FILE:
        if (logger.output_stream != nullptr) {
            std::fprintf(logger.output_stream, "%s%s", message, line_end);
            std::fflush(logger.output_stream);
        }
        break;
    case LOGGER_SYSLOG:
        LOGGER_bridge::syslog(logger.syslog_priority, "%s", message);
        break;
    default:
        std::fprintf(stdout, "LOGGER-Default: %s%s", message, line_end);
        break;
    }
    return 0;
}

namespace LOGGER_bridge {

void openlog(const char* ident, int option, int facility) {
    // Copied before closing: the caller may hand in the text now held.
    std::string name = ident != nullptr ? ident : "";
    if (bridge.open) {
        closelog();
    }
    bridge.ident = std::move(name);
    // Bit 0 of the option adds the process number to the ident. The facility
    // is already in syslog(3)'s encoding: 16 is LOG_MAIL.
    int flags = (option & 1) ? LOG_PID : 0;
    ::openlog(bridge.ident.c_str(), flags, facility);
    bridge.open = true;
}

void syslog(int priority, const char* format, ...) {
    if (!bridge.open) {
        openlog(DEFAULT_IDENT, DEFAULT_OPTION, DEFAULT_FACILITY);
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
    if (bridge.open) {
        ::closelog();
        bridge.open = false;
    }
}

} // namespace LOGGER_bridge
