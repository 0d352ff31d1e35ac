// The item controller's side of the torrent engine: one engine handle from launch to termination, with
// the listening port and the mapping switch of the settings.
#include "RAItemController.h"

#include "RASettings.h"
#include "RATorrentEngine.h"

#include <QDebug>

void RAItemController::openTorrentEngine()
{
    RATorrentEngine *engine = RATorrentEngine::shared();
    if (!engine || m_torrentController)
        return;
    m_torrentController = engine->engineOpen(QStringLiteral("macosx"));
    if (!m_torrentController) {
        qWarning() << "The torrent engine could not be opened: torrents stay closed";
        return;
    }
    engine->engineSetBindPort(m_torrentController,
                              RASettings::intValue(QLatin1String(RASettings::torrentPort)));
    // An absent switch counts as on.
    const QVariant nat = RASettings::value(QLatin1String(RASettings::natTraversal));
    engine->engineSetNatTraversal(m_torrentController, !nat.isValid() || nat.toBool());
    applyRateLimits();
}

void RAItemController::closeTorrentEngine()
{
    if (!m_torrentController)
        return;
    RATorrentEngine::shared()->engineClose(m_torrentController);
    m_torrentController = nullptr;
}
