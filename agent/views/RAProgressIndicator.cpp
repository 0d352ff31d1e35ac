/*
 * Paints a rounded track and, over it, a one-unit image column stretched to the width that
 * fillRect works out from the bar's value. The image is cached for the current screen density.
 */
#include "RAProgressIndicator.h"

#include "AgentImages.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int fillHeight = 10;
}

RAProgressIndicator::RAProgressIndicator(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, 100);
}

QRectF RAProgressIndicator::fillRect(const QSize &size, double value, double maximum)
{
    // Written as negations so that NaN is refused too; a zero maximum never reaches the division.
    if (!(value > 0) || !(maximum > 0))
        return {};
    // A bar 102 wide at 25 of 100 gives (102 - 2) / 100 * 25 = 25 units, starting at x = 1.
    return QRectF(1, 0, (size.width() - 2) / maximum * value, fillHeight);
}

void RAProgressIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track spans the band the fill uses, so an empty bar and a full one have the same outline.
    const QRectF track(0.5, 0.5, width() - 1.0, fillHeight - 1.0);
    painter.setPen(QColor(0xb9, 0xbd, 0xc4));
    painter.setBrush(QColor(0xe9, 0xeb, 0xee));
    painter.drawRoundedRect(track, 2, 2);

    const auto value = static_cast<float>(this->value() - minimum());
    const QRectF fill = fillRect(size(), value, maximum() - minimum());
    // Also true for a bar no more than two units wide.
    if (fill.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    if (m_pImg.isNull() || !qFuzzyCompare(m_pImg.devicePixelRatio(), ratio))
        m_pImg = agentPixmap(QStringLiteral("progressBar"), QSize(1, fillHeight), ratio);
    if (m_pImg.isNull())
        return;
    // Rounds the fill's outer corners like the track's.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width(), fillHeight), 2, 2);
    painter.setClipPath(clip);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawPixmap(fill, m_pImg, QRectF(0, 0, m_pImg.width(), m_pImg.height()));
}
