// The descriptor budget: one per process, shared by every torrent and every engine thread.
//
// Data files live in a cache of 16 open descriptors: a file stays open after use and is closed only when
// its slot is needed for another file (least recently used idle slot first), when a caller closes it, or
// when the budget is closed. A slot in use is never evicted; a caller that finds all 16 in use waits
// until one is released. Sockets are counted in two classes so that peer connections (ordinary) can
// never take the descriptors that data files and service sockets (reserved, at most 16) need.
//
// All calls take the budget's leaf lock; a descriptor is closed with the lock released. tr_fdInit and
// fdClose are called by engine open and close; every other call needs an open budget.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

inline constexpr int FD_FILE_SLOTS = 16;
inline constexpr int FD_RESERVED_MAX = 16;
// Descriptors kept out of the ordinary class: room for the file slots and a few service sockets.
inline constexpr int FD_KEPT_FROM_ORDINARY = 26;

// Creates the budget, counting the usable descriptors (up to 4096). A second call logs
// "tr_fdInit was called before!" and leaves the first budget alone.
void tr_fdInit();
// Destroys the budget, closing data files that are still cached. Sockets stay with their owners.
void fdClose();

// A descriptor of folder + "/" + name, opened read-write (created when missing, with its folders along
// name) when write is set and read-only otherwise, and marked in use; or a storage error code (negative
// as an int): TR_ERR_FOLDER_MISSING when folder is not a directory, the system error's code otherwise.
// A cached descriptor is reused when it has at least the access asked for; a cached read-only one
// asked for writing is reopened once its users have released it. Names that are absolute or climb out
// of the folder with ".." are refused with TR_ERR_IO.
int fdFileOpen(const std::string &folder, const std::string &name, bool write);
// Hands a descriptor from fdFileOpen back; the file stays cached. A handed-out descriptor is never
// closed while it has users, so its number names its slot until released.
void fdFileRelease(int fd);
// Closes that file's cached descriptor, if any, once its users have released it.
void fdFileClose(const std::string &folder, const std::string &name);
// Threads waiting inside the budget for a file slot to change (all slots in use, or a file in use that
// is to be reopened or closed); for tests.
int fdFileWaiters();

// A new IPv4 socket of type SOCK_STREAM or SOCK_DGRAM counted in its class, or -1 (silently when the
// class is full, with a level-1 message when the system refuses).
int fdSocketOpen(int type, bool reserved);
// accept() on a listening socket, counted as ordinary; address and port in network order (either may be
// null). -1 when nothing is pending, on failure, or when the ordinary class is full.
int fdSocketAccept(int listening, in_addr *address, std::uint16_t *port);
// Closes a socket and removes it from its class.
void fdSocketClose(int socket);
// Called by fdSocketClose with the socket still open, before it is closed: readiness sets keyed by
// descriptor number drop it while the number is still the caller's, so they never act on a number that
// may already name another thread's file. One hook per process (the session's loops install it);
// null removes it.
using FdSocketCloseHook = void (*)(int socket);
void fdSetSocketCloseHook(FdSocketCloseHook hook);

// Sockets currently counted, and the ordinary limit; for logs and tests.
struct FdSocketCounts {
    int reserved = 0;
    int ordinary = 0;
    int ordinaryMax = 0;
};
FdSocketCounts fdSocketCounts();
