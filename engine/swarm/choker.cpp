#include "engine/swarm/choker.h"

#include "engine/swarm/peer.h"
#include "engine/storage/records.h"

#include <algorithm>
#include <vector>

namespace {

struct Candidate {
    Peer *peer;
    float rate;
};
using Candidates = std::vector<Candidate>;

void choke(Peer *peer, bool value, std::uint64_t now)
{
    peerSendChoke(peer, value);
    peer->lastChokeChange = now;
}

// Splits into slow (rotated by a random amount) and fast (sorted: fastest first when fastestFirst).
void split(const Candidates &all, Candidates &slow, Candidates &fast, bool fastestFirst)
{
    for (const Candidate &candidate : all) {
        (candidate.rate < CHOKER_SLOW_RATE ? slow : fast).push_back(candidate);
    }
    if (!slow.empty()) {
        const int r = randomInt(static_cast<int>(slow.size()));
        std::rotate(slow.begin(), slow.begin() + r, slow.end());
    }
    std::stable_sort(fast.begin(), fast.end(), [&](const Candidate &a, const Candidate &b) {
        return fastestFirst ? a.rate > b.rate : a.rate < b.rate;
    });
}

Peer *takeLast(Candidates &part)
{
    Peer *peer = part.back().peer;
    part.pop_back();
    return peer;
}

} // namespace

Choker *chokerCreate(tr_handle_s *handle)
{
    auto *choker = new Choker;
    choker->handle = handle;
    return choker;
}

void chokerFree(Choker *choker)
{
    delete choker;
}

void chokerRun(Choker *choker)
{
    if (choker->loopOwner != nullptr) {
        TR_ASSERT_OWNER(*choker->loopOwner);
    }
    const std::uint64_t now = monotonicMs();
    Candidates chokedInterested;
    Candidates unchokedInterested;
    int unchokedCount = 0;
    bool optimisticActive = false;
    for (tr_torrent_s *torrent = choker->handle->torrentList; torrent != nullptr; torrent = torrent->next) {
        for (int i = 0; i < torrent->peerCount; ++i) {
            Peer *peer = torrent->peers[i];
            if (peer->state != PEER_CONNECTED) {
                continue;
            }
            const float rate = rateGet(peer->downloadMeter.get());
            if (!peer->theyAreInterested) {
                if (!peer->weChoke) {
                    choke(peer, true, now);
                    peer->optimisticUnchoke = 0;
                }
            } else if (peer->weChoke) {
                if (peer->lastChokeChange + CHOKER_HOLD_MS < now) {
                    chokedInterested.push_back({peer, rate});
                }
            } else {
                if (peer->optimisticUnchoke) {
                    if (now <= peer->lastChokeChange + CHOKER_OPTIMISTIC_MS) {
                        optimisticActive = true;
                        continue;
                    }
                    peer->optimisticUnchoke = 0;
                }
                ++unchokedCount;
                if (peer->lastChokeChange + CHOKER_HOLD_MS < now) {
                    unchokedInterested.push_back({peer, rate});
                }
            }
        }
    }
    Candidates unchokedSlow, unchokedFast, chokedSlow, chokedFast;
    split(unchokedInterested, unchokedSlow, unchokedFast, true);
    split(chokedInterested, chokedSlow, chokedFast, false);

    if (!optimisticActive && (!chokedSlow.empty() || !chokedFast.empty())) {
        Peer *peer = takeLast(!chokedSlow.empty() ? chokedSlow : chokedFast);
        choke(peer, false, now);
        peer->optimisticUnchoke = 1;
    }
    while (unchokedCount > choker->uploadSlots && (!unchokedSlow.empty() || !unchokedFast.empty())) {
        choke(takeLast(!unchokedSlow.empty() ? unchokedSlow : unchokedFast), true, now);
        --unchokedCount;
    }
    while (unchokedCount < choker->uploadSlots && (!chokedFast.empty() || !chokedSlow.empty())) {
        choke(takeLast(!chokedFast.empty() ? chokedFast : chokedSlow), false, now);
        ++unchokedCount;
    }
    while (!unchokedSlow.empty() && !chokedFast.empty()) {
        choke(takeLast(unchokedSlow), true, now);
        choke(takeLast(chokedFast), false, now);
    }
    while (!unchokedFast.empty() && !chokedFast.empty()) {
        if (unchokedFast.back().rate > chokedFast.back().rate) {
            break;
        }
        choke(takeLast(unchokedFast), true, now);
        choke(takeLast(chokedFast), false, now);
    }
    while (!unchokedSlow.empty() && !chokedSlow.empty()) {
        choke(takeLast(unchokedSlow), true, now);
        choke(takeLast(chokedSlow), false, now);
    }
}

int chokerFillFreeSlots(Choker *choker)
{
    if (choker->loopOwner != nullptr) {
        TR_ASSERT_OWNER(*choker->loopOwner);
    }
    const std::uint64_t now = monotonicMs();
    // Counted as the pass counts them: an optimistic unchoke within its time holds no regular slot.
    int unchokedCount = 0;
    bool waiting = false;
    for (tr_torrent_s *torrent = choker->handle->torrentList; torrent != nullptr; torrent = torrent->next) {
        for (int i = 0; i < torrent->peerCount; ++i) {
            const Peer *peer = torrent->peers[i];
            if (peer->state != PEER_CONNECTED || !peer->theyAreInterested) {
                continue;
            }
            if (!peer->weChoke) {
                unchokedCount += peer->optimisticUnchoke && now <= peer->lastChokeChange + CHOKER_OPTIMISTIC_MS ? 0 : 1;
            } else if (peer->lastChokeChange + CHOKER_HOLD_MS < now) {
                waiting = true;
            }
        }
    }
    if (!waiting || unchokedCount >= choker->uploadSlots) {
        return 0;
    }
    int changed = 0;
    for (tr_torrent_s *torrent = choker->handle->torrentList; torrent != nullptr; torrent = torrent->next) {
        for (int i = 0; i < torrent->peerCount && unchokedCount < choker->uploadSlots; ++i) {
            Peer *peer = torrent->peers[i];
            if (peer->state == PEER_CONNECTED && peer->theyAreInterested && peer->weChoke &&
                peer->lastChokeChange + CHOKER_HOLD_MS < now) {
                choke(peer, false, now);
                ++unchokedCount;
                ++changed;
            }
        }
    }
    return changed;
}
