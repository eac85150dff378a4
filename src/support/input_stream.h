// An input stream read by the line reader and the decoders.
//
// Text mode reproduces the reading half of a text-mode stream: every CR that
// is immediately followed by LF is dropped (CR LF becomes LF, CR CR LF becomes
// CR LF); every other byte, a lone CR included, passes unchanged. The
// translation is done inside read(), on the bytes just read, so it costs no
// extra pass over the data. Binary mode delivers the bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class InputStream {
  public:
    enum class Mode { text, binary };

    // Opens a file; nullptr when it cannot be opened (errno is kept).
    static std::unique_ptr<InputStream> open_file(const char* path, Mode mode);
    // A descriptor open for reading, from its current position; the stream
    // owns it and closes it (also when nullptr is returned).
    static std::unique_ptr<InputStream> open_descriptor(int fd, Mode mode);
    // A stream already open for reading, from its current position; the
    // stream owns it and closes it.
    static std::unique_ptr<InputStream> open_owned(std::FILE* file, Mode mode);
    // Standard input; it is not closed when the stream is destroyed.
    static std::unique_ptr<InputStream> open_stdin(Mode mode);
    // A stream the caller keeps and closes, read from its current position.
    static std::unique_ptr<InputStream> open_borrowed(std::FILE* file, Mode mode);
    // Bytes in memory (the caller keeps them alive); used by tests and fuzzers.
    static std::unique_ptr<InputStream> open_memory(const void* data, std::size_t size, Mode mode);
    // Bytes in memory in several pieces, read one after the other as one
    // stream (the caller keeps the pieces alive).
    struct Piece {
        const void* data;
        std::size_t size;
    };
    static std::unique_ptr<InputStream> open_pieces(std::vector<Piece> pieces, Mode mode);

    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Reads up to n bytes (after translation); fewer only at the end of the
    // data or on a read error (see eof() and error()).
    std::size_t read(char* buffer, std::size_t n);
    // Binary streams over memory: the next n bytes where they lie, without a
    // copy, when they lie in one piece or are the last of the data (fewer
    // than n then, as read() would give them). Streams with kept memory
    // (keep_in_memory): the next n bytes as read() gives them, placed in that
    // memory. Returns their number and sets *data; 0 when they cannot be had
    // so (nothing is read: use read()).
    std::size_t read_in_place(std::size_t n, const char** data);
    // Makes read_in_place serve every block of a file or standard input: the
    // bytes are read (and translated) into memory the stream keeps, in slabs
    // of slab_bytes each, instead of into the caller's buffer. Bytes so given
    // can be held past later reads with hold().
    void keep_in_memory(std::size_t slab_bytes);
    // Keeps data[0, n) valid for as long as the returned handle lives, when
    // those bytes were given by the last read_in_place from kept memory;
    // nullptr otherwise (the bytes must then be copied to be kept).
    std::shared_ptr<const char[]> hold(const char* data, std::size_t n) const;
    // Calls on_read with the number of bytes after each read from a file or
    // standard input that gave any (as they come from the source, before
    // translation: the counts add up to the bytes of the file read); nullptr
    // stops it. For a run's progress: it is called once per block read, never
    // per line.
    void observe_reads(void (*on_read)(std::size_t bytes)) { on_read_ = on_read; }
    // Text mode: from now on, records where each CR that the translation
    // drops stood, so that raw_offset can map a position of the delivered
    // bytes back to the source's bytes. Nothing is recorded without it.
    void track_dropped_crs() { track_drops_ = text_; }
    // The offset in the source's bytes of the delivered byte at position at
    // (counted from the first byte read() gave): at plus the CRs dropped
    // before it. Positions must come in increasing order: a call forgets the
    // CRs before its position. Without track_dropped_crs, at itself.
    std::uint64_t raw_offset(std::uint64_t at);
    // One byte 0..255 (after translation), or -1 at the end or on an error.
    int get();
    // Gives bytes back: the next reads deliver them first, as they stand (they
    // were delivered once already), and then the data that followed. For a
    // reader that has read ahead of what it takes. The bytes given back are
    // not counted again by observe_reads nor by raw_offset, which must not be
    // asked about positions past them.
    void unread(std::string bytes);
    // Before the first read: the first n bytes of the source as they stand,
    // read ahead without being taken (fewer at the end of the data).
    std::string peek_raw(std::size_t n);
    // Before the first read: delivers the bytes as they stand from now on.
    void set_binary() { text_ = false; }
    // True once a read has reached the end of the data.
    bool eof() const { return eof_ && unread_at_ >= unread_.size(); }
    // True when the bytes given by the last read() hold no CR and no NUL, as
    // found while translating them (text mode only; false when unknown).
    bool last_read_plain() const { return plain_; }
    // True when the last read failed for a reason other than the end.
    bool error() const { return error_; }
    // True once any read has failed for a reason other than the end (a
    // later read may have given bytes again): the data was not read whole.
    bool read_failed() const { return failed_; }
    // The system's error number of the first read that failed (0: none).
    int read_errno() const { return failed_errno_; }
    // open_file: true when the path opened names a directory (which opens
    // like a file but cannot be read).
    bool is_directory() const { return directory_; }
    // A file of at most this many bytes is read in one block of the line
    // reader: open_file gives it no read-ahead advice.
    static constexpr long long small_file_bytes = 64 * 1024;

  private:
    // Only the factories can name Token, so only they construct streams.
    struct Token {
        explicit Token() = default;
    };

  public:
    explicit InputStream(Token) {}

  private:
    // Bytes as they come from the source (a pending byte first); sets
    // raw_eof_ or error_ on a short read.
    std::size_t read_raw(char* buffer, std::size_t n);
    // Text mode: drops each CR followed by LF in buffer[start, end), holds a
    // CR that ends the range; returns the new end.
    std::size_t translate(char* buffer, std::size_t start, std::size_t end);
    template <bool track>
    std::size_t translate_as(char* buffer, std::size_t start, std::size_t end);
    // Records a dropped CR whose LF is delivered at buffer position at of the
    // read under way.
    void dropped_cr(std::size_t at);
    // Counts the oldest recorded CR as passed.
    void pass_drop();

    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    // A file the stream opened itself (open_file, open_descriptor) is read
    // through its descriptor, owned, without a stdio stream. When it was a
    // regular file of a known size, a short read that reaches that size is
    // its end, without one more read to hear so.
    int fd_ = -1;
    bool size_known_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t fd_read_ = 0; // bytes read from fd_ so far
    std::vector<Piece> pieces_; // a memory source
    std::size_t piece_ = 0;     // the piece being read
    std::size_t piece_pos_ = 0; // the next byte of that piece
    bool text_ = false;
    bool held_cr_ = false; // a CR read last, waiting to see whether LF follows
    int pending_ = -1;     // a byte read ahead to settle a held CR, or -1
    // Kept memory (keep_in_memory): the slab being filled, how much of it is
    // filled, and slabs for reuse (one that only this list holds is free).
    std::size_t slab_bytes_ = 0;
    std::shared_ptr<char[]> slab_;
    std::size_t slab_fill_ = 0;
    std::vector<std::shared_ptr<char[]>> slabs_;
    // See observe_reads().
    void (*on_read_)(std::size_t bytes) = nullptr;
    // Dropped CRs (track_dropped_crs): the delivered position of the LF after
    // each one not yet passed by raw_offset, and the number passed.
    bool track_drops_ = false;
    std::uint64_t delivered_ = 0; // bytes delivered before the read under way
    // A list, not a deque: an empty deque allocates, and most streams (a
    // memory stream of the mail test, say) never track a CR.
    std::vector<std::uint64_t> drops_;
    std::size_t drops_head_ = 0; // drops_[0, drops_head_) are passed
    std::uint64_t drops_passed_ = 0;
    bool drops_full_ = false; // the cap was reached (warned once)
    bool plain_ = false;   // see last_read_plain()
    bool raw_eof_ = false; // the source has no more bytes
    bool eof_ = false;
    bool error_ = false;
    bool failed_ = false; // see read_failed()
    int failed_errno_ = 0;   // see read_errno()
    bool directory_ = false; // see is_directory()
    // Bytes given back (unread): delivered before anything else, from
    // unread_at_ on.
    std::string unread_;
    std::size_t unread_at_ = 0;
    // Bytes of the source read ahead by peek_raw, taken before the source's.
    std::string raw_ahead_;
    std::size_t raw_ahead_at_ = 0;
};
