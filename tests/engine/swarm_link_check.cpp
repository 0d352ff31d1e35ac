// Linked with the swarm library and the rooms below it alone: every swarm unit is pulled in, so a call
// from a peer, the choker or the tracker client up into the session fails this program's link.
#include "engine/swarm/choker.h"
#include "engine/swarm/peer.h"
#include "engine/swarm/peertree.h"
#include "engine/swarm/tracker.h"

int main()
{
    const void *units[] = {
        reinterpret_cast<const void *>(&peerPulse),          reinterpret_cast<const void *>(&chokerRun),
        reinterpret_cast<const void *>(&trackerPulse),       reinterpret_cast<const void *>(&receiveAzureusPex),
        reinterpret_cast<const void *>(&receiveExtended),    reinterpret_cast<const void *>(&peerParse),
        reinterpret_cast<const void *>(&peerHandleMessage),  reinterpret_cast<const void *>(&peertreeFree),
        reinterpret_cast<const void *>(&torrentAddCandidates),
    };
    for (const void *unit : units) {
        if (unit == nullptr) {
            return 1;
        }
    }
    return 0;
}
