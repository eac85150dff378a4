// Unpacks one mail into a directory through Quarvel's library and prints
// each file written: its path in the directory, its content type and its size.
//
//     c++ unpack_to_dir.cpp $(pkg-config --cflags --libs quarvel) -o unpack_to_dir
//     ./unpack_to_dir mail.eml out
//
// The directory is created when it is missing. The exit status is the one
// the quarvel command gives the same run.
#include <quarvel/quarvel.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MAIL DIRECTORY\n", argv[0]);
        return 2;
    }
    if (mkdir(argv[2], 0700) != 0 && errno != EEXIST) {
        std::perror(argv[2]);
        return 1;
    }

    quarvel::Options options; // the command line's defaults
    const quarvel::Result result = quarvel::unpack_file(argv[1], argv[2], options);
    if (!result.error.empty()) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
    }
    for (const quarvel::WrittenFile& file : result.files) {
        std::printf("%s\t%s\t%llu\n", file.path.c_str(),
                    file.content_type.empty() ? "-" : file.content_type.c_str(),
                    static_cast<unsigned long long>(file.size));
    }
    return result.exit_code();
}
