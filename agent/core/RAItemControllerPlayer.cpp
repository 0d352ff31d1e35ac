// The item controller's side of the player: which file plays, when the panel hides, what counts as
// playing. The panel (agent/views) does the loading, the window's geometry and the texts.
#include "RAItemController.h"

#include "MediaProbe.h"
#include "RAItem.h"
#include "RAPlayerPanel.h"

#include <QFileInfo>

namespace {

// PDF is left to a document viewer even where a media framework claims the type.
bool isPlayableFile(const QString &path)
{
    const QString extension = QFileInfo(path).suffix();
    return MediaProbe::isMediaFileType(extension) &&
           extension.compare(QLatin1String("pdf"), Qt::CaseInsensitive) != 0 &&
           MediaProbe::probe(path).opened;
}

} // namespace

void RAItemController::playItem(RAItem *item)
{
    if (!item || !m_items.contains(item))
        return;
    Q_EMIT playRequested(item);
    if (!item->wasDownloaded())
        return;
    stopPlaying();
    m_itemInPlay = nullptr;
    const QString file = item->playableFile();
    if (file.isEmpty()) {
        item->revealEnclosure();
        return;
    }
    if (!m_player)
        return;
    if (!isPlayableFile(file)) {
        hideMovieView();
        m_player->offerToOpen(file);
        return;
    }
    if (m_player->playFile(file))
        m_itemInPlay = item;
}

bool RAItemController::isPlaying() const
{
    return m_itemInPlay && m_player && m_player->isPlayerVisible() && m_player->isMovieRunning();
}

void RAItemController::hidePlayer()
{
    if (!m_player || !m_player->isMovieLoaded())
        return;
    stopPlaying();
    hideMovieView();
    m_player->unloadMovie();
}

bool RAItemController::isPlayerVisible() const
{
    return m_player && m_player->isPlayerVisible();
}

void RAItemController::stopPlaying()
{
    if (m_player && m_player->isMovieLoaded())
        m_player->stopMovie();
}

void RAItemController::hideMovieView()
{
    m_itemInPlay = nullptr;
    if (m_player)
        m_player->hideMovieView();
}
