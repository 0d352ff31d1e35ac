/*
 * Paints a named image as the whole button, looking it up at the widget's size and pixel ratio on
 * each paint. The setters store a name and ask for a repaint; a caller that wants the new image's
 * size calls sizeToFit afterwards.
 */
#include "RAImageButton.h"

#include "AgentImages.h"

#include <QPainter>

RAImageButton::RAImageButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void RAImageButton::setImage(const QString &name)
{
    if (name == m_image)
        return;
    m_image = name;
    update();
}

void RAImageButton::setAlternateImage(const QString &name)
{
    if (name == m_alternateImage)
        return;
    m_alternateImage = name;
    update();
}

QSize RAImageButton::sizeHint() const
{
    const QSize natural = agentImageSize(m_image);
    // An image without a valid size still leaves a 14 by 14 button.
    return natural.isValid() ? natural : QSize(14, 14);
}

void RAImageButton::sizeToFit()
{
    resize(sizeHint());
}

void RAImageButton::paintEvent(QPaintEvent *)
{
    const QString name = isDown() && !m_alternateImage.isEmpty() ? m_alternateImage : m_image;
    const QPixmap pixmap = agentPixmap(name, size(), devicePixelRatioF());
    if (pixmap.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(rect(), pixmap);
}
