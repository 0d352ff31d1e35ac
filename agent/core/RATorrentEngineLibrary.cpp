// The engine library's torrent lifecycle behind the agent's engine interface.
#include "RATorrentEngine.h"

#include "engine/session/torrent.h"

#include <QFile>

#include <string>

static_assert(RATorrentEngine::OpenNotATorrent == TR_OPEN_INVALID);
static_assert(RATorrentEngine::OpenAlreadyOpen == TR_OPEN_DUPLICATE);
static_assert(RATorrentEngine::OpenNoMemory == TR_OPEN_NO_MEMORY);

namespace {

[[maybe_unused]] QString fromEngineText(const char *text)
{
    return text ? QFile::decodeName(QByteArray(text)) : QString();
}

[[maybe_unused]] QString fromEngineText(const std::string &text)
{
    return QFile::decodeName(QByteArray::fromStdString(text));
}

class LibraryEngine final : public RATorrentEngine {
public:
    tr_handle_s *engineOpen(const QString &tag) override { return ::engineOpen(tag.toUtf8().constData()); }
    void engineSetBindPort(tr_handle_s *engine, int port) override { ::engineSetBindPort(engine, port); }
    void engineSetNatTraversal(tr_handle_s *engine, bool on) override
    {
        ::engineSetNatTraversal(engine, on ? 1 : 0);
    }
    void engineSetRateLimits(tr_handle_s *engine, int downloadLimit, int uploadLimit) override
    {
        ::engineSetRateLimits(engine, downloadLimit, uploadLimit);
    }
    int engineNatTraversalStatus(tr_handle_s *engine) override
    {
        const auto *status = ::engineNatTraversalStatus(engine);
        return status ? status->status : NatOff;
    }
    void engineClose(tr_handle_s *engine) override { ::engineClose(engine); }

    tr_torrent_s *torrentOpen(tr_handle_s *engine, const QString &path, int *error) override
    {
        int code = 0;
        tr_torrent_s *torrent = ::torrentOpen(engine, QFile::encodeName(path).constData(), nullptr, 0, &code);
        if (error)
            *error = torrent ? 0 : code;
        return torrent;
    }
    void torrentSetUploadLimit(tr_torrent_s *torrent, int limit) override
    {
        ::torrentSetUploadLimit(torrent, limit);
    }
    const tr_info_s *torrentGetInfo(tr_torrent_s *torrent) override { return ::torrentGetInfo(torrent); }
    void torrentSetFolder(tr_torrent_s *torrent, const QString &folder) override
    {
        ::torrentSetFolder(torrent, QFile::encodeName(folder).constData());
    }
    QString torrentGetFolder(tr_torrent_s *torrent) override
    {
        return fromEngineText(::torrentGetFolder(torrent));
    }
    void torrentStart(tr_torrent_s *torrent) override { ::torrentStart(torrent); }
    void torrentStop(tr_torrent_s *torrent) override { ::torrentStop(torrent); }
    const tr_stat_s *torrentStat(tr_torrent_s *torrent) override { return ::torrentStat(torrent); }
    void torrentClose(tr_torrent_s *torrent) override { ::torrentClose(torrent); }
};

} // namespace

RATorrentEngine *RATorrentEngine::library()
{
    static LibraryEngine engine;
    return &engine;
}
