#include "RAEnginePorts.h"

namespace {

// The engine does not take a port or a mapping switch after it opened yet: the settings the window
// stores are handed to it when the item controller opens it, and mapping reads as off.
class ItemControllerEngine final : public RAEnginePorts {
public:
    void setBindPort(int) override {}
    void setNatTraversal(bool) override {}
    int natTraversalStatus() override { return NatOff; }
};

} // namespace

RAEnginePorts *RAEnginePorts::itemControllerEngine()
{
    static ItemControllerEngine engine;
    return &engine;
}
