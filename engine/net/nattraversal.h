// NAT traversal as a whole: NAT-PMP and UPnP side by side, switched on and off together, told the same
// listening port, pulsed together, and their two status values combined into one. The session's network
// loop drives one of these; `rivo-torrent nat` drives one with its own loop.
//
// Owned and pulsed by one thread, under whatever lock guards the port and NAT state (the shared lock).
// The public port starts as the bound port and follows a mapping NAT-PMP reports.
#pragma once

#include "engine/net/natpmp.h"
#include "engine/net/upnp.h"

#include <memory>

struct NatTraversal {
    std::unique_ptr<NatpmpState> natpmp;
    std::unique_ptr<UpnpState> upnp;
    int publicPort = -1; // -1 until a port is set; 0 after the port was unset
};

// The product's: the default route's gateway, SSDP on 239.255.255.250:1900.
std::unique_ptr<NatTraversal> natTraversalNew();
std::unique_ptr<NatTraversal> natTraversalNewWith(const NatpmpEndpoints &natpmp, const UpnpEndpoints &upnp);
// Frees both sides (NAT-PMP sends its removal once more; UPnP forgets its devices).
void natTraversalFree(std::unique_ptr<NatTraversal> &traversal);
// On starts both sides; off stops both, and the following pulses remove their mappings.
void natTraversalSetEnabled(NatTraversal *traversal, bool on);
// The listening port was bound (map it) or could not be bound (remove any mapping; public port 0).
void natTraversalSetPort(NatTraversal *traversal, int port);
void natTraversalUnsetPort(NatTraversal *traversal);
// One pass: NAT-PMP, then UPnP. True when the public port changed.
bool natTraversalPulse(NatTraversal *traversal);
int natTraversalStatus(const NatTraversal *traversal);

// The first of 2, 1, 5, 4, 3, 6 that either side reports; any other value is a broken contract.
int natStatusCombine(int natpmpStatus, int upnpStatus);
// "mapping", "mapped", "no-gateway", "error", "unmapping", "off".
const char *natStatusWord(int status);
