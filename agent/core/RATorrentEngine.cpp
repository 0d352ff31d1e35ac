#include "RATorrentEngine.h"

namespace {

RATorrentEngine *&installedEngine()
{
    static RATorrentEngine *engine = nullptr;
    return engine;
}

} // namespace

RATorrentEngine *RATorrentEngine::shared()
{
    RATorrentEngine *installed = installedEngine();
    return installed ? installed : library();
}

void RATorrentEngine::install(RATorrentEngine *engine)
{
    installedEngine() = engine;
}

#ifndef RIVO_ENGINE_LIFECYCLE
// This build's engine has no torrent lifecycle yet (see RATorrentEngineLibrary.cpp): torrent items stay
// closed and say so.
RATorrentEngine *RATorrentEngine::library()
{
    return nullptr;
}
#endif
