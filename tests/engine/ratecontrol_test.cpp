#include "engine/base/ratecontrol.h"
#include "engine/base/utils.h"

#include "engine_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace enginetest;

namespace {

class RateControlTest : public ::testing::Test {
protected:
    FakeClock clock{1'000'000'000};
    std::unique_ptr<RateControl> rate = rateNew();
};

TEST_F(RateControlTest, SteadyTransferReportsItsRateAndResetEmptiesIt)
{
    // 1024 bytes every 100 ms for a minute: 10 KiB/s.
    for (int i = 0; i < 600; ++i) {
        clock.advance(100);
        rateAdd(rate.get(), 1024);
    }
    EXPECT_NEAR(rateGet(rate.get()), 10.0, 0.05);
    rateReset(rate.get());
    EXPECT_EQ(rateGet(rate.get()), 0.0f);
    rateAdd(rate.get(), 3072);
    EXPECT_NEAR(rateGet(rate.get()), 3072 * 0.9765625 / 30000, 1e-6);
}

TEST_F(RateControlTest, OnlyTheLastThirtySecondsCount)
{
    rateAdd(rate.get(), 30000);
    EXPECT_NEAR(rateGet(rate.get()), 0.9765625, 1e-6);
    clock.advance(30000); // exactly at the window's edge: still inside
    EXPECT_NEAR(rateGet(rate.get()), 0.9765625, 1e-6);
    clock.advance(1);
    EXPECT_EQ(rateGet(rate.get()), 0.0f);
}

TEST_F(RateControlTest, ChatterBelowOneHundredBytesIsNotRecorded)
{
    rateAdd(rate.get(), 99);
    EXPECT_EQ(rateGet(rate.get()), 0.0f);
    rateAdd(rate.get(), 100);
    EXPECT_GT(rateGet(rate.get()), 0.0f);
    // A ring full of 100-byte samples is not disturbed by 99-byte ones either.
    for (int i = 0; i < 3000; ++i) {
        rateAdd(rate.get(), 99);
    }
    EXPECT_NEAR(rateGet(rate.get()), 100 * 0.9765625 / 30000, 1e-6);
}

// Many transfers within the window all count, however many there are: nothing is evicted early.
TEST_F(RateControlTest, EveryTransferInsideTheWindowCounts)
{
    for (int i = 0; i < 4000; ++i) {
        clock.advance(1);
        rateAdd(rate.get(), 1024);
    }
    EXPECT_NEAR(rateGet(rate.get()), 4000 * 1024 * 0.9765625 / 30000, 1e-3);
    // 20,000 transfers in one millisecond: a large rate, and exact.
    rateReset(rate.get());
    for (int i = 0; i < 20000; ++i) {
        rateAdd(rate.get(), 1000);
    }
    EXPECT_NEAR(rateGet(rate.get()), 20000 * 1000 * 0.9765625 / 30000, 1e-2);
}

// The window slides within a bucket: a bucket the edge cuts counts for the part of its span still
// inside, so a steady flow reads steady at any millisecond, and bursts leave exactly on time.
TEST_F(RateControlTest, TheWindowEdgeCutsBucketsInProportion)
{
    // 100 bytes each millisecond for 40 s: always 100 bytes/ms over the last 30 s.
    for (int i = 0; i < 40000; ++i) {
        clock.advance(1);
        rateAdd(rate.get(), 100);
        if (i >= 30000 && i % 997 == 0) {
            ASSERT_NEAR(rateGet(rate.get()), 100 * 0.9765625, 0.01) << "at " << i;
        }
    }
    // Two bursts 600 ms apart inside one second: both count until the first one's time leaves the
    // window, and nothing is left once the second one's has.
    rateReset(rate.get());
    clock.advance(1000 - monotonicMs() % 1000 + 100);
    rateAdd(rate.get(), 30000);
    clock.advance(600);
    rateAdd(rate.get(), 60000);
    clock.advance(30000 - 600);
    EXPECT_NEAR(rateGet(rate.get()), (30000 + 60000) * 0.9765625 / 30000, 1e-6);
    clock.advance(300); // the edge between the two: counted in proportion, neither all nor nothing
    const float cut = rateGet(rate.get());
    EXPECT_GT(cut, 0.0F);
    EXPECT_LT(cut, 90000 * 0.9765625 / 30000);
    clock.advance(300); // exactly at the second burst's edge
    EXPECT_GT(rateGet(rate.get()), 0.0F);
    clock.advance(1);
    EXPECT_EQ(rateGet(rate.get()), 0.0F);
}

// The limit's window is one second, in finer buckets: a transfer stops counting against it a second
// after it happened, not at the next whole second.
TEST_F(RateControlTest, TheLimitWindowSlidesInsideASecond)
{
    rateSetLimit(rate.get(), 10);
    rateAdd(rate.get(), 5 * 1024);
    clock.advance(500);
    rateAdd(rate.get(), 5 * 1024);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 0);
    clock.advance(501); // the first half has left the window
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 5 * 1024);
    clock.advance(500);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 10 * 1024);
}

TEST_F(RateControlTest, LimitsAllowOrBlockTransfers)
{
    EXPECT_EQ(rateCanTransfer(rate.get()), 1); // unlimited at creation
    for (int i = 0; i < 100; ++i) {
        rateAdd(rate.get(), 16384);
    }
    EXPECT_EQ(rateCanTransfer(rate.get()), 1); // -1 allows anything

    rateSetLimit(rate.get(), 0);
    rateReset(rate.get());
    EXPECT_EQ(rateCanTransfer(rate.get()), 0); // 0 allows nothing, even when idle

    rateSetLimit(rate.get(), 10);
    EXPECT_EQ(rateCanTransfer(rate.get()), 1);
    rateAdd(rate.get(), 9 * 1024);
    EXPECT_EQ(rateCanTransfer(rate.get()), 1); // 9 KiB in the last second
    rateAdd(rate.get(), 1024);
    EXPECT_EQ(rateCanTransfer(rate.get()), 0); // 10 KiB: the limit is reached
    clock.advance(1001);
    EXPECT_EQ(rateCanTransfer(rate.get()), 1); // the second has passed
    EXPECT_GT(rateGet(rate.get()), 0.0f);      // while the 30-second rate still shows it

    rateReset(rate.get());
    EXPECT_EQ(rateCanTransfer(rate.get()), 1); // reset keeps the limit, and the ring is empty
    rateSetLimit(rate.get(), -1);
    EXPECT_EQ(rateCanTransfer(rate.get()), 1);
}

// One large socket call must not overshoot a limit: the allowance is what the last second leaves.
TEST_F(RateControlTest, AllowanceIsWhatTheLastSecondLeavesOfTheLimit)
{
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 65536); // unlimited
    rateSetLimit(rate.get(), 0);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 0);

    rateSetLimit(rate.get(), 10);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 10 * 1024);
    EXPECT_EQ(rateAllowance(rate.get(), 512), 512);
    rateAdd(rate.get(), 6 * 1024);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 4 * 1024);
    rateAdd(rate.get(), 3 * 1024 + 1000);
    // 24 bytes left would go unrecorded: the smallest recorded transfer is allowed instead.
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 100);
    rateAdd(rate.get(), 100);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 0); // the limit is reached
    clock.advance(1001);
    EXPECT_EQ(rateAllowance(rate.get(), 65536), 10 * 1024);

    // Moving what the allowance gives, call after call, keeps within the limit over a second.
    rateReset(rate.get());
    int moved = 0;
    for (int i = 0; i < 100; ++i) {
        const int allowed = rateAllowance(rate.get(), 4000);
        rateAdd(rate.get(), allowed);
        moved += allowed;
    }
    EXPECT_LE(moved, 10 * 1024 + 100);
    EXPECT_GE(moved, 10 * 1024);
}

// The network loop adds without a lock while other threads read rates, ask the limiter and set limits:
// every sample counts (ThreadSanitizer runs this too).
TEST_F(RateControlTest, OneWriterWhileOtherThreadsReadAndSetLimits)
{
    constexpr int adds = 2000;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            EXPECT_GE(rateGet(rate.get()), 0.0F);
            rateCanTransfer(rate.get());
            EXPECT_GE(rateAllowance(rate.get(), 65536), 0);
        }
    });
    std::thread limiter([&] {
        for (int i = 0; !stop.load(); ++i) {
            rateSetLimit(rate.get(), i % 2 == 0 ? 1000000 : -1);
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < adds; ++i) {
            rateAdd(rate.get(), 1000);
        }
    });
    writer.join();
    stop.store(true);
    reader.join();
    limiter.join();
    EXPECT_NEAR(rateGet(rate.get()), adds * 1000 * 0.9765625 / 30000, 1e-3);
}

// A batch read once from the clock: the same samples as separate calls at that time.
TEST_F(RateControlTest, AddingAtAGivenTimeCountsLikeAddingNow)
{
    std::unique_ptr<RateControl> other = rateNew();
    const std::uint64_t now = monotonicMs();
    rateAdd(rate.get(), 5000);
    rateAdd(other.get(), 5000, now);
    rateAdd(other.get(), 99, now); // chatter, either way
    EXPECT_FLOAT_EQ(rateGet(other.get()), rateGet(rate.get()));
    clock.advance(30001);
    EXPECT_EQ(rateGet(other.get()), 0.0F);
}

} // namespace
