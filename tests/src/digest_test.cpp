/*
 * Checks that a password's digest is the SHA-512 of its UTF-16 little-endian bytes, written as 128
 * lower-case hex digits. The same table runs through both entry points: MakePasswordDigest, which
 * fills the caller's buffer, and PasswordDigestHex, which returns a string.
 */
#include "digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected values computed outside this code, e.g. printf 'a\0b\0c\0' | sha512sum.
struct Row {
    const char* name;
    std::u16string password;
    const char* hex;
};

// "abc" is hashed as the bytes 61 00 62 00 63 00, and U+1F600 as its surrogates D83D DE00, that is
// 3D D8 00 DE. The terminating zero is not hashed, so the empty password is the empty message.
const Row kRows[] = {
    {"three ASCII letters as six bytes", u"abc",
     "add8b8154df7a734d2947a981f4e61c5366710d610040e5b54894d1006e89283cba082287ed5dd4c25cdaa5af56d24ab9fbedc56897130b0b5f3e50c7f9ee6df"},
    {"empty password is the empty message", u"",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"letter case matters", u"Pw",
     "f4f25844c9d82ddda0a0e355e6ab98cd23abac619a22d2a59c2c5a95533fa3426a8d82d610527c83e90de27fa8610462cfd7c6ceb4de42460d4a37c7f4c87ef5"},
    {"lower case", u"pw",
     "caa90b6a162f9984bdd10535e8935ef3c3f1844c4d0cc14332fe6426c9faca1b41868b97c9e8c2e4a342bae8f417e8e5a27d6974f0b97052089932bbb20aa979"},
    {"outside the basic plane: two surrogate units", u"\U0001F600",
     "516318e8a77647f21aade88daa9756dad796e0cfb7b2293c7e44aa5f29a846cc43dff257b96b1eee14f5ea6a9d56ad1b29ac7e396f810e7e5a1029850efdc568"},
    {"non-ASCII Latin letters", u"Grüße",
     "5def25929f63993464f4a6d7dd72021c7fff76eb27d94025ad6fd732effbdb818cf272485b6e0b8bb84cf88396a242acaa800fea5b41064f47c3339363e174fe"},
    {"last byte below 16 keeps its leading zero", u"x3",
     "941dcd3218934ae21bfacab9829adf701a72669739c782f808648c29659c362f6ffa6435e88ef2ff533c92a950719864516d0b44202feff1335fd9d733fbcc01"},
};

}  // namespace

TEST(PasswordDigest, KnownValuesOfUtf16LeInput) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.name);
        // 128 digits and the terminator. The '#' filling shows any place that was not written.
        char16_t out[129];
        std::fill(std::begin(out), std::end(out), u'#');
        ASSERT_EQ(MakePasswordDigest(r.password.c_str(), out), 0);
        EXPECT_EQ(out[128], u'\0');
        const std::u16string got(out, 128);
        EXPECT_EQ(got, std::u16string(r.hex, r.hex + 128));
        EXPECT_EQ(PasswordDigestHex(r.password), r.hex);
    }
}

// Guards against hashing one byte per letter, which would give three bytes here instead of six.
TEST(PasswordDigest, AsBytesTheSameLettersGiveAnotherText) {
    // SHA-512 of the three 8-bit bytes "abc" (the FIPS example) must not be what we produce.
    EXPECT_NE(
        PasswordDigestHex(u"abc"),
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(PasswordDigest, NoTextLeavesTheOutputAlone) {
    char16_t out[129];
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(MakePasswordDigest(nullptr, out), -1);
    // Not even a terminator may be written when there is no password.
    for (char16_t c : out) EXPECT_EQ(c, u'#');
}
