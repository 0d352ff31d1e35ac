#include "RAEnginePorts.h"

#include "RAItemController.h"
#include "RATorrentEngine.h"

namespace {

// The item controller's engine while it is open; before launch and after termination the settings the
// window stores reach the engine when the controller opens it, and mapping reads as off.
class ItemControllerEngine final : public RAEnginePorts {
public:
    void setBindPort(int port) override
    {
        if (rivo::Session *engine = openEngine())
            RATorrentEngine::shared()->engineSetBindPort(engine, port);
    }
    void setNatTraversal(bool on) override
    {
        if (rivo::Session *engine = openEngine())
            RATorrentEngine::shared()->engineSetNatTraversal(engine, on);
    }
    int natTraversalStatus() override
    {
        rivo::Session *engine = openEngine();
        return engine ? RATorrentEngine::shared()->engineNatTraversalStatus(engine) : NatOff;
    }

private:
    static rivo::Session *openEngine()
    {
        if (!RAItemController::instanceExists() || !RATorrentEngine::shared())
            return nullptr;
        return RAItemController::sharedInstance()->torrentController();
    }
};

} // namespace

RAEnginePorts *RAEnginePorts::itemControllerEngine()
{
    static ItemControllerEngine engine;
    return &engine;
}
