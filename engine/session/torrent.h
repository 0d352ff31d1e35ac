// The engine handle and the torrent lifecycle: the operations the agent calls, the "ioInit" file-check
// worker of each handle, the handle's one network loop (shared.h) and the status snapshot.
//
// A handle is a session: its torrents, listener, NAT traversal, choker, check queue and network thread
// are its own, and two handles in one process work side by side. What stays process-wide, and why: the
// descriptor budget (the descriptor limit belongs to the process), the resolver (its threads may sit in
// a lookup that cannot be cut short, so they are never joined), the module hooks of storage (the same
// functions for every handle), the log threshold and sink (standard error is the process's), the
// clock and resolver replacements of tests, and SIGPIPE ignored. The first handle opened starts the
// budget and the resolver; the last one closed stops them.
//
// Engine and torrent operations are called from one thread (the agent's main thread); torrentStop
// blocks until the torrent's storage is closed. The handle owns its torrents' records only between
// torrentOpen and torrentClose; every torrent must be closed before engineClose. Lock order: the shared
// lock, then a torrent's lock; the check queue's lock is a leaf. Callers change records under those
// locks and wake the loop; only the loop pulses peers and trackers.
#pragma once

#include "engine/storage/records.h"
#include "engine/swarm/peer.h"

#include <cstdint>

inline constexpr int TR_OPEN_INVALID = 1;
inline constexpr int TR_OPEN_DUPLICATE = 3;
inline constexpr int TR_OPEN_NO_MEMORY = 666;
inline constexpr std::uint64_t TORRENT_STOP_ABANDON_MS = 60000;

tr_handle_s *engineOpen(const char *tag);
void engineSetBindPort(tr_handle_s *handle, int port);
void engineSetNatTraversal(tr_handle_s *handle, int on);
// The engine-wide limits in KiB/s (-1 unlimited, 0 nothing), which meter every torrent together that
// does not use limits of its own. Applies at once, to running torrents too.
void engineSetRateLimits(tr_handle_s *handle, int downloadLimit, int uploadLimit);
// Valid until the second-next call.
tr_handle_s::NatStatus *engineNatTraversalStatus(tr_handle_s *handle);
void engineClose(tr_handle_s *handle);

tr_torrent_s *torrentOpen(tr_handle_s *handle, const char *path, std::uint8_t *hashOut, int flags, int *error);
void torrentSetUploadLimit(tr_torrent_s *torrent, int limit);
tr_info_s *torrentGetInfo(tr_torrent_s *torrent);
void torrentSetFolder(tr_torrent_s *torrent, const char *folder);
const char *torrentGetFolder(const tr_torrent_s *torrent);
void torrentStart(tr_torrent_s *torrent);
void torrentStop(tr_torrent_s *torrent);
// Valid until the second-next call.
tr_stat_s *torrentStat(tr_torrent_s *torrent);
void torrentClose(tr_torrent_s *torrent);

// Adopts the peer (1) or frees it (0): at most 60 peers, one per IPv4 address, none from a banned one. The torrent's lock is
// held, or the torrent does not run yet.
int torrentAddPeer(tr_torrent_s *torrent, Peer *peer);
// One peer per 6-byte entry (address, port, network order) from source; how many were adopted.
int torrentAddCompactPeers(tr_torrent_s *torrent, int source, const std::uint8_t *compact, int count);
// torrentAddCandidates (engine/swarm/peer.h): learned addresses join the candidate list.
void torrentCloseConnections(tr_torrent_s *torrent);
