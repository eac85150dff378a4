// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>
#include <vector>

// Makes a uniquely named directory under /tmp on construction and deletes that tree on
// destruction, so each test works on real files of its own. The helpers take names relative to the
// directory and turn them into full paths by plain joining. Copying is deleted because two objects
// holding one path would both remove the tree. The free function after the class lists a directory
// by name and needs no such object.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/quarvel-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(file(name), std::ios::binary);
        out << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const {
        struct stat st {};
        return stat(file(name).c_str(), &st) == 0;
    }

  private:
    static void remove_tree(const std::string& dir) {
        if (dir.empty()) {
            return;
        }
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                std::string p = dir + "/" + name;
                struct stat st {};
                // lstat does not follow links, so a symbolic link to a directory is unlinked
                // itself and its target's contents stay untouched.
                if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    remove_tree(p);
                } else {
                    unlink(p.c_str());
                }
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string path_;
};

// The names in a directory (not "." and ".."), sorted; none when it cannot
// be read.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    // readdir gives no fixed order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}
