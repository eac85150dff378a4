// An argument vector with writable texts, as main() receives it: the program
// name "quarvel" and then the arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

class Argv {
  public:
    Argv() : texts_{"quarvel"} {}
    Argv(std::initializer_list<const char*> args) : texts_{"quarvel"} {
        for (const char* a : args) {
            texts_.emplace_back(a);
        }
    }
    explicit Argv(const std::vector<std::string>& args) : texts_{"quarvel"} {
        texts_.insert(texts_.end(), args.begin(), args.end());
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    // The pointers are formed afresh on each call, so that the texts may be
    // added to between calls.
    char** argv() {
        pointers_.clear();
        for (std::string& t : texts_) {
            pointers_.push_back(t.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};
