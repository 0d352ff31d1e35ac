/*
 * Shows the player panel inside the downloads window and resizes the window around it. playFile
 * probes a file, works out the new frames, swaps the movie in and starts it; the movie's idle
 * reports then drive the time text and the controller bar. Stopping, hiding and unloading are
 * separate steps: stopMovie pauses but keeps the movie, hideMovieView removes the panel and its
 * height, and unloadMovie frees the movie. Frames are computed with y growing upwards and
 * converted on the way in and out. A sheet can offer to open a file with the desktop's own
 * application instead.
 */
#include "RAPlayerBox.h"

#include "MediaProbe.h"
#include "RAItemController.h"
#include "RAMovie.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString localized(const char *text)
{
    return QCoreApplication::translate("RAItemController", text);
}

// A frame with y growing downwards (Qt) turned into one with y growing upwards within `screen`, and back.
QRect flipped(const QRect &frame, const QRect &screen)
{
    // bottom() is the last row inside, so one more gives the edge below it. On a 1080 high screen
    // at 0, a frame at y 100 with height 400 goes to 1080 - 500 = 580, and a second call brings it
    // back to 100.
    return QRect(frame.x(), screen.y() + screen.bottom() + 1 - (frame.y() + frame.height()), frame.width(),
                 frame.height());
}

QLabel *textField(QWidget *parent, Qt::Alignment alignment)
{
    auto *field = new QLabel(parent);
    field->setAlignment(alignment | Qt::AlignVCenter);
    // A long file name is cut, never a reason for a wider window.
    field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    field->setMinimumWidth(0);
    QPalette palette = field->palette();
    palette.setColor(QPalette::WindowText, QColor(0x4a, 0x4f, 0x57));
    field->setPalette(palette);
    QFont font = field->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    field->setFont(font);
    return field;
}

} // namespace

// The window needs its central widget by now, since the box becomes its child. The backend
// variable counts only if set before Qt Multimedia loads its backend, and a value already in the
// environment wins.
RAPlayerBox::RAPlayerBox(QMainWindow *window) : QFrame(window->centralWidget()), m_window(window)
{
    // The ffmpeg backend of this Qt needs a sound device; GStreamer plays without one.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    setObjectName(QStringLiteral("movieBox"));
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(0xf4, 0xf5, 0xf7));
    setPalette(background);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_view = new RAMovieView(this);
    layout->addWidget(m_view);
    auto *texts = new QWidget(this);
    texts->setFixedHeight(textsHeight);
    auto *row = new QHBoxLayout(texts);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(6);
    m_timeField = textField(texts, Qt::AlignLeft);
    m_durationField = textField(texts, Qt::AlignLeft);
    m_sizeField = textField(texts, Qt::AlignRight);
    m_timeField->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_durationField->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Fixed at the width of three-digit hours, so the row does not shift as the time counts up.
    m_timeField->setFixedWidth(m_timeField->fontMetrics().horizontalAdvance(QStringLiteral("000:00:00")) + 4);
    m_durationField->setFixedWidth(
        m_durationField->fontMetrics().horizontalAdvance(QStringLiteral("(000:00:00)")) + 4);
    row->addWidget(m_timeField);
    row->addWidget(m_durationField);
    row->addWidget(m_sizeField, 1);
    layout->addWidget(texts);
    hide();

    if (auto *central = qobject_cast<QBoxLayout *>(window->centralWidget()->layout()))
        central->insertWidget(0, this);

    m_hideAction = new QAction(localized("Hide Player"), this);
    m_hideAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    m_hideAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_hideAction, &QAction::triggered, this, [] {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->hidePlayer();
    });
    // The menu is found by its translated title, so the text here must match the one it was
    // created with. Without a match the window holds the action itself, and the key still works.
    QMenu *windowMenu = nullptr;
    for (QAction *entry : window->menuBar()->actions())
        if (entry->menu() && entry->menu()->title() == localized("&Window"))
            windowMenu = entry->menu();
    if (windowMenu)
        windowMenu->addAction(m_hideAction);
    else
        window->addAction(m_hideAction);
    updateActions();
}

RAPlayerBox::~RAPlayerBox()
{
    // Clears the controller's pointer only if no other box has replaced this one.
    if (RAItemController::instanceExists() && RAItemController::sharedInstance()->player() == this)
        RAItemController::sharedInstance()->setPlayer(nullptr);
}

bool RAPlayerBox::isPlayerVisible() const
{
    // isHidden asks for the box's own state: the box counts as shown while the window itself is
    // hidden, where isVisible would say no.
    return !isHidden();
}

bool RAPlayerBox::isMovieLoaded() const
{
    return m_movie != nullptr;
}

bool RAPlayerBox::isMovieRunning() const
{
    return m_movie && m_movie->isPlaying();
}

int RAPlayerBox::movieNaturalWidth() const
{
    return m_movie ? m_naturalSize.width() : 0;
}

// With y upwards the top edge is y + height, and growth goes downwards to keep it. Window (100,
// 500) of 500x300, box hidden, margin 20, controller 26, picture 640x360: the view takes 386, the
// box 406, and the window becomes (100, 94) of 640x706, its top still at 800.
RAPlayerBox::Frames RAPlayerBox::playerFrames(const QRect &window, bool boxVisible, int boxHeight, int margin,
                                              const QSize &natural, int controllerHeight,
                                              const QRect &visible)
{
    Frames frames;
    frames.viewHeight = natural.height() + controllerHeight;
    // A sound, or a picture narrower than 320, keeps the window's width.
    const int width = natural.width() >= 320 ? natural.width() : window.width();
    frames.movieWidth = width;
    // A box already shown is taken off first, or each new movie would add its height again.
    const int base = boxVisible ? window.height() - boxHeight : window.height();
    frames.boxHeight = margin + frames.viewHeight;
    int w = width;
    int h = base + frames.boxHeight;
    int x = window.x();
    int y = std::max(20, window.y() - (h - window.height()));
    // Moves left before it narrows: 640 wide at x 1500 on a 1920 wide screen goes to 1280, and
    // only a width above 1920 is cut. The height is handled the same way below, and boxHeight is
    // not reduced with it.
    if (x + w > visible.x() + visible.width()) {
        x = visible.x() + visible.width() - w;
        if (x < visible.x()) {
            x = visible.x();
            w = visible.width();
        }
    }
    if (y + h > visible.y() + visible.height()) {
        y = visible.y() + visible.height() - h;
        if (y < visible.y()) {
            y = visible.y();
            h = visible.height();
        }
    }
    frames.window = QRect(x, y, w, h);
    return frames;
}

bool RAPlayerBox::playFile(const QString &path)
{
    const MediaProbe::Info info = MediaProbe::probe(path);
    const QScreen *screen = m_window->screen();
    // A file that fails the probe returns before anything changes, so the current movie stays as
    // it is.
    if (!info.opened || !screen)
        return false;
    const QRect whole = screen->geometry();
    // Worked out first, while height and visibility still describe the old panel.
    const Frames frames = playerFrames(flipped(m_window->geometry(), whole), isPlayerVisible(), height(),
                                       textsHeight, info.naturalSize, RAMovieView::controllerHeight,
                                       flipped(screen->availableGeometry(), whole));

    removeMovieIdleCallback();
    // The view must let go of the old movie before the assignment below destroys it.
    m_view->setMovie(nullptr, 0);
    m_movie = std::make_unique<RAMovie>(path);
    m_naturalSize = info.naturalSize;
    m_timeField->setText(RAMovie::timeAsString(0));
    m_durationField->setText(QLatin1Char('(') + RAMovie::timeAsString(info.duration) + QLatin1Char(')'));
    m_sizeField->setText(QFileInfo(path).fileName() +
                         QString::asprintf(" (%.0f x %.0f)", static_cast<double>(info.naturalSize.width()),
                                           static_cast<double>(info.naturalSize.height())));
    connect(m_movie.get(), &RAMovie::durationChanged, this, [this] {
        if (m_movie && m_movie->duration() > 0)
            m_durationField->setText(QLatin1Char('(') + RAMovie::timeAsString(m_movie->duration()) +
                                     QLatin1Char(')'));
    });

    m_view->setMovie(m_movie.get(), info.naturalSize.height());
    setFixedHeight(frames.boxHeight);
    installMovieIdleCallback();
    show();
    // Takes the shown box into the layout now, instead of at a later layout event, before the
    // window gets its new geometry.
    m_window->layout()->activate();
    m_window->setGeometry(flipped(frames.window, whole));
    updateActions();
    m_movie->play();
    return true;
}

void RAPlayerBox::stopMovie()
{
    if (!m_movie)
        return;
    m_movie->pause();
    removeMovieIdleCallback();
}

void RAPlayerBox::hideMovieView()
{
    if (isHidden())
        return;
    // Read before hiding, as this is what the window loses in height.
    const int boxHeight = height();
    hide();
    m_window->layout()->activate();
    QRect frame = m_window->geometry();
    // With y growing downwards the top edge stays by keeping y.
    frame.setHeight(frame.height() - boxHeight);
    m_window->setGeometry(frame);
    updateActions();
}

void RAPlayerBox::unloadMovie()
{
    removeMovieIdleCallback();
    m_view->setMovie(nullptr, 0);
    m_movie.reset();
}

void RAPlayerBox::installMovieIdleCallback()
{
    // A unique connection keeps a second call from updating the time twice per report.
    if (m_movie)
        connect(m_movie.get(), &RAMovie::idle, this, &RAPlayerBox::setTimeDisplay, Qt::UniqueConnection);
}

void RAPlayerBox::removeMovieIdleCallback()
{
    if (m_movie)
        disconnect(m_movie.get(), &RAMovie::idle, this, &RAPlayerBox::setTimeDisplay);
}

void RAPlayerBox::setTimeDisplay()
{
    if (!m_movie)
        return;
    m_timeField->setText(RAMovie::timeAsString(m_movie->currentPlayTime()));
    m_timeField->repaint();
    m_view->updateControls();
}

void RAPlayerBox::offerToOpen(const QString &path)
{
    // One sheet at a time: an earlier question is closed before the new one opens.
    if (QMessageBox *open = sheet())
        open->close();
    auto *box = new QMessageBox(QMessageBox::Warning, localized("Unsupported Filetype"),
                                localized("This is not a movie or sound file. Do you want to open the file "
                                          "using the Finder's default application?"),
                                QMessageBox::NoButton, m_window);
    box->setObjectName(QStringLiteral("unsupportedFileSheet"));
    QPushButton *yes = box->addButton(localized("Yes"), QMessageBox::AcceptRole);
    box->addButton(localized("No"), QMessageBox::RejectRole);
    box->setDefaultButton(yes);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The finished code does not name a custom button, so the clicked button is compared; anything
    // but Yes gives 0.
    connect(box, &QMessageBox::finished, this,
            [this, box, yes, path] { sheetDidEnd(box->clickedButton() == yes ? 1 : 0, path); });
    box->open();
}

QMessageBox *RAPlayerBox::sheet() const
{
    // A closed sheet can linger until its deferred deletion, hence the visibility test.
    for (QMessageBox *box : m_window->findChildren<QMessageBox *>(QStringLiteral("unsupportedFileSheet")))
        if (box->isVisible())
            return box;
    return nullptr;
}

void RAPlayerBox::sheetDidEnd(int returnCode, const QString &path)
{
    if (returnCode != 1)
        return;
    // A platform without desktop services (offscreen, a bare window system) still has the XDG opener;
    // the path goes as one argument word, never through a shell.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

void RAPlayerBox::updateActions()
{
    // Must be called after each show or hide of the box; a disabled action also ignores its key.
    m_hideAction->setEnabled(isPlayerVisible());
}
