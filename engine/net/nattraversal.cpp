#include "engine/net/nattraversal.h"

#include "engine/base/utils.h"

std::unique_ptr<NatTraversal> natTraversalNew()
{
    auto traversal = std::make_unique<NatTraversal>();
    traversal->natpmp = natpmpCreate();
    traversal->upnp = upnpCreate();
    return traversal;
}

std::unique_ptr<NatTraversal> natTraversalNewWith(const NatpmpEndpoints &natpmp, const UpnpEndpoints &upnp)
{
    auto traversal = std::make_unique<NatTraversal>();
    traversal->natpmp = natpmpCreateWith(natpmp);
    traversal->upnp = upnpCreateWith(upnp);
    return traversal;
}

void natTraversalFree(std::unique_ptr<NatTraversal> &traversal)
{
    if (traversal == nullptr) {
        return;
    }
    natpmpFree(traversal->natpmp);
    upnpFree(traversal->upnp);
    traversal.reset();
}

void natTraversalSetEnabled(NatTraversal *traversal, bool on)
{
    if (on) {
        natpmpStart(traversal->natpmp.get());
        upnpStart(traversal->upnp.get());
    } else {
        natpmpStop(traversal->natpmp.get());
        upnpStop(traversal->upnp.get());
    }
}

void natTraversalSetPort(NatTraversal *traversal, int port)
{
    traversal->publicPort = port;
    natpmpSetPort(traversal->natpmp.get(), port);
    upnpSetPort(traversal->upnp.get(), port);
}

void natTraversalUnsetPort(NatTraversal *traversal)
{
    traversal->publicPort = 0;
    natpmpUnsetPort(traversal->natpmp.get());
    upnpUnsetPort(traversal->upnp.get());
}

bool natTraversalPulse(NatTraversal *traversal)
{
    int mapped = -1;
    natpmpPulse(traversal->natpmp.get(), &mapped);
    bool changed = false;
    if (mapped > 0 && mapped != traversal->publicPort) {
        traversal->publicPort = mapped;
        changed = true;
    }
    upnpPulse(traversal->upnp.get());
    return changed;
}

int natTraversalStatus(const NatTraversal *traversal)
{
    return natStatusCombine(natpmpStatus(traversal->natpmp.get()), upnpStatus(traversal->upnp.get()));
}

int natStatusCombine(int natpmpStatus, int upnpStatus)
{
    for (const int status : {NAT_STATUS_MAPPED, NAT_STATUS_MAPPING, NAT_STATUS_UNMAPPING, NAT_STATUS_ERROR,
                             NAT_STATUS_NO_GATEWAY, NAT_STATUS_OFF}) {
        if (natpmpStatus == status || upnpStatus == status) {
            return status;
        }
    }
    TR_ASSERT_TEXT(false, "0");
    return NAT_STATUS_OFF;
}

const char *natStatusWord(int status)
{
    switch (status) {
    case NAT_STATUS_MAPPING:
        return "mapping";
    case NAT_STATUS_MAPPED:
        return "mapped";
    case NAT_STATUS_NO_GATEWAY:
        return "no-gateway";
    case NAT_STATUS_ERROR:
        return "error";
    case NAT_STATUS_UNMAPPING:
        return "unmapping";
    default:
        return "off";
    }
}
