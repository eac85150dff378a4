// Makes writes past a file size fail (EFBIG) for as long as it lives: the
// process's file size limit is lowered and the signal such a write raises is
// ignored. Output files then fail to be written without any link to a device.
#pragma once

#include <sys/resource.h>

#include <csignal>

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        if (ok_) {
            struct rlimit lower = saved_;
            lower.rlim_cur = bytes;
            ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
        }
    }
    ~FileSizeLimit() {
        if (ok_) {
            setrlimit(RLIMIT_FSIZE, &saved_);
        }
        std::signal(SIGXFSZ, saved_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    bool ok_ = false;
    void (*saved_signal_)(int) = SIG_DFL;
};
