#include "AgentImages.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

struct ImageCase {
    QString name;
    QSize naturalSize;
};

std::vector<ImageCase> everyImage()
{
    std::vector<ImageCase> cases;
    cases.push_back({QStringLiteral("cog"), QSize(22, 22)});
    for (int frame = 1; frame <= 20; ++frame) {
        cases.push_back({QStringLiteral("cog%1").arg(frame), QSize(22, 22)});
    }
    for (const char *button : {"dlStop", "dlResume", "dlPlay", "dlReveal"}) {
        for (const char *state : {"", "Pressed", "Rollover"}) {
            cases.push_back({QString::fromLatin1(button) + QString::fromLatin1(state), QSize(14, 14)});
        }
    }
    cases.push_back({QStringLiteral("progressBar"), QSize(4, 10)});
    return cases;
}

int opaquePixels(const QImage &image, int minimumAlpha = 1)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(argb.pixel(x, y)) >= minimumAlpha) {
                ++count;
            }
        }
    }
    return count;
}

QImage rendered(const QString &name, const QSize &size = QSize(22, 22), qreal ratio = 1.0)
{
    return agentPixmap(name, size, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(AgentImages, EveryNameRendersAtEachDensity)
{
    for (const ImageCase &image : everyImage()) {
        SCOPED_TRACE(image.name.toStdString());
        EXPECT_TRUE(hasAgentImage(image.name));
        EXPECT_EQ(agentImageSize(image.name), image.naturalSize);
        EXPECT_FALSE(agentIcon(image.name).isNull());

        for (qreal ratio : {1.0, 1.5, 2.0}) {
            SCOPED_TRACE(ratio);
            const QPixmap pixmap = agentPixmap(image.name, image.naturalSize, ratio);
            ASSERT_FALSE(pixmap.isNull());
            EXPECT_EQ(pixmap.size(), image.naturalSize * ratio);
            EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), ratio);
            EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), image.naturalSize);
            // A drawing that failed to parse renders as nothing; these all cover a good part of their box.
            const QImage pixels = pixmap.toImage();
            EXPECT_GT(opaquePixels(pixels, 128), pixels.width() * pixels.height() / 4);
        }
    }
}

TEST(AgentImages, IconRendersAtTheRequestedDensity)
{
    const QIcon icon = agentIcon(QStringLiteral("cog"));
    for (int side : {16, 22, 24}) {
        for (qreal ratio : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << side << " px at " << ratio);
            const QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
            ASSERT_FALSE(pixmap.isNull());
            EXPECT_EQ(pixmap.size(), QSize(side, side) * ratio);
            EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), ratio);
        }
    }
    // Drawn afresh at 2x, not a 1x drawing blown up: an upscale would repeat every pixel in 2 x 2 blocks.
    const QImage sharp = icon.pixmap(QSize(22, 22), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage blocky = rendered(QStringLiteral("cog")).scaled(sharp.size());
    EXPECT_NE(sharp, blocky.convertToFormat(QImage::Format_ARGB32));
}

TEST(AgentImages, TrayIconCarriesPixmapsNotAThemeName)
{
    // A tray host given an icon name looks it up in the desktop's theme, which has some other "cog".
    const QIcon icon = agentIcon(QStringLiteral("cog"));
    EXPECT_TRUE(icon.name().isEmpty());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(22, 22)));
    EXPECT_TRUE(sizes.contains(QSize(44, 44)));
}

TEST(AgentImages, DisabledIconIsFainter)
{
    const QIcon icon = agentIcon(QStringLiteral("dlPlay"));
    const QImage normal = icon.pixmap(QSize(14, 14), 1.0, QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(QSize(14, 14), 1.0, QIcon::Disabled).toImage();
    EXPECT_GT(opaquePixels(normal, 200), opaquePixels(disabled, 200));
}

TEST(AgentImages, UnknownNamesGiveNullResults)
{
    for (const char *name : {"", "cog0", "cog21", "dlStop.svg", "dlstop", "dlCancel", "../images/cog"}) {
        SCOPED_TRACE(name);
        const QString text = QString::fromLatin1(name);
        EXPECT_FALSE(hasAgentImage(text));
        EXPECT_FALSE(agentImageSize(text).isValid());
        EXPECT_TRUE(agentIcon(text).isNull());
        EXPECT_TRUE(agentPixmap(text, QSize(14, 14), 1.0).isNull());
    }
}

TEST(AgentImages, UnusableSizesGiveNullPixmaps)
{
    const QString name = QStringLiteral("dlStop");
    EXPECT_TRUE(agentPixmap(name, QSize(), 1.0).isNull());
    EXPECT_TRUE(agentPixmap(name, QSize(0, 14), 1.0).isNull());
    EXPECT_TRUE(agentPixmap(name, QSize(14, 14), 0.0).isNull());
    EXPECT_TRUE(agentPixmap(name, QSize(14, 14), -2.0).isNull());
}

TEST(AgentImages, CogFramesTurnStepByStepFromTheRestingCog)
{
    // The first frame starts where the resting icon is, so starting the animation does not jump.
    EXPECT_EQ(rendered(QStringLiteral("cog")), rendered(QStringLiteral("cog1")));
    for (int frame = 1; frame < 20; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_NE(rendered(QStringLiteral("cog%1").arg(frame)),
                  rendered(QStringLiteral("cog%1").arg(frame + 1)));
    }
}

TEST(AgentImages, ButtonStatesLookDifferent)
{
    for (const char *button : {"dlStop", "dlResume", "dlPlay", "dlReveal"}) {
        SCOPED_TRACE(button);
        const QString normal = QString::fromLatin1(button);
        const QImage calm = rendered(normal, QSize(14, 14));
        EXPECT_NE(calm, rendered(normal + QStringLiteral("Rollover"), QSize(14, 14)));
        EXPECT_NE(calm, rendered(normal + QStringLiteral("Pressed"), QSize(14, 14)));
        EXPECT_NE(rendered(normal + QStringLiteral("Rollover"), QSize(14, 14)),
                  rendered(normal + QStringLiteral("Pressed"), QSize(14, 14)));
    }
}

TEST(AgentImages, ProgressFillSliceIsOpaqueTopToBottom)
{
    // The bar stretches a one-unit slice across the filled width; a see-through pixel in it would
    // become a stripe the length of the bar.
    for (qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage slice = rendered(QStringLiteral("progressBar"), QSize(1, 10), ratio);
        ASSERT_EQ(slice.height(), qRound(10 * ratio));
        for (int y = 0; y < slice.height(); ++y) {
            SCOPED_TRACE(y);
            EXPECT_EQ(qAlpha(slice.pixel(0, y)), 255);
        }
    }
}

} // namespace
