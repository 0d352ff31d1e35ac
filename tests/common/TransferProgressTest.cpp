#include "common/TransferProgress.h"

#include <gtest/gtest.h>

namespace {

TEST(TransferProgress, PercentageOfWhatIsExpected)
{
    EXPECT_FLOAT_EQ(TransferProgress::percentage(0, 200), 0.0f);
    EXPECT_FLOAT_EQ(TransferProgress::percentage(50, 200), 25.0f);
    EXPECT_FLOAT_EQ(TransferProgress::percentage(200, 200), 100.0f);
    // A length not known yet gives no progress rather than a division by zero.
    EXPECT_FLOAT_EQ(TransferProgress::percentage(4096, 0), 0.0f);
}

TEST(TransferProgress, SpeedCountsOnlyWhatThisTransferFetched)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'000'000, Qt::UTC);
    const QDateTime twoSecondsLater = start.addMSecs(2000);

    // 4000 bytes in two seconds, 6000 to go.
    auto measured = TransferProgress::speed(4000, 0, 10000, start, twoSecondsLater);
    ASSERT_TRUE(measured);
    EXPECT_DOUBLE_EQ(measured->rate, 2000);
    EXPECT_DOUBLE_EQ(measured->estimate, 3);

    // A continuation from byte 3000: only the 1000 bytes it fetched make its rate.
    measured = TransferProgress::speed(4000, 3000, 10000, start, twoSecondsLater);
    ASSERT_TRUE(measured);
    EXPECT_DOUBLE_EQ(measured->rate, 500);
    EXPECT_DOUBLE_EQ(measured->estimate, 12);

    // Nothing fetched yet: no rate, so no time left to tell.
    measured = TransferProgress::speed(3000, 3000, 10000, start, twoSecondsLater);
    ASSERT_TRUE(measured);
    EXPECT_DOUBLE_EQ(measured->rate, 0);
    EXPECT_DOUBLE_EQ(measured->estimate, 0);
}

TEST(TransferProgress, NoSpeedBeforeTimeHasPassed)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'000'000, Qt::UTC);
    EXPECT_FALSE(TransferProgress::speed(100, 0, 1000, start, start));
    EXPECT_FALSE(TransferProgress::speed(100, 0, 1000, start, start.addMSecs(-5)));
    EXPECT_FALSE(TransferProgress::speed(100, 0, 1000, QDateTime(), start));
}

} // namespace
