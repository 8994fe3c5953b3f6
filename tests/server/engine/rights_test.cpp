// RightsToOpenFlags over every combination of a user's rights and the flags a client asks for.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>

#include "engine_contract.h"

namespace {

static_assert(SQLITE_OPEN_READONLY == 1 && SQLITE_OPEN_READWRITE == 2 && SQLITE_OPEN_CREATE == 4,
              "the table below is written in the wire's flag values");

// kAllowed[rights][requested]: the flags the open is made with. Read 1, write 2, create 4 on both
// sides. Without write, read-write goes (and read-only comes in its place when the user may
// read, even where nothing was asked); without create, create goes.
constexpr std::int32_t kAllowed[8][8] = {
    /* none              */ {0, 1, 0, 1, 0, 1, 0, 1},
    /* read              */ {1, 1, 1, 1, 1, 1, 1, 1},
    /* write             */ {0, 1, 2, 3, 0, 1, 2, 3},
    /* read write        */ {0, 1, 2, 3, 0, 1, 2, 3},
    /* create            */ {0, 1, 0, 1, 4, 5, 4, 5},
    /* read create       */ {1, 1, 1, 1, 5, 5, 5, 5},
    /* write create      */ {0, 1, 2, 3, 4, 5, 6, 7},
    /* read write create */ {0, 1, 2, 3, 4, 5, 6, 7},
};

TEST(RightsToOpenFlags, EveryRightsAndRequestedFlags) {
    for (std::int32_t rights = 0; rights < 8; ++rights) {
        for (std::int32_t requested = 0; requested < 8; ++requested) {
            SCOPED_TRACE(::testing::Message() << "rights " << rights << ", requested " << requested);
            EXPECT_EQ(RightsToOpenFlags(rights, requested), kAllowed[rights][requested]);
            // Other bits of the request (a URI, no mutex, shared cache, ...) never get through,
            // and other bits of the rights change nothing.
            const std::int32_t noise = static_cast<std::int32_t>(0xFFFFFFF8u);
            EXPECT_EQ(RightsToOpenFlags(rights, requested | noise), kAllowed[rights][requested]);
            EXPECT_EQ(RightsToOpenFlags(rights | noise, requested), kAllowed[rights][requested]);
        }
    }
}

}  // namespace
