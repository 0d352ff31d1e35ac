// The engine library's torrent lifecycle behind the agent's engine interface, through the engine's
// public header.
#include "RATorrentEngine.h"

#include <QFile>

#include <string>

namespace {

QString fromEngineText(const std::string &text)
{
    return QFile::decodeName(QByteArray::fromStdString(text));
}

class LibraryEngine final : public RATorrentEngine {
public:
    rivo::Session *engineOpen(const QString &tag) override { return rivo::sessionOpen(tag.toUtf8().constData()); }
    void engineSetBindPort(rivo::Session *engine, int port) override { rivo::sessionSetPort(engine, port); }
    void engineSetNatTraversal(rivo::Session *engine, bool on) override { rivo::sessionSetNatTraversal(engine, on); }
    void engineSetRateLimits(rivo::Session *engine, int downloadLimit, int uploadLimit) override
    {
        rivo::sessionSetRateLimits(engine, downloadLimit, uploadLimit);
    }
    int engineNatTraversalStatus(rivo::Session *engine) override { return rivo::sessionNatStatus(engine).status; }
    void engineClose(rivo::Session *engine) override { rivo::sessionClose(engine); }

    rivo::Torrent *torrentOpen(rivo::Session *engine, const QString &path, int *error) override
    {
        int code = 0;
        rivo::Torrent *torrent = rivo::torrentOpen(engine, QFile::encodeName(path).constData(), &code);
        if (error)
            *error = torrent ? 0 : code;
        return torrent;
    }
    void torrentSetUploadLimit(rivo::Torrent *torrent, int limit) override
    {
        rivo::torrentSetUploadLimit(torrent, limit);
    }
    rivo::TorrentInfo torrentGetInfo(rivo::Torrent *torrent) override { return rivo::torrentInfo(torrent); }
    void torrentSetFolder(rivo::Torrent *torrent, const QString &folder) override
    {
        rivo::torrentSetFolder(torrent, QFile::encodeName(folder).constData());
    }
    QString torrentGetFolder(rivo::Torrent *torrent) override { return fromEngineText(rivo::torrentFolder(torrent)); }
    void torrentStart(rivo::Torrent *torrent) override { rivo::torrentStart(torrent); }
    void torrentStop(rivo::Torrent *torrent) override { rivo::torrentStop(torrent); }
    rivo::TorrentStatus torrentStat(rivo::Torrent *torrent) override { return rivo::torrentStatus(torrent); }
    void torrentSettle(rivo::Torrent *torrent) override { rivo::torrentSettle(torrent); }
    void torrentClose(rivo::Torrent *torrent) override { rivo::torrentClose(torrent); }
};

} // namespace

RATorrentEngine *RATorrentEngine::library()
{
    static LibraryEngine engine;
    return &engine;
}
