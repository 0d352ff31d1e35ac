// What the preferences window asks of the torrent engine: the listening port and the NAT traversal
// switch, both applied at once, and the combined port-mapping status to show beside the switch.
//
// Main thread only (the engine's operations are called from the main thread). The window does not own
// the object it is given.
#pragma once

class RAEnginePorts {
public:
    // The engine's combined mapping status of NAT-PMP and UPnP.
    enum NatStatus {
        NatMapping = 1,
        NatMapped = 2,
        NatNoGateway = 3,
        NatError = 4,
        NatUnmapping = 5,
        NatOff = 6,
    };

    // Moves the listening socket to `port` (1-65535).
    virtual void setBindPort(int port) = 0;
    virtual void setNatTraversal(bool on) = 0;
    // One of NatStatus.
    virtual int natTraversalStatus() = 0;

    // The engine of the item controller's torrentController, reached only while the controller exists.
    static RAEnginePorts *itemControllerEngine();

protected:
    ~RAEnginePorts() = default;
};
