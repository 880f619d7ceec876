// The exclusive output on this machine's own sound card, when it has one:
// the rate question, the open, and a few periods of silence played through
// the output thread. Skipped, with the reason, on a machine without a card.
#include <gtest/gtest.h>

#include "app/devices/exclusive.hpp"
#include "engine/util/tests/eventually.hpp"
#include "fake_source.hpp"

namespace corvalune::devices::alsa {
namespace {

TEST(ExclusiveOnTheCard, OpensAtItsRateOrSaysWhyNot) {
    Result<Endpoint> card = system_alsa().default_device();
    if (!card) GTEST_SKIP() << "no sound card here (" << card.error() << ")";
    Result<double> r = rate(system_alsa());
    if (!r) GTEST_SKIP() << "the card answers no rate: " << r.error();
    const auto hz = static_cast<std::uint32_t>(*r);

    auto log = std::make_shared<testing::SourceLog>();
    log->constant = true;  // silence
    Reply reply;
    auto outcome = reply.get_future();
    {
        Exclusive output(std::make_unique<testing::FakeSource>(log), hz, std::move(reply));
        const Result<std::string> first = outcome.get();
        if (!first) {
            // Held by a sound server, or refused: the text names the card.
            EXPECT_EQ(first.error().rfind(card->name + ": ", 0), 0u) << first.error();
            GTEST_SKIP() << "the card did not open: " << first.error();
        }
        EXPECT_NE(first->find(" (exclusive: "), std::string::npos) << *first;
        EXPECT_TRUE(test_support::eventually([&] { return log->taken().size() > 2; }));
    }
}

}  // namespace
}  // namespace corvalune::devices::alsa
