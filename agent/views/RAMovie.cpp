/*
 * Plays one file and shows it above a controller bar. Decoded frames go from the player's sink to
 * takeFrame, which keeps the latest as an image and signals; the picture area then repaints from
 * that image. Clicks and slider moves call the movie, and the bar is refreshed when the player
 * reports a new state or duration. Position changes come out as idle, which the view does not
 * connect to itself, so whoever holds both must call updateControls. The view keeps a bare
 * pointer: it must be given another movie or none before its movie is destroyed.
 */
#include "RAMovie.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <cmath>

namespace {

// The picture of the movie, scaled into the area without changing its proportions.
class PictureArea : public QWidget {
public:
    explicit PictureArea(RAMovieView *view) : QWidget(view), m_view(view)
    {
        // paintEvent covers the whole area with black first, so Qt need not clear the background.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const RAMovie *movie = m_view->movie();
        const QImage frame = movie ? movie->posterImage() : QImage();
        if (frame.isNull())
            return;
        // A 320x240 frame in a 960x480 area becomes 640x480 and starts at x = 160, which leaves
        // equal black bars at the sides.
        const QSize size = frame.size().scaled(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, frame);
    }

private:
    RAMovieView *m_view;
};

enum class Glyph { Play, Pause, Speaker };

// The controller bar's own symbols, drawn at the density of the screen, so the bar looks the same with
// or without an icon theme.
QIcon glyphIcon(Glyph glyph, const QColor &color)
{
    QIcon icon;
    // The pixmaps are 16, 32 and 48 pixels wide; the pixel ratio set on each keeps the drawing
    // coordinates at 16 by 16.
    for (const qreal ratio : {1.0, 2.0, 3.0}) {
        QPixmap pixmap(QSize(16, 16) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath path;
        switch (glyph) {
        case Glyph::Play:
            path.moveTo(4.5, 2.5);
            path.lineTo(13.5, 8);
            path.lineTo(4.5, 13.5);
            path.closeSubpath();
            painter.drawPath(path);
            break;
        case Glyph::Pause:
            painter.drawRoundedRect(QRectF(3.5, 2.5, 3.2, 11), 1, 1);
            painter.drawRoundedRect(QRectF(9.3, 2.5, 3.2, 11), 1, 1);
            break;
        case Glyph::Speaker:
            path.moveTo(2, 6);
            path.lineTo(4.5, 6);
            path.lineTo(8, 3);
            path.lineTo(8, 13);
            path.lineTo(4.5, 10);
            path.lineTo(2, 10);
            path.closeSubpath();
            painter.drawPath(path);
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arc angles in sixteenths of a degree from three o'clock: each arc runs
            // from -50 to +50 degrees, bulging to the right.
            painter.drawArc(QRectF(6, 5, 5, 6), -50 * 16, 100 * 16);
            painter.drawArc(QRectF(5.5, 2.5, 8.5, 11), -50 * 16, 100 * 16);
            break;
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

const QColor glyphColor(0x3c, 0x41, 0x48);

} // namespace

RAMovie::RAMovie(const QString &path, QObject *parent)
    : QObject(parent), m_path(path), m_player(new QMediaPlayer(this)), m_audio(new QAudioOutput(this)),
      m_sink(new QVideoSink(this))
{
    // Outputs and signals are connected before the source is set, so no early report of the load
    // is missed.
    m_player->setAudioOutput(m_audio);
    m_player->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &RAMovie::takeFrame);
    connect(m_player, &QMediaPlayer::positionChanged, this, &RAMovie::idle);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &RAMovie::playingChanged);
    connect(m_player, &QMediaPlayer::durationChanged, this, &RAMovie::durationChanged);
    m_player->setSource(QUrl::fromLocalFile(path));
}

RAMovie::~RAMovie()
{
    // The sink goes first among the children; nothing may report into it while the player stops.
    disconnect(m_sink, nullptr, this, nullptr);
    m_player->stop();
}

QString RAMovie::timeAsString(double seconds)
{
    // Zero, negative and NaN times give 00:00:00; 3725.9 is cut to 3725 and gives 01:02:05.
    const auto s = seconds > 0 ? static_cast<qint64>(std::floor(seconds)) : qint64(0);
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

bool RAMovie::isPlaying() const
{
    return m_player->playbackState() == QMediaPlayer::PlayingState;
}

double RAMovie::currentPlayTime() const
{
    return static_cast<double>(m_player->position()) / 1000.0;
}

double RAMovie::duration() const
{
    return static_cast<double>(m_player->duration()) / 1000.0;
}

bool RAMovie::currentTimeEqualsDuration() const
{
    // A duration of 0 means it is not known yet, so a movie still loading does not count as
    // finished.
    return m_player->duration() > 0 && m_player->position() >= m_player->duration();
}

void RAMovie::setTime(qint64 milliseconds)
{
    m_player->setPosition(milliseconds);
}

QString RAMovie::movieFileName() const
{
    // Without a slash lastIndexOf gives -1, and the whole path is the name.
    return m_path.mid(m_path.lastIndexOf(QLatin1Char('/')) + 1);
}

void RAMovie::play()
{
    m_player->play();
}

void RAMovie::pause()
{
    m_player->pause();
}

void RAMovie::stop()
{
    m_player->stop();
}

void RAMovie::takeFrame(const QVideoFrame &frame)
{
    // An invalid frame leaves the last picture in place.
    if (!frame.isValid())
        return;
    m_frame = frame.toImage();
    Q_EMIT frameChanged();
}

RAMovieView::RAMovieView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_picture = new PictureArea(this);
    m_picture->setFixedHeight(0);
    layout->addWidget(m_picture);

    m_bar = new QWidget(this);
    m_bar->setFixedHeight(controllerHeight);
    m_bar->setAutoFillBackground(true);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Window, QColor(0xe9, 0xeb, 0xee));
    m_bar->setPalette(barPalette);
    auto *bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(4, 1, 8, 1);
    bar->setSpacing(6);
    m_play = new QToolButton(m_bar);
    m_play->setAutoRaise(true);
    m_play->setFocusPolicy(Qt::NoFocus);
    m_play->setIconSize(QSize(16, 16));
    m_position = new QSlider(Qt::Horizontal, m_bar);
    m_position->setFocusPolicy(Qt::NoFocus);
    m_volume = new QSlider(Qt::Horizontal, m_bar);
    m_volume->setFocusPolicy(Qt::NoFocus);
    m_volume->setRange(0, 100);
    m_volume->setValue(100);
    m_volume->setFixedWidth(64);
    auto *speaker = new QLabel(m_bar);
    speaker->setPixmap(glyphIcon(Glyph::Speaker, glyphColor).pixmap(QSize(16, 16), devicePixelRatioF()));
    bar->addWidget(m_play);
    bar->addWidget(m_position, 1);
    bar->addWidget(speaker);
    bar->addWidget(m_volume);
    layout->addWidget(m_bar);

    connect(m_play, &QToolButton::clicked, this, &RAMovieView::togglePlaying);
    // sliderMoved comes only from a drag of the handle, so the setValue in updateControls does not
    // seek the movie.
    connect(m_position, &QSlider::sliderMoved, this, [this](int value) {
        if (m_movie)
            m_movie->setTime(value);
    });
    connect(m_volume, &QSlider::valueChanged, this, [this](int value) {
        if (m_movie)
            m_movie->audioOutput()->setVolume(static_cast<float>(value) / 100.0f);
    });
    updateControls();
}

// Disconnecting touches the old movie, which must therefore still be alive here. The height
// follows the picture: 240 gives 266 with the bar, and 0 or less leaves just the 26 of the bar.
void RAMovieView::setMovie(RAMovie *movie, int pictureHeight)
{
    if (m_movie)
        disconnect(m_movie, nullptr, this, nullptr);
    m_movie = movie;
    m_picture->setFixedHeight(std::max(0, pictureHeight));
    setFixedHeight(std::max(0, pictureHeight) + controllerHeight);
    if (m_movie) {
        // A new movie brings its own audio output, so it takes over the level left on the slider.
        m_movie->audioOutput()->setVolume(static_cast<float>(m_volume->value()) / 100.0f);
        connect(m_movie, &RAMovie::frameChanged, m_picture, qOverload<>(&QWidget::update));
        connect(m_movie, &RAMovie::playingChanged, this, &RAMovieView::updateControls);
        connect(m_movie, &RAMovie::durationChanged, this, &RAMovieView::updateControls);
    }
    updateControls();
    m_picture->update();
}

void RAMovieView::updateControls()
{
    const bool playing = m_movie && m_movie->isPlaying();
    m_play->setIcon(glyphIcon(playing ? Glyph::Pause : Glyph::Play, glyphColor));
    m_play->setEnabled(m_movie != nullptr);
    m_position->setEnabled(m_movie != nullptr);
    if (!m_movie) {
        m_position->setRange(0, 0);
        return;
    }
    const QMediaPlayer *player = m_movie->player();
    // Slider values are milliseconds in an int; the cap of INT32_MAX is reached after about 24
    // days.
    m_position->setRange(0, static_cast<int>(std::min<qint64>(player->duration(), INT32_MAX)));
    // While the user holds the handle, playback must not pull it away.
    if (!m_position->isSliderDown())
        m_position->setValue(static_cast<int>(std::min<qint64>(player->position(), INT32_MAX)));
}

void RAMovieView::togglePlaying()
{
    if (!m_movie)
        return;
    // The icon is not changed here; it follows when the player reports the new state through
    // playingChanged.
    if (m_movie->isPlaying())
        m_movie->pause();
    else
        m_movie->play();
}
