// Whether this process listens on a TCP port, found from the kernel's socket tables (/proc/net/tcp and
// tcp6) and this process's descriptors. The engine only logs a port it could not bind; this tells the
// preferences window so it can say so beside the port.
//
// Any thread; reads /proc each call.
#pragma once

#include <QtGlobal>

namespace ListeningPort {

enum class State {
    // A socket of this process listens on the port.
    Ours,
    // Another program listens on it, this process does not.
    Another,
    // Nobody listens on it.
    Nobody,
};

State stateOf(quint16 port);

} // namespace ListeningPort
