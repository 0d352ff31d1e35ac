// The engine handle and the torrent lifecycle: the operations the agent calls, the "ioInit" file-check
// worker of each handle, the handle's one network loop (shared.h) and the status snapshot.
//
// A handle is a session: its torrents, listener, NAT traversal, choker, check queue and network thread
// are its own, and two handles in one process work side by side. What stays process-wide, and why: the
// descriptor budget (the descriptor limit belongs to the process), the resolver (its threads may sit in
// a lookup that cannot be cut short, so they are never joined), the log threshold and sink (standard
// error is the process's), the clock and resolver replacements of tests, and SIGPIPE ignored. The
// first handle opened starts the budget and the resolver; the last one closed stops them. Storage
// reaches the peers through callbacks given to each storage it opens, not through hooks.
//
// Engine and torrent operations are called from one thread (the agent's main thread). Each is a
// command to the handle's network loop, which owns every torrent record, the running list, the
// listener, incoming peers, NAT traversal and the choker: the caller waits until the loop has run it
// (torrentStop until the torrent's storage is closed, torrentClose until the torrent is off the loop
// and freed). Made on the loop itself, a command runs at once; torrentStop and torrentClose, which may
// wait for the check worker, assert that they are not made there. Status is the exception:
// torrentStat copies what the loop last published (after every command, every change of state and at
// most TORRENT_PUBLISH_MS apart while it runs), so the agent's refresh never waits for the loop. The
// "ioInit" check worker opens a torrent's storage from what it was handed and posts the result to the
// loop, which applies it. The handle owns its torrents' records only between torrentOpen and
// torrentClose; every torrent must be closed before engineClose.
#pragma once

#include "engine/storage/records.h"
#include "engine/swarm/peer.h"

#include <cstdint>
#include <string>

inline constexpr int TR_OPEN_INVALID = 1;
inline constexpr int TR_OPEN_DUPLICATE = 3;
inline constexpr int TR_OPEN_NO_MEMORY = 666;
inline constexpr std::uint64_t TORRENT_STOP_ABANDON_MS = 60000;
// A running torrent's published status is renewed at least this often while passes run.
inline constexpr std::uint64_t TORRENT_PUBLISH_MS = 250;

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
std::string torrentGetFolder(tr_torrent_s *torrent);
void torrentStart(tr_torrent_s *torrent);
void torrentStop(tr_torrent_s *torrent);
// The published status; a torrent done stopping (STOPPED, or STOPPING for longer than
// TORRENT_STOP_ABANDON_MS) first leaves the loop, frees its peers and becomes INACTIVE. Valid until the
// second-next call.
tr_stat_s *torrentStat(tr_torrent_s *torrent);
// The published status as it is, changing nothing.
tr_stat_s torrentSnapshot(tr_torrent_s *torrent);
void torrentClose(tr_torrent_s *torrent);
// From the caller: torrentAddCompactPeers run on the loop.
int torrentOfferPeers(tr_torrent_s *torrent, int source, const std::uint8_t *compact, int count);
// From the caller: the pieces that passed their test (after the opening check, when one runs).
int torrentCountPieces(tr_torrent_s *torrent);
// From the caller: whether the tracker has yet to take a "completed" announce.
bool torrentCompletedPending(tr_torrent_s *torrent);

// On the loop (or for a torrent no session runs): adopts the peer (1) or frees it (0): at most 60
// peers, one per IPv4 address, none from a banned one.
int torrentAddPeer(tr_torrent_s *torrent, Peer *peer);
// One peer per 6-byte entry (address, port, network order) from source; how many were adopted.
int torrentAddCompactPeers(tr_torrent_s *torrent, int source, const std::uint8_t *compact, int count);
// On the loop: publishes the torrent's status now (tests that change a record by hand).
void torrentPublishStatus(tr_torrent_s *torrent);
// torrentAddCandidates (engine/swarm/peer.h): learned addresses join the candidate list.
void torrentCloseConnections(tr_torrent_s *torrent);
