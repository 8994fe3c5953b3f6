// The decimal readers of the server and the clients, side by side. They differ on purpose: each
// follows the reader that the file, argument or field it reads was written for (what blanks and
// signs it takes, where it stops, what it does past its range), and callers rely on exactly that.
// None of them throws or depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace decimal {

// The private-profile reader's unsigned integer (Settings.ini values: ServerPort, NumUsers, the
// limits): blanks (space, tab), one optional sign, digits up to the first other character. No
// digits gives 0, a negative number 0, a number above 4294967295 gives 4294967295.
std::uint32_t ProfileUInt(std::string_view text);

// The same reading kept to the low 32 bits of the signed value (Settings.ini's user rights, which
// a signed writer put there): "-1" and "4294967295" both give -1. No digits gives 0.
std::int32_t ProfileInt(std::string_view text);

// The C library's strtol with a 32-bit long: the C white space (space, \t \n \v \f \r), one
// optional sign, digits up to the first other character, no digits giving 0, clamped to the 32-bit
// range. The server's "/port:" argument and the client dialog's port edit (in UTF-16) read so, as
// the programs they stand in for did; both then keep the low 16 bits.
std::int32_t CLong32(std::string_view text);
std::int32_t CLong32(std::u16string_view text);

// Digits only: at least one and at most nMaxDigits (at most 19, so the value always fits), no
// sign, blank or anything else; leading zeros are allowed. For numbers this system writes itself
// and reads back strictly: user section numbers, socket numbers of the control channel, the
// rights column of its replies.
std::optional<std::uint64_t> Digits(std::string_view text, std::size_t nMaxDigits);

// The whole text as one integer from lo to hi, as std::from_chars reads it: an optional '-', no
// '+', no blanks, nothing after the digits. The terminal shell's options (port, time-outs), which
// it refuses with a message rather than bend.
std::optional<long long> WholeInRange(std::string_view text, long long lo, long long hi);

}  // namespace decimal
