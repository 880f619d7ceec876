// The tables built into the engine must all load: a table that fails to parse
// would silently drop the model back to its rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/params/ping.hpp"
#include "engine/params/regulate.hpp"
#include "engine/params/residual.hpp"
#include "engine/params/ring.hpp"
#include "engine/params/tonematch.hpp"
#include "engine/params/voicing.hpp"

using namespace corvalune;

TEST(EmbeddedTables, EveryAccessorLoads) {
    // Only the embedded texts: no override variable may be set here.
    for (const char* v : {"CORVALUNE_VOICING", "CORVALUNE_VOICING_TOP", "CORVALUNE_VOICING_EVERY", "CORVALUNE_STRIKE",
                          "CORVALUNE_REGULATION", "CORVALUNE_TOP_LEVEL", "CORVALUNE_TONE_MATCH", "CORVALUNE_TONE_EVEN",
                          "CORVALUNE_PING", "CORVALUNE_RING_TONE", "CORVALUNE_RING"}) {
        ASSERT_EQ(std::getenv(v), nullptr) << v;
    }
    EXPECT_TRUE(Voicing::c5());
    EXPECT_TRUE(Voicing::c5_top());
    EXPECT_TRUE(Voicing::every_key());
    EXPECT_TRUE(Voicing::c5_clean());
    EXPECT_TRUE(Voicing::c5_evened());
    EXPECT_TRUE(Voicing::c5_top_clean());
    EXPECT_TRUE(Voicing::c5_top_evened());
    EXPECT_TRUE(Voicing::c5_clean_evened());
    EXPECT_TRUE(Voicing::c5_top_clean_evened());
    EXPECT_TRUE(Regulation::strike());
    EXPECT_TRUE(Regulation::strike_evened());
    EXPECT_TRUE(Regulation::built_in());
    EXPECT_TRUE(Regulation::top_level());
    EXPECT_TRUE(ToneMatch::c5());
    EXPECT_TRUE(ToneMatch::even());
    EXPECT_TRUE(Ping::c5());
    EXPECT_TRUE(RingTable::grands());
    EXPECT_TRUE(RingTone::table());
    EXPECT_TRUE(Residual::c5());
}

TEST(EmbeddedTables, MainVoicingCoversTheKeyboard) {
    const Voicing* v = Voicing::c5();
    ASSERT_TRUE(v);
    // Partial 1 has a level and a decay at a mezzo-forte velocity on the
    // middle key and on the highest (read from the table's top note).
    EXPECT_TRUE(v->partial(60, 70, 1, 261.6).has_value());
    EXPECT_TRUE(v->partial(108, 70, 1, 4186.0).has_value());
}
