#include "AgentImages.h"

#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtMath>

#include <memory>

// rcc's registration function lives in the global namespace, so its caller must too.
static void registerAgentImageResources()
{
    Q_INIT_RESOURCE(agent_images);
}

namespace {

// A static library's resources are linked in only on request; asking here, on every path into the
// images, means no caller can forget.
void ensureRegistered()
{
    static const bool registered = (registerAgentImageResources(), true);
    (void)registered;
}

// Names are plain words ("cog12", "dlStopRollover"); anything else, such as a path, is not an image.
bool isImageName(const QString &name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (const QChar c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80)) {
            return false;
        }
    }
    return true;
}

QString resourcePath(const QString &name)
{
    return QStringLiteral(":/rivo/agent/images/") + name + QStringLiteral(".svg");
}

std::shared_ptr<QSvgRenderer> loadRenderer(const QString &name)
{
    if (!hasAgentImage(name)) {
        return nullptr;
    }
    auto renderer = std::make_shared<QSvgRenderer>(resourcePath(name));
    if (!renderer->isValid()) {
        return nullptr;
    }
    renderer->setAspectRatioMode(Qt::IgnoreAspectRatio);
    return renderer;
}

QImage render(QSvgRenderer &renderer, const QSize &pixelSize, QIcon::Mode mode)
{
    QImage image(pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (mode == QIcon::Disabled) {
        painter.setOpacity(0.4);
    }
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixelSize)));
    painter.end();
    return image;
}

// Renders for exactly the pixel size asked, so a tray at 22 px on a 2x screen gets 44 drawn pixels,
// not 22 scaled up. The renderer is shared between copies of the icon.
class AgentIconEngine final : public QIconEngine {
public:
    explicit AgentIconEngine(std::shared_ptr<QSvgRenderer> renderer) : m_renderer(std::move(renderer)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, drawn);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return m_renderer->defaultSize().scaled(size, Qt::KeepAspectRatio);
    }

    // QIcon asks for device pixels here (the logical size times the ratio) and sets the ratio on the
    // result itself, so this draws at exactly the size given.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize pixels = actualSize(size, mode, state);
        if (pixels.isEmpty()) {
            return {};
        }
        return QPixmap::fromImage(render(*m_renderer, pixels, mode));
    }

    // Several sizes, so a tray host that is sent a set of pixmaps (StatusNotifierItem) can choose a
    // sharp one for a dense panel.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        const QSize natural = m_renderer->defaultSize();
        return {natural, natural * 2, natural * 3};
    }
    QIconEngine *clone() const override { return new AgentIconEngine(m_renderer); }
    QString key() const override { return QStringLiteral("rivo-agent-image"); }
    // No iconName(): a named icon would be looked up in the desktop's theme by a tray host instead of
    // being drawn from these pixmaps.
    bool isNull() override { return false; }

private:
    std::shared_ptr<QSvgRenderer> m_renderer;
};

} // namespace

bool hasAgentImage(const QString &name)
{
    ensureRegistered();
    return isImageName(name) && QFile::exists(resourcePath(name));
}

QSize agentImageSize(const QString &name)
{
    const auto renderer = loadRenderer(name);
    return renderer ? renderer->defaultSize() : QSize();
}

QIcon agentIcon(const QString &name)
{
    auto renderer = loadRenderer(name);
    if (!renderer) {
        return {};
    }
    return QIcon(new AgentIconEngine(std::move(renderer)));
}

QPixmap agentPixmap(const QString &name, const QSize &logicalSize, qreal devicePixelRatio)
{
    if (logicalSize.isEmpty() || !(devicePixelRatio > 0)) {
        return {};
    }
    const auto renderer = loadRenderer(name);
    if (!renderer) {
        return {};
    }
    const QSize pixels(qCeil(logicalSize.width() * devicePixelRatio),
                       qCeil(logicalSize.height() * devicePixelRatio));
    QImage image = render(*renderer, pixels, QIcon::Normal);
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(std::move(image));
}
