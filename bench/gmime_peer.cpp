// The in-process peer of the library benchmark: GMime 3 parses each message
// and writes every leaf part's decoded content to a file of its own, one
// directory per message, all in one process.
//
//   gmime_peer OUT_ROOT LIST            LIST: one message file per line
//   gmime_peer --mbox OUT_ROOT MBOX     every message of a mailbox
//
// Message n goes to OUT_ROOT/n/; a part's file is its declared file name when
// it has a plain one, else "part-<k>". Prints "messages files bytes" at the end.
#include <gmime/gmime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Totals {
    long messages = 0;
    long files = 0;
    long long bytes = 0;
};

struct Walk {
    std::string dir;
    int next = 0;
    Totals* totals;
};

bool plain_name(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

void write_leaf(GMimePart* part, Walk& walk) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) {
        return;
    }
    const char* declared = g_mime_part_get_filename(part);
    std::string name = plain_name(declared) ? declared : "part-" + std::to_string(walk.next);
    ++walk.next;
    std::string path = walk.dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        path = walk.dir + "/part-" + std::to_string(walk.next++);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            return;
        }
    }
    GMimeStream* out = g_mime_stream_fs_new(fd); // owns fd
    // No flush: a file stream writes straight through, and its flush is an
    // fsync, which no other command of the benchmark pays.
    const gint64 n = g_mime_data_wrapper_write_to_stream(content, out);
    g_object_unref(out);
    walk.totals->files++;
    walk.totals->bytes += n > 0 ? n : 0;
}

void walk_object(GMimeObject* object, Walk& walk);

void visit(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
    walk_object(part, *static_cast<Walk*>(data));
}

void walk_object(GMimeObject* object, Walk& walk) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) {
            g_mime_message_foreach(inner, visit, &walk);
        }
    } else if (GMIME_IS_PART(object)) {
        write_leaf(GMIME_PART(object), walk);
    }
}

void unpack_message(GMimeMessage* message, const std::string& root, Totals& totals) {
    Walk walk{root + "/" + std::to_string(totals.messages), 0, &totals};
    ::mkdir(walk.dir.c_str(), 0755);
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body != nullptr && !GMIME_IS_MULTIPART(body)) {
        walk_object(body, walk); // a single-part message: foreach gives it too
    } else {
        g_mime_message_foreach(message, visit, &walk);
    }
    totals.messages++;
}

int parse_stream(GMimeStream* stream, bool mbox, const std::string& root, Totals& totals) {
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    int count = 0;
    while (!g_mime_stream_eos(stream)) {
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        if (message == nullptr) {
            break;
        }
        unpack_message(message, root, totals);
        g_object_unref(message);
        ++count;
        if (!mbox) {
            break;
        }
    }
    g_object_unref(parser);
    return count;
}

} // namespace

int main(int argc, char** argv) {
    bool mbox = argc > 1 && std::strcmp(argv[1], "--mbox") == 0;
    if (argc != (mbox ? 4 : 3)) {
        std::fprintf(stderr, "usage: gmime_peer [--mbox] OUT_ROOT LIST|MBOX\n");
        return 2;
    }
    const std::string root = argv[mbox ? 2 : 1];
    const char* input = argv[mbox ? 3 : 2];
    ::mkdir(root.c_str(), 0755);
    g_mime_init();
    Totals totals;
    if (mbox) {
        int fd = ::open(input, O_RDONLY);
        if (fd < 0) {
            std::perror(input);
            return 1;
        }
        GMimeStream* stream = g_mime_stream_fs_new(fd);
        parse_stream(stream, true, root, totals);
        g_object_unref(stream);
    } else {
        std::ifstream list(input);
        std::string path;
        while (std::getline(list, path)) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                std::perror(path.c_str());
                continue;
            }
            GMimeStream* stream = g_mime_stream_fs_new(fd);
            parse_stream(stream, false, root, totals);
            g_object_unref(stream);
        }
    }
    g_mime_shutdown();
    std::printf("%ld %ld %lld\n", totals.messages, totals.files, totals.bytes);
    return 0;
}
