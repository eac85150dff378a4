// The command-line front end: turns one argument vector into one unpack run.
#include "cli/main.h"

#include "cli/progress.h"
#include "quarvel/quarvel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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
// What a step of the parse returns when the parse goes on.
constexpr int GO_ON = -1;

const char VERSION_LINE[] =
    "Quarvel " QUARVEL_VERSION_TEXT " - December 2026 (C) The Quarvel Project";

constexpr char USAGE_TEXT[] =
    "Quarvel -i <mime file> -d <directory>\t[-p prefix] [-e [header file]] [-vVh] "
    "[--version]\t[--no_nameless] [--unique_names [--prefix|--postfix|--infix]]\t[--paranoid] "
    "[--mailbox] [--debug]\t[--no-tnef] [--no-quotedprintable] [--no-uudecode]\n"
    "Options available :\n"
    "\t-i : Input MIME encoded file (use '-' to input from STDIN)\n"
    "\t-d : Output directory\n"
    "\t-p : Specify prefix filename to be used on files without a filename (default 'textfile';"
    " a plain name, no '/')\n"
    "\t-e [headers file name] : Dump headers from mailpack (default '_headers_'; a plain name,"
    " no '/')\n"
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
    "\t--raw-names : Keep names as their declared bytes, not converted into UTF-8\n"
    "\t--name-by-type: Saves a given attachment by its content-type if it has no other name\n"
    "\t--no-nameless : Do not save nameless attachments\n"
    "\t--overwrite : Overwrite files if they have the same name on extraction\n"
    "\t--unique-names : Dont overwrite existing files (This is the default behaviour)\n"
    "\t--prefix : rename by putting unique code at the front of the filename\n"
    "\t--postfix : rename by putting unique code at the end of the filename\n"
    "\t--infix : rename by putting unique code in the middle of the filename\n"
    "\t\n"
    "\t--mailbox : Process mailbox file\n"
    "\t--message-dirs : With --mailbox, write each message's files into DIR/NNNNNN (its number)\n"
    "\t--mboxrd : With --mailbox, the mailbox is mboxrd: '>From ' lines lose one '>'\n"
    "\t\n"
    "\t--json <file> : Write a JSON Lines manifest of the files written to 'file' ('-' for STDOUT;"
    " reporting then goes to stderr)\n"
    "\t--tree : After the run, print the structure of the mail as a tree of parts (not with"
    " '--json -')\n"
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
    "\t-h --help : This message (help; --help ends with status 0)\n"
    "\n"
    "\n";

// The messages of a usage error hold the usage text in their format: the
// logger shows the text of a message's arguments escaped, and the usage, with
// its tabs and line ends, is the program's own text.
constexpr char UNRECOGNISED_HEAD[] = "Cannot interpret option \"%s\"\n";
constexpr char MISSING_VALUE_HEAD[] = "ERROR: insufficient parameters after '%s'\n";
constexpr char INVALID_LEVEL_HEAD[] =
    "ERROR: invalid level '%s' after '%s' (a whole number from 1 to %d)\n";
constexpr char NEEDS_MAILBOX_HEAD[] = "ERROR: '%s' needs --mailbox\n";
constexpr char BOTH_STDOUT_HEAD[] =
    "ERROR: '%s' and '--tree' both write to standard output: give --json a file\n";
constexpr char INVALID_NAME_HEAD[] =
    "ERROR: invalid name '%s' after '%s' (a plain file name: no '/', not '.' or '..')\n";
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
constexpr auto INVALID_NAME_FORMAT = usage_format(INVALID_NAME_HEAD, USAGE_TEXT);
constexpr auto NEEDS_MAILBOX_FORMAT = usage_format(NEEDS_MAILBOX_HEAD, USAGE_TEXT);
constexpr auto BOTH_STDOUT_FORMAT = usage_format(BOTH_STDOUT_HEAD, USAGE_TEXT);
constexpr bool holds_no_percent(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '%') {
            return false;
        }
    }
    return true;
}
static_assert(holds_no_percent(USAGE_TEXT), "the usage text is part of a format");

// Flushes both streams and gives the status that ends the program: the
// options that only print, and the usage errors.
int finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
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

int unrecognised_option(const char* arg) {
    quarvel::log(UNRECOGNISED_FORMAT.data(), arg);
    return finish(EXIT_USAGE);
}

// An option that needs a value came last: a usage error, before any file is
// touched, rather than a run with the value left at its default.
int missing_value(const char* arg) {
    quarvel::log(MISSING_VALUE_FORMAT.data(), arg);
    return finish(EXIT_USAGE);
}

// The value of -p or -e names files inside the output directory: a plain
// name, which can name nothing outside it. A '/', or "." or "..", is a usage
// error, before any file is touched.
bool is_plain_name(const char* value) {
    return std::strchr(value, '/') == nullptr && std::strcmp(value, ".") != 0 &&
           std::strcmp(value, "..") != 0;
}

int invalid_name(const char* value, const char* arg) {
    quarvel::log(INVALID_NAME_FORMAT.data(), value, arg);
    return finish(EXIT_USAGE);
}

// The value of -i, -d or -p: the attached text, or else the next argument
// whatever it begins with; nullptr when there is none.
const char* required_value(int argc, char** argv, int& index) {
    const char* arg = argv[index];
    if (arg[2] != '\0') {
        return arg + 2;
    }
    if (index + 1 < argc) {
        ++index;
        return argv[index];
    }
    return nullptr;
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
// begins with the name, a larger one demands the exact name. GO_ON, or the
// status that ends the program.
int long_option(quarvel::Options& o, const char* arg, const char* name, int argc, char** argv,
                int& index) {
    if (std::strncmp(name, "verbose-contenttype", 19) == 0) {
        o.verbose_contenttype = true;
    } else if (std::strncmp(name, "verbose-oldstyle", 16) == 0) {
        o.verbose_oldstyle = true;
        o.verbosity = 1;
        o.report_lines = false;
    } else if (std::strncmp(name, "paranoid", 8) == 0) {
        o.paranoid = true;
    } else if (std::strncmp(name, "raw-names", 10) == 0) {
        o.raw_names = true;
    } else if (std::strncmp(name, "no_paranoid", 11) == 0) {
        o.paranoid = false;
    } else if (std::strncmp(name, "no-paranoid", 11) == 0) {
        o.paranoid = false;
    } else if (std::strncmp(name, "prefix", 6) == 0) {
        o.rename_method = quarvel::RenameMethod::prefix;
    } else if (std::strncmp(name, "postfix", 7) == 0) {
        o.rename_method = quarvel::RenameMethod::postfix;
    } else if (std::strncmp(name, "infix", 5) == 0) {
        o.rename_method = quarvel::RenameMethod::infix;
    } else if (std::strncmp(name, "overwrite", 9) == 0) {
        o.unique_names = false;
    } else if (std::strncmp(name, "unique_names", 12) == 0) {
        o.unique_names = true;
    } else if (std::strncmp(name, "unique-names", 12) == 0) {
        o.unique_names = true;
    } else if (std::strncmp(name, "name-by-type", 12) == 0) {
        o.name_by_type = true;
    } else if (std::strncmp(name, "syslog", 9) == 0) {
        quarvel::set_log_channel(quarvel::LogChannel::system_log);
        quarvel::set_syslog_priority(SYSLOG_PRIORITY_MAIL_INFO);
    } else if (std::strncmp(name, "stderr", 10) == 0) {
        quarvel::set_log_channel(quarvel::LogChannel::standard_error);
    } else if (std::strncmp(name, "stdout", 9) == 0) {
        quarvel::set_log_channel(quarvel::LogChannel::standard_output);
    } else if (std::strncmp(name, "no_nameless", 11) == 0) {
        o.no_nameless = true;
    } else if (std::strncmp(name, "no-nameless", 11) == 0) {
        o.no_nameless = true;
    } else if (std::strncmp(name, "debug", 5) == 0) {
        o.debug = 1;
    } else if (std::strncmp(name, "message-dirs", 13) == 0) {
        o.message_dirs = true;
    } else if (std::strncmp(name, "mboxrd", 7) == 0) {
        o.mboxrd = true;
    } else if (std::strncmp(name, "help", 5) == 0) {
        std::fprintf(stdout, "%s\n", USAGE_TEXT);
        return finish(EXIT_INFO);
    } else if (std::strncmp(name, "mailbox", 7) == 0) {
        o.mailbox = true;
    } else if (std::strncmp(name, "no_uudecode", 11) == 0) {
        o.decode_uu = false;
    } else if (std::strncmp(name, "no-uudecode", 11) == 0) {
        o.decode_uu = false;
    } else if (std::strncmp(name, "no-tnef", 7) == 0) {
        o.decode_tnef = false;
    } else if (std::strncmp(name, "no-ole", 6) == 0 || std::strncmp(name, "no-base64", 9) == 0) {
        // Accepted for old scripts: there is no OLE decoder, and base64 is
        // always decoded.
    } else if (std::strncmp(name, "no-quotedprintable", 18) == 0) {
        o.decode_qp = false;
    } else if (std::strncmp(name, "no-doublecr", 11) == 0) {
        o.no_doublecr = true;
    } else if (std::strncmp(name, "no-mht", 6) == 0) {
        o.decode_mht = false;
    } else if (std::strncmp(name, "qmail-bounce", 12) == 0) {
        o.qmail_bounce = true;
    } else if (std::strncmp(name, "disable-qmail-bounce", 20) == 0) {
        o.qmail_bounce = false;
    } else if (std::strncmp(name, "recursion-max", 13) == 0) {
        // The level is the next argument, whatever it begins with.
        if (index + 1 >= argc) {
            return missing_value(arg);
        }
        ++index;
        int level = 0;
        if (!parse_level(argv[index], level)) {
            quarvel::log(INVALID_LEVEL_FORMAT.data(), argv[index], arg, INT_MAX);
            return finish(EXIT_USAGE);
        }
        o.recursion_max = level;
    } else if (std::strncmp(name, "progress", 8) == 0) {
        PROGRESS_set_mode(PROGRESS_mode::on);
    } else if (std::strncmp(name, "no-progress", 11) == 0) {
        PROGRESS_set_mode(PROGRESS_mode::off);
    } else if (std::strncmp(name, "json", 5) == 0) {
        // The file is the next argument, whatever it begins with.
        if (index + 1 >= argc) {
            return missing_value(arg);
        }
        ++index;
        o.json_path = argv[index];
    } else if (std::strncmp(name, "tree", 5) == 0) {
        o.tree = true;
    } else if (std::strncmp(name, "buildcodes", 10) == 0) {
        print_build_info();
        return finish(EXIT_INFO);
    } else if (std::strncmp(name, "version", 7) == 0) {
        std::fprintf(stdout, "%s\n", VERSION_LINE);
        return finish(EXIT_INFO);
    } else {
        return unrecognised_option(arg);
    }
    return GO_ON;
}

// A standard stream the process was started without (closed) is held by
// /dev/null opened the other way round, so that it fails as a closed one
// does: reads of standard input and writes to standard output or error fail
// and are reported, while no file the run opens (the manifest, an output
// file) takes its number and receives what was meant for the stream.
void hold_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
            if (held >= 0 && held != fd) {
                close(held);
            }
        }
    }
}

} // namespace

int set_parameter_defaults(run_options* options) {
    options->input_file = nullptr;
    options->output_dir = BUILTIN_OUTPUT_DIR;
    options->engine = quarvel::Options{};
    return 0;
}

namespace {

// Every argument in turn: GO_ON, or the status that ends the program.
int parse_arguments(run_options* options, int argc, char** argv) {
    quarvel::Options& o = options->engine;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        // Only the second character selects a short option: -verbose is -v.
        switch (arg[1]) {
        case 'i':
        case 'd':
        case 'p': {
            const char* value = required_value(argc, argv, i);
            if (value == nullptr) {
                return missing_value(arg);
            }
            if (arg[1] == 'i') {
                options->input_file = value;
            } else if (arg[1] == 'd') {
                options->output_dir = value;
            } else if (!is_plain_name(value)) {
                return invalid_name(value, arg);
            } else {
                o.blank_prefix = value;
            }
            break;
        }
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
            if (value != nullptr && !is_plain_name(value)) {
                return invalid_name(value, arg);
            }
            o.dump_headers = true;
            if (value != nullptr) {
                o.headers_file = value;
            }
            break;
        }
        case 'v':
            o.verbosity = 1;
            break;
        case 'q':
            // Quiet also turns off what came before it.
            o.quiet = true;
            o.debug = 0;
            o.verbosity = 0;
            PROGRESS_set_quiet();
            break;
        case 'V':
            std::fprintf(stdout, "%s\n", VERSION_LINE);
            return finish(EXIT_USAGE);
        case 'h':
            std::fprintf(stdout, "%s\n", USAGE_TEXT);
            return finish(EXIT_USAGE);
        case '-': {
            const int status = long_option(o, arg, arg + 2, argc, argv, i);
            if (status != GO_ON) {
                return status;
            }
            break;
        }
        default:
            return unrecognised_option(arg);
        }
    }
    return GO_ON;
}

// Options that cannot go together, found once all are read: a usage error
// before any file is touched. GO_ON, or the status that ends the program.
int check_combinations(const quarvel::Options& o) {
    if (!o.mailbox && (o.message_dirs || o.mboxrd)) {
        quarvel::log(NEEDS_MAILBOX_FORMAT.data(), o.message_dirs ? "--message-dirs" : "--mboxrd");
        return finish(EXIT_USAGE);
    }
    if (o.tree && o.json_path && *o.json_path == "-") {
        quarvel::log(BOTH_STDOUT_FORMAT.data(), "--json -");
        return finish(EXIT_USAGE);
    }
    return GO_ON;
}

} // namespace

bool parse_parameters(run_options* options, int argc, char** argv, int* status) {
    int ended = parse_arguments(options, argc, argv);
    if (ended == GO_ON) {
        ended = check_combinations(options->engine);
    }
    if (ended == GO_ON) {
        return true;
    }
    *status = ended;
    return false;
}

namespace {

int run_program(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s\n%s", VERSION_LINE, USAGE_TEXT);
        std::fflush(stderr);
        return EXIT_USAGE;
    }

    quarvel::set_log_channel(quarvel::LogChannel::standard_output);
    PROGRESS_init();

    run_options options;
    set_parameter_defaults(&options);
    int status = 0;
    if (!parse_parameters(&options, argc, argv, &status)) {
        return status;
    }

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

    // The program prints no list of the files written.
    options.engine.list_files = false;
    PROGRESS_start(options.input_file, options.engine);
    const quarvel::Result result =
        quarvel::unpack_file(options.input_file, output_dir, options.engine);
    if (!result.error.empty() && !result.error_logged) {
        std::fprintf(stderr, "Quarvel: %s\n", result.error.c_str());
        std::fflush(stderr);
    }
    return result.exit_code();
}

} // namespace

int QUARVEL_main(int argc, char** argv) {
    hold_closed_standard_streams();
    // The run itself ends with its own status when memory runs out; this is
    // for what the program does around it.
    try {
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Quarvel: Out of memory\n");
        std::fflush(stderr);
        return -1;
    }
}
