// Draws every agent image the way it will be seen: the tray cog on light and dark panels, the row
// buttons on the list's stripes and on a selected row, the progress fill in a bar, each at 1x and 2x
// (2x drawn at its real pixel size), plus an enlarged 1x copy to judge the pixel fit.
#include "AgentImages.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const QStringList buttons = {QStringLiteral("dlStop"), QStringLiteral("dlResume"), QStringLiteral("dlPlay"),
                             QStringLiteral("dlReveal")};
const QStringList states = {QString(), QStringLiteral("Rollover"), QStringLiteral("Pressed")};

struct Backdrop {
    const char *label;
    QColor colour;
    QColor text;
};

const Backdrop panels[] = {
    {"light panel", QColor(0xf6, 0xf5, 0xf4), Qt::black},
    {"grey panel", QColor(0xc0, 0xbf, 0xbc), Qt::black},
    {"dark panel", QColor(0x24, 0x24, 0x24), Qt::white},
    {"black panel", Qt::black, Qt::white},
};

const Backdrop rows[] = {
    {"white row", Qt::white, Qt::black},
    {"striped row", QColor(0xed, 0xf3, 0xfe), Qt::black},
    {"selected row", QColor(0x30, 0x8c, 0xc6), Qt::white},
    {"dark row", QColor(0x2d, 0x2d, 0x2d), Qt::white},
};

void drawScaled(QPainter &painter, const QString &name, QSize logical, qreal ratio, QPoint at)
{
    // At its pixel size: what a screen of that density shows, one sheet pixel per device pixel.
    QPixmap pixmap = agentPixmap(name, logical, ratio);
    pixmap.setDevicePixelRatio(1.0);
    painter.drawPixmap(at, pixmap);
}

void drawEnlarged(QPainter &painter, const QString &name, QSize logical, int factor, QPoint at)
{
    const QImage image = agentPixmap(name, logical, 1.0).toImage();
    painter.drawImage(QRect(at, logical * factor), image);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 7) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [X Y WIDTH HEIGHT ZOOM]\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication application(argc, argv);

    const int width = 1320;
    const int bandHeight = 180;
    QImage sheet(width, 4 * bandHeight + 4 * 130 + 310 + 200, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(0xe8, 0xe8, 0xe8));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing, false);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);

    int y = 0;
    // Tray: 16, 22 and 24 px at 1x, the same at 2x, then the frames 1..20 at 22 px 2x.
    for (const Backdrop &panel : panels) {
        painter.fillRect(0, y, width, bandHeight, panel.colour);
        painter.setPen(panel.text);
        painter.drawText(8, y + 16, QString::fromLatin1(panel.label));
        int x = 8;
        for (int side : {16, 22, 24}) {
            drawScaled(painter, QStringLiteral("cog"), QSize(side, side), 1.0, QPoint(x, y + 28));
            x += side + 10;
        }
        x += 10;
        for (int side : {16, 22, 24}) {
            drawScaled(painter, QStringLiteral("cog"), QSize(side, side), 2.0, QPoint(x, y + 28));
            x += 2 * side + 10;
        }
        x += 10;
        drawEnlarged(painter, QStringLiteral("cog"), QSize(22, 22), 4, QPoint(x, y + 28));
        drawEnlarged(painter, QStringLiteral("cog"), QSize(16, 16), 4, QPoint(x + 100, y + 28));
        int frameX = 8;
        for (int frame = 1; frame <= 20; ++frame) {
            drawScaled(painter, QStringLiteral("cog%1").arg(frame), QSize(22, 22), 2.0,
                       QPoint(frameX, y + bandHeight - 52));
            frameX += 54;
        }
        y += bandHeight;
    }

    // Buttons: each glyph in its three states at 1x, 2x and enlarged 1x, on each row colour.
    for (const Backdrop &row : rows) {
        painter.fillRect(0, y, width, 130, row.colour);
        painter.setPen(row.text);
        painter.drawText(8, y + 16, QString::fromLatin1(row.label));
        int x = 8;
        for (const QString &button : buttons) {
            for (const QString &state : states) {
                drawScaled(painter, button + state, QSize(14, 14), 1.0, QPoint(x, y + 30));
                drawScaled(painter, button + state, QSize(14, 14), 2.0, QPoint(x + 20, y + 26));
                drawEnlarged(painter, button + state, QSize(14, 14), 4, QPoint(x, y + 66));
                x += 92;
            }
        }
        y += 130;
    }

    // Rows as the list shows them, 50 units high: a downloading row with its bar, stop and reveal
    // buttons, and a finished row with play and reveal, at 1x and at 2x.
    for (qreal ratio : {1.0, 2.0}) {
        const int rowWidth = 420;
        int rowY = y;
        for (int index = 0; index < 3; ++index) {
            const bool selected = index == 2;
            const QColor background =
                selected ? QColor(0x30, 0x8c, 0xc6) : (index % 2 ? Qt::white : QColor(0xed, 0xf3, 0xfe));
            const int left = ratio == 1.0 ? 8 : 8 + rowWidth + 20;
            auto at = [&](qreal x, qreal top) {
                return QPoint(left + qRound(x * ratio), rowY + qRound(top * ratio));
            };
            painter.fillRect(QRect(at(0, 0), QSize(rowWidth, 50) * ratio), background);
            painter.fillRect(QRect(at(6, 9), QSize(32, 32) * ratio), QColor(0x9a, 0x9a, 0x9a));
            QFont rowFont = font;
            rowFont.setPixelSize(qRound(11 * ratio));
            painter.setFont(rowFont);
            painter.setPen(selected ? Qt::white : QColor(0x1a, 0x5f, 0xb4));
            painter.drawText(at(44, 13), QStringLiteral("Episode 42: Small things that matter.mp3"));
            rowFont.setPixelSize(qRound(9 * ratio));
            painter.setFont(rowFont);
            painter.setPen(selected ? Qt::white : QColor(0x3a, 0x3a, 0x3a));
            const bool downloading = index != 1;
            painter.drawText(at(44, 44), downloading ? QStringLiteral("12.4 of 31.0 MB (1.2 MB/sec), 15 sec")
                                                     : QStringLiteral("Downloaded"));
            if (downloading) {
                const QRect track(at(44, 18), QSize(rowWidth - 94, 14) * ratio);
                painter.fillRect(track, QColor(0xe0, 0xe0, 0xe0));
                painter.setPen(QColor(0xb0, 0xb0, 0xb0));
                painter.drawRect(track.adjusted(0, 0, -1, -1));
                const QImage fill = agentPixmap(QStringLiteral("progressBar"), QSize(1, 10), ratio).toImage();
                painter.drawImage(
                    QRect(at(45, 20), QSize(qRound(0.4 * (rowWidth - 96) * ratio), qRound(10 * ratio))),
                    fill);
                drawScaled(painter, index == 2 ? QStringLiteral("dlStopRollover") : QStringLiteral("dlStop"),
                           QSize(14, 14), ratio, at(rowWidth - 46, 18));
            } else {
                painter.drawText(at(44, 29), QStringLiteral("31.0 MB"));
                drawScaled(painter, QStringLiteral("dlPlay"), QSize(14, 14), ratio, at(rowWidth - 46, 18));
            }
            drawScaled(painter, QStringLiteral("dlReveal"), QSize(14, 14), ratio, at(rowWidth - 28, 18));
            rowY += qRound(50 * ratio);
        }
        painter.setFont(font);
    }
    y += 300 + 10;

    // Progress: the first column stretched over a filled share of a track, as the bar paints it.
    painter.fillRect(0, y, width, 200, Qt::white);
    painter.setPen(Qt::black);
    painter.drawText(8, y + 16, QStringLiteral("progress at 1x, 2x and enlarged 1x"));
    for (qreal ratio : {1.0, 2.0}) {
        const int top = y + (ratio == 1.0 ? 30 : 60);
        const int trackWidth = qRound(300 * ratio);
        const int trackHeight = qRound(14 * ratio);
        painter.fillRect(8, top, trackWidth, trackHeight, QColor(0xdd, 0xdd, 0xdd));
        painter.setPen(QColor(0xb8, 0xb8, 0xb8));
        painter.drawRect(8, top, trackWidth - 1, trackHeight - 1);
        const QImage fill = agentPixmap(QStringLiteral("progressBar"), QSize(1, 10), ratio).toImage();
        painter.drawImage(
            QRect(8 + qRound(ratio), top, qRound(0.62 * (trackWidth - 2 * ratio)), qRound(10 * ratio)), fill);
    }
    {
        const QImage fill = agentPixmap(QStringLiteral("progressBar"), QSize(1, 10), 1.0).toImage();
        painter.drawImage(QRect(8, y + 110, 400, 80), fill);
    }
    painter.end();

    if (argc == 7) {
        // A close-up of one region, enlarged without smoothing so single pixels stay visible.
        const QRect region(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        const int zoom = std::max(1, std::atoi(argv[6]));
        sheet =
            sheet.copy(region).scaled(region.size() * zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    if (!sheet.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
