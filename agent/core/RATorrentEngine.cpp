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

