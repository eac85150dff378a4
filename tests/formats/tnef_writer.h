// Builds TNEF containers byte by byte for the decoder's tests, so that every
// fixture shows exactly which bytes it holds (including deliberately broken
// ones: wrong lengths, records cut short, lying counts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnef_writer {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kSignature = 0x223E9F78;

constexpr std::uint32_t kAttachRendData = 0x00069002;
constexpr std::uint32_t kAttachData = 0x0006800F;
constexpr std::uint32_t kAttachTitle = 0x00018010;
constexpr std::uint32_t kMsgProps = 0x00069003;
constexpr std::uint32_t kTnefVersion = 0x00089006;
constexpr std::uint32_t kOtherAttribute = 0x00078008; // a message attribute the decoder skips

constexpr std::uint32_t kRtfCompressedTag = 0x10090102;

inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

inline void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
    }
}

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A title as senders store it: the text with its terminating NUL.
inline Bytes title_bytes(const std::string& title) {
    Bytes b = bytes(title);
    b.push_back(0);
    return b;
}

inline std::uint16_t checksum(const Bytes& data) {
    std::uint32_t sum = 0;
    for (unsigned char c : data) {
        sum += c;
    }
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// A container: signature and key, then records appended in order.
class Container {
  public:
    explicit Container(std::uint32_t signature = kSignature, std::uint16_t key = 0x1234) {
        put32(out_, signature);
        put16(out_, key);
    }

    // A well-formed record: level, attribute, length, data, checksum.
    Container& record(std::uint32_t attribute, const Bytes& data, unsigned char level = 2) {
        return record_with_length(attribute, static_cast<std::uint32_t>(data.size()), data, level);
    }

    // A record whose length field says declared_length while data holds
    // whatever bytes follow (possibly fewer, possibly none). A checksum is
    // appended only when the data is complete.
    Container& record_with_length(std::uint32_t attribute, std::uint32_t declared_length,
                                  const Bytes& data, unsigned char level = 2) {
        out_.push_back(level);
        put32(out_, attribute);
        put32(out_, declared_length);
        append(out_, data);
        if (data.size() == declared_length) {
            put16(out_, checksum(data));
        }
        return *this;
    }

    Container& rend_data() { return record(kAttachRendData, Bytes(14, 0), 2); }
    Container& attach_data(const Bytes& data) { return record(kAttachData, data, 2); }
    Container& attach_title(const std::string& title) {
        return record(kAttachTitle, title_bytes(title), 2);
    }
    Container& version(std::uint32_t value) {
        Bytes v;
        put32(v, value);
        return record(kTnefVersion, v, 1);
    }
    Container& msg_props(const Bytes& list) { return record(kMsgProps, list, 1); }

    // Bytes appended as they stand (for cut or garbage tails).
    Container& raw(const Bytes& data) {
        append(out_, data);
        return *this;
    }

    const Bytes& bytes() const { return out_; }

  private:
    Bytes out_;
};

// A message-property list: a count, then the properties as added. The count
// written is the number added unless count_override is given.
class PropList {
  public:
    PropList& fixed(std::uint32_t tag, const Bytes& value) {
        put32(body_, tag);
        append(body_, value);
        ++count_;
        return *this;
    }

    // A string (type 0x001E) or binary (type 0x0102) property: count of
    // values, length, the bytes and padding to a multiple of 4.
    PropList& counted(std::uint32_t tag, const Bytes& value) {
        return counted_with_length(tag, static_cast<std::uint32_t>(value.size()), value);
    }

    PropList& counted_with_length(std::uint32_t tag, std::uint32_t declared_length,
                                  const Bytes& value) {
        put32(body_, tag);
        put32(body_, 1);
        put32(body_, declared_length);
        append(body_, value);
        if (value.size() == declared_length) {
            body_.insert(body_.end(), (4 - value.size() % 4) % 4, 0);
        }
        ++count_;
        return *this;
    }

    PropList& count_override(std::uint32_t count) {
        override_ = true;
        forced_count_ = count;
        return *this;
    }

    Bytes bytes() const {
        Bytes out;
        put32(out, override_ ? forced_count_ : count_);
        append(out, body_);
        return out;
    }

  private:
    Bytes body_;
    std::uint32_t count_ = 0;
    bool override_ = false;
    std::uint32_t forced_count_ = 0;
};

} // namespace tnef_writer
