// The command-line front end: turns one argument vector into one unpack run.
#include "cli/main.h"

#include "cli/progress.h"
#include "engine/manifest.h"
#include "engine/mime.h"
#include "headers/mime_headers.h"
#include "log/logger.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef QUARVEL_VERSION_TEXT
#define QUARVEL_VERSION_TEXT "v1.0.0.0"
#endif
#ifndef QUARVEL_BUILD_HOST
#define QUARVEL_BUILD_HOST ""
#endif

namespace {

// The output directory of a run without -d. Its address tells such a run from
// one given "-d ." explicitly: only the latter creates the directory.
const char BUILTIN_OUTPUT_DIR[] = ".";

constexpr int BUILD_CODE = 33;
constexpr int EXIT_USAGE = 1; // no input, unrecognised option, -h, -V
constexpr int EXIT_INFO = 0;  // --version, --buildcodes
constexpr int OUTPUT_DIR_MODE = 0700;
constexpr int SYSLOG_PRIORITY_MAIL_INFO = 22; // mail facility (16) plus info level (6)
constexpr int RENAME_INFIX = 1;
constexpr int RENAME_PREFIX = 2;
constexpr int RENAME_POSTFIX = 3;

// The front end's own settings of a run, beside the engine's.
struct FrontEndState {
    const char* json_path = nullptr; // --json: where the manifest goes ("-": standard output)
    bool tree = false;               // --tree: print the part tree after the run
    bool syslog = false;             // the log channel is the system log
};
FrontEndState front;

const char VERSION_LINE[] =
    "Quarvel " QUARVEL_VERSION_TEXT " - December 2026 (C) The Quarvel Project";

constexpr char USAGE_TEXT[] =
    "Quarvel -i <mime file> -d <directory>\t[-p prefix] [-e [header file]] [-vVh] "
    "[--version]\t[--no_nameless] [--unique_names [--prefix|--postfix|--infix]]\t[--paranoid] "
    "[--mailbox] [--debug]\t[--no-tnef] [--no-quotedprintable] [--no-uudecode]\n"
    "Options available :\n"
    "\t-i : Input MIME encoded file (use '-' to input from STDIN)\n"
    "\t-d : Output directory\n"
    "\t-p : Specify prefix filename to be used on files without a filename (default 'text')\n"
    "\t-e [headers file name] : Dump headers from mailpack (default '_headers_')\n"
    "\t-v : Turn on verbosity\n"
    "\t-q : Run quietly, do no report non-fatal errors\n"
    "\t\n"
    "\t--verbose-contenttype : Turn on verbosity of file content type\n"
    "\t--verbose-oldstyle : Uses the v1.2.x style or filename reporting\n"
    "\t--stdout : All reporting goes to stdout (Default)\n"
    "\t--stderr : All reporting goes to stderr\n"
    "\t--syslog : All reporting goes to syslog\n"
    "\t--progress : Show the progress line on a terminal for any input, not only over 64 MiB\n"
    "\t--no-progress : Do not show the progress line\n"
    "\t\n"
    "\t--no-paranoid : [ Deprecated ] Turns off strict ascii-alnum filenaming\n"
    "\t--paranoid: Converts all filenames to strict 7-bit compliance\n"
    "\t--name-by-type: Saves a given attachment by its content-type if it has no other name\n"
    "\t--no-nameless : Do not save nameless attachments\n"
    "\t--overwrite : Overwrite files if they have the same name on extraction\n"
    "\t--unique-names : Dont overwrite existing files (This is the default behaviour)\n"
    "\t--prefix : rename by putting unique code at the front of the filename\n"
    "\t--postfix : rename by putting unique code at the end of the filename\n"
    "\t--infix : rename by putting unique code in the middle of the filename\n"
    "\t\n"
    "\t--mailbox : Process mailbox file\n"
    "\t\n"
    "\t--json <file> : Write a JSON Lines manifest of the files written to 'file' ('-' for STDOUT;"
    " reporting then goes to stderr)\n"
    "\t--tree : After the run, print the structure of the mail as a tree of parts\n"
    "\t\n"
    "\t--no-tnef : Turn off TNEF/winmail.dat decoding\n"
    "\t--no-ole : Turn off OLE decoding\n"
    "\t--no-uudecode : Turns off the facility of detecting UUencoded attachments in emails\n"
    "\t--no-quotedprintable : Turns off the facility of decoding QuotedPrintable data\n"
    "\t--no-doublecr : Turns off saving of double-CR embedded data\n"
    "\t--no-mht : Turns off MHT (a Microsoft mailpack attachment format ) decoding\n"
    "\t\n"
    "\t--disable-qmail-bounce : Turns off qmail bounced email testing\n"
    "\t--recursion-max <level> : Set the maximum recursion level to 'level'\n"
    "\t\n"
    "\t--debug : Produces detailed information about the whole decoding process\n"
    "\t-V --version : Give version information\n"
    "\t--buildcodes : Give the build information (tstamp, date and system information)\n"
    "\t-h : This message (help)\n"
    "\n"
    "\n";

// The messages of a usage error hold the usage text in their format: the
// logger shows the text of a message's arguments escaped, and the usage, with
// its tabs and line ends, is the program's own text.
constexpr char UNRECOGNISED_HEAD[] = "Cannot interpret option \"%s\"\n";
constexpr char MISSING_VALUE_HEAD[] = "ERROR: insufficient parameters after '%s'\n";
constexpr char INVALID_LEVEL_HEAD[] =
    "ERROR: invalid level '%s' after '%s' (a whole number from 1 to %d)\n";
template <std::size_t A, std::size_t B>
constexpr std::array<char, A + B> usage_format(const char (&head)[A], const char (&usage)[B]) {
    std::array<char, A + B> format{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < A; ++i) {
        format[at++] = head[i];
    }
    for (std::size_t i = 0; i + 1 < B; ++i) {
        format[at++] = usage[i];
    }
    format[at++] = '\n';
    format[at] = '\0';
    return format;
}
constexpr auto UNRECOGNISED_FORMAT = usage_format(UNRECOGNISED_HEAD, USAGE_TEXT);
constexpr auto MISSING_VALUE_FORMAT = usage_format(MISSING_VALUE_HEAD, USAGE_TEXT);
constexpr auto INVALID_LEVEL_FORMAT = usage_format(INVALID_LEVEL_HEAD, USAGE_TEXT);
constexpr bool holds_no_percent(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '%') {
            return false;
        }
    }
    return true;
}
static_assert(holds_no_percent(USAGE_TEXT), "the usage text is part of a format");

// Flushes both streams and ends the process: the options that only print.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

// Build timestamp: weekday, date and time of the compilation. The weekday is
// worked out from the compiler's date ("Mmm dd yyyy").
std::string build_timestamp() {
#ifdef QUARVEL_BUILD_TIMESTAMP
    return QUARVEL_BUILD_TIMESTAMP;
#else
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* date = __DATE__;
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        if (std::strncmp(date, months + 3 * m, 3) == 0) {
            month = m + 1;
        }
    }
    int day = std::atoi(date + 4);
    int year = std::atoi(date + 7);
    std::string stamp;
    if (month > 0) {
        // Sakamoto's day-of-week rule for the Gregorian calendar.
        static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
        int y = month < 3 ? year - 1 : year;
        int weekday = (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7;
        stamp = std::string(weekdays[weekday]) + " ";
    }
    return stamp + date + " " + __TIME__;
#endif
}

void print_build_info() {
    const char* host = QUARVEL_BUILD_HOST;
    if (host[0] == '\0') {
        host = "unknown";
    }
    std::fprintf(stdout, "%d\n%s\n%s\n", BUILD_CODE, build_timestamp().c_str(), host);
}

[[noreturn]] void unrecognised_option(const char* arg) {
    LOGGER_log(UNRECOGNISED_FORMAT.data(), arg);
    finish(EXIT_USAGE);
}

// An option that needs a value came last: a usage error, before any file is
// touched, rather than a run with the value left at its default.
[[noreturn]] void missing_value(const char* arg) {
    LOGGER_log(MISSING_VALUE_FORMAT.data(), arg);
    finish(EXIT_USAGE);
}

// The value of -i, -d or -p: the attached text, or else the next argument
// whatever it begins with.
const char* required_value(int argc, char** argv, int& index) {
    const char* arg = argv[index];
    if (arg[2] != '\0') {
        return arg + 2;
    }
    if (index + 1 < argc) {
        ++index;
        return argv[index];
    }
    missing_value(arg);
}

// A nesting level given on the command line: a whole decimal number from 1
// to INT_MAX, digits only. Anything else (0, a sign, a trailing letter, a
// number too large for the limit) is refused rather than read as something
// the user did not write.
bool parse_level(const char* text, int& level) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value < 1 || value > INT_MAX) {
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

// One long option (the text after "--"). Each name is compared over the
// stated count: a count equal to the name's length accepts any argument that
// begins with the name, a larger one demands the exact name.
void long_option(const char* arg, const char* name, int argc, char** argv, int& index) {
    if (std::strncmp(name, "verbose-contenttype", 19) == 0) {
        MIME_set_verbose_contenttype(1);
    } else if (std::strncmp(name, "verbose-oldstyle", 16) == 0) {
        MIME_set_verbose_oldstyle(1);
        MIME_set_report_fn(nullptr);
    } else if (std::strncmp(name, "paranoid", 8) == 0) {
        MIME_set_paranoid(1);
    } else if (std::strncmp(name, "no_paranoid", 11) == 0) {
        MIME_set_paranoid(0);
    } else if (std::strncmp(name, "no-paranoid", 11) == 0) {
        MIME_set_paranoid(0);
    } else if (std::strncmp(name, "prefix", 6) == 0) {
        MIME_set_renamemethod(RENAME_PREFIX);
    } else if (std::strncmp(name, "postfix", 7) == 0) {
        MIME_set_renamemethod(RENAME_POSTFIX);
    } else if (std::strncmp(name, "infix", 5) == 0) {
        MIME_set_renamemethod(RENAME_INFIX);
    } else if (std::strncmp(name, "overwrite", 9) == 0) {
        MIME_set_unique_names(0);
    } else if (std::strncmp(name, "unique_names", 12) == 0) {
        MIME_set_unique_names(1);
    } else if (std::strncmp(name, "unique-names", 12) == 0) {
        MIME_set_unique_names(1);
    } else if (std::strncmp(name, "name-by-type", 12) == 0) {
        MIME_set_name_by_type(1);
    } else if (std::strncmp(name, "syslog", 9) == 0) {
        front.syslog = true;
        LOGGER_set_output_mode(LOGGER_SYSLOG);
        LOGGER_set_syslog_priority(SYSLOG_PRIORITY_MAIL_INFO);
    } else if (std::strncmp(name, "stderr", 10) == 0) {
        front.syslog = false;
        LOGGER_set_output_mode(LOGGER_STDERR);
    } else if (std::strncmp(name, "stdout", 9) == 0) {
        front.syslog = false;
        LOGGER_set_output_mode(LOGGER_STDOUT);
    } else if (std::strncmp(name, "no_nameless", 11) == 0) {
        MIME_set_no_nameless(1);
    } else if (std::strncmp(name, "no-nameless", 11) == 0) {
        MIME_set_no_nameless(1);
    } else if (std::strncmp(name, "debug", 5) == 0) {
        MIME_set_debug(1);
    } else if (std::strncmp(name, "mailbox", 7) == 0) {
        MIME_set_mailbox_format(1);
    } else if (std::strncmp(name, "no_uudecode", 11) == 0) {
        MIME_set_decode_uu(0);
    } else if (std::strncmp(name, "no-uudecode", 11) == 0) {
        MIME_set_decode_uu(0);
    } else if (std::strncmp(name, "no-tnef", 7) == 0) {
        MIME_set_decode_tnef(0);
    } else if (std::strncmp(name, "no-ole", 6) == 0) {
        MIME_set_decode_ole(0);
    } else if (std::strncmp(name, "no-base64", 9) == 0) {
        MIME_set_decode_b64(0);
    } else if (std::strncmp(name, "no-quotedprintable", 18) == 0) {
        MIME_set_decode_qp(0);
    } else if (std::strncmp(name, "no-doublecr", 11) == 0) {
        MIME_set_no_doubleCR();
    } else if (std::strncmp(name, "no-mht", 6) == 0) {
        MIME_set_decode_mht(0);
    } else if (std::strncmp(name, "qmail-bounce", 12) == 0) {
        MIME_set_qmail_bounce(1);
    } else if (std::strncmp(name, "disable-qmail-bounce", 20) == 0) {
        MIME_set_qmail_bounce(0);
    } else if (std::strncmp(name, "recursion-max", 13) == 0) {
        // The level is the next argument, whatever it begins with.
        if (index + 1 >= argc) {
            missing_value(arg);
        }
        ++index;
        int level = 0;
        if (!parse_level(argv[index], level)) {
            LOGGER_log(INVALID_LEVEL_FORMAT.data(), argv[index], arg, INT_MAX);
            finish(EXIT_USAGE);
        }
        MIME_set_max_recursion_level(level);
    } else if (std::strncmp(name, "progress", 8) == 0) {
        PROGRESS_set_mode(PROGRESS_mode::on);
    } else if (std::strncmp(name, "no-progress", 11) == 0) {
        PROGRESS_set_mode(PROGRESS_mode::off);
    } else if (std::strncmp(name, "json", 5) == 0) {
        // The file is the next argument, whatever it begins with.
        if (index + 1 >= argc) {
            missing_value(arg);
        }
        ++index;
        front.json_path = argv[index];
    } else if (std::strncmp(name, "tree", 5) == 0) {
        front.tree = true;
    } else if (std::strncmp(name, "buildcodes", 10) == 0) {
        print_build_info();
        finish(EXIT_INFO);
    } else if (std::strncmp(name, "version", 7) == 0) {
        std::fprintf(stdout, "%s\n", VERSION_LINE);
        finish(EXIT_INFO);
    } else {
        unrecognised_option(arg);
    }
}

} // namespace

int set_parameter_defaults(run_options* options) {
    options->input_file = nullptr;
    options->output_dir = BUILTIN_OUTPUT_DIR;
    return 0;
}

int parse_parameters(run_options* options, int argc, char** argv) {
    MIME_set_report_fn(report_filename_decoded);

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        // Only the second character selects a short option: -verbose is -v.
        switch (arg[1]) {
        case 'i':
            options->input_file = required_value(argc, argv, i);
            break;
        case 'd':
            options->output_dir = required_value(argc, argv, i);
            break;
        case 'p':
            MIME_set_blankfileprefix(required_value(argc, argv, i));
            break;
        case 'e': {
            // The header file name is optional: attached, or the next argument
            // unless that is an option.
            const char* value = nullptr;
            if (arg[2] != '\0') {
                value = arg + 2;
            } else if (i + 1 < argc && argv[i + 1][0] != '-') {
                ++i;
                value = argv[i];
            }
            MIME_set_dump_headers(1);
            if (value != nullptr) {
                MIME_set_headersname(value);
            }
            break;
        }
        case 'v':
            MIME_set_verbosity(1);
            break;
        case 'q':
            MIME_set_quiet(1);
            PROGRESS_set_quiet();
            break;
        case 'V':
            std::fprintf(stdout, "%s\n", VERSION_LINE);
            finish(EXIT_USAGE);
        case 'h':
            std::fprintf(stdout, "%s\n", USAGE_TEXT);
            finish(EXIT_USAGE);
        case '-':
            long_option(arg, arg + 2, argc, argv, i);
            break;
        default:
            unrecognised_option(arg);
        }
    }
    return 0;
}

int report_filename_decoded(const char* filename, const char* content_type) {
    const char* name = filename != nullptr ? filename : "";
    if (const char* slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    if (content_type != nullptr) {
        LOGGER_log("Decoding content-type=%s filename=%s", content_type, name);
    } else {
        LOGGER_log("Decoding filename=%s", name);
    }
    return 0;
}

int QUARVEL_main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s\n%s", VERSION_LINE, USAGE_TEXT);
        std::fflush(stderr);
        return EXIT_USAGE;
    }

    LOGGER_set_output_mode(LOGGER_STDOUT);
    MIME_init();
    PROGRESS_init();

    run_options options;
    set_parameter_defaults(&options);

    // The front end's own defaults, where they differ from the engine's.
    MIME_set_unique_names(1);
    MIME_set_paranoid(0);
    MIME_set_qmail_bounce(1);
    MIME_set_renamemethod(RENAME_INFIX);

    parse_parameters(&options, argc, argv);

    if (options.input_file == nullptr) {
        std::fprintf(stderr, "Error: No input file was specified\n");
        std::fflush(stderr);
        return EXIT_USAGE;
    }

    // One trailing '/' is dropped: "out//" becomes "out/". The root "/" is
    // kept as it is: without its slash it would name no directory at all.
    std::string output_dir = options.output_dir;
    if (output_dir.size() > 1 && output_dir.back() == '/') {
        output_dir.pop_back();
    }

    // Only an explicit -d creates the directory; an existing directory is
    // accepted, while an existing file of that name is not.
    if (options.output_dir != BUILTIN_OUTPUT_DIR) {
        if (mkdir(output_dir.c_str(), OUTPUT_DIR_MODE) != 0) {
            int error = errno;
            bool usable = false;
            if (error == EEXIST) {
                struct stat st;
                if (stat(output_dir.c_str(), &st) == 0) {
                    usable = S_ISDIR(st.st_mode);
                    error = ENOTDIR;
                } else {
                    error = errno;
                }
            }
            if (!usable) {
                std::fprintf(stderr, "Quarvel: Cannot create directory '%s' (%s)\n",
                             output_dir.c_str(), std::strerror(error));
                std::fflush(stderr);
                return -1;
            }
        }
    }

    if (front.json_path != nullptr) {
        if (MANIFEST_set_json(front.json_path) != 0) {
            std::fprintf(stderr, "Quarvel: Cannot create the manifest '%s' (%s)\n", front.json_path,
                         std::strerror(errno));
            std::fflush(stderr);
            return -1;
        }
        // Standard output carries the manifest: the messages go elsewhere.
        if (std::strcmp(front.json_path, "-") == 0 && !front.syslog) {
            LOGGER_set_output_mode(LOGGER_STDERR);
        }
    }
    MANIFEST_set_tree(front.tree ? 1 : 0);

    MIMEH_set_outputdir(output_dir.c_str());
    PROGRESS_start(options.input_file);
    const int result = MIME_unpack(output_dir.c_str(), options.input_file, 0);
    PROGRESS_finish();
    if (MANIFEST_on()) {
        // The size of the input, when it is a regular file.
        long long input_bytes = -1;
        struct stat st;
        const bool from_stdin = std::strcmp(options.input_file, "-") == 0;
        if ((from_stdin ? fstat(0, &st) : stat(options.input_file, &st)) == 0 &&
            S_ISREG(st.st_mode)) {
            input_bytes = static_cast<long long>(st.st_size);
        }
        // With --tree after the report lines of the run on standard output.
        std::fflush(stdout);
        MANIFEST_run_end(result, input_bytes);
    }
    return result;
}
