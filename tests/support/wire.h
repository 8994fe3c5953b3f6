// The protocol's bytes as the tests write and read them by hand: little-endian integers, counted
// strings, frames (a length word, then the body) and requests (a frame whose body starts with the
// command code). The tests build these themselves rather than through src/socketstream, so a
// fault there cannot hide in a test that checks it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// The four bytes of v, least significant first (two's complement for negative values).
inline Bytes Int(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

// The little-endian word at p (four bytes must be there).
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The integer at off, or INT32_MIN when b is too short to hold one there.
inline std::int32_t IntAt(const Bytes& b, size_t off) {
    if (b.size() < off + 4) return INT32_MIN;
    return static_cast<std::int32_t>(U32(b.data() + off));
}

// A string: its count (length + 1) in one byte up to 253, else 0xFF and the count as an integer;
// then the bytes and a terminating zero.
inline Bytes Str(const std::string& s) {
    Bytes out;
    const auto c = static_cast<std::int32_t>(s.size() + 1);
    if (c <= 253) {
        out.push_back(static_cast<std::uint8_t>(c));
    } else {
        out.push_back(0xFF);
        const Bytes count = Int(c);
        out.insert(out.end(), count.begin(), count.end());
    }
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return out;
}

// The length word of body, then body.
inline Bytes Frame(const Bytes& body) {
    Bytes out = Int(static_cast<std::int32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A whole request frame: the command code, then its arguments as already encoded.
inline Bytes Request(std::uint8_t code, const Bytes& args = {}) {
    Bytes body{code};
    body.insert(body.end(), args.begin(), args.end());
    return Frame(body);
}

}  // namespace wire
