// Design note. A file slot moves closed -> open and in use -> open and idle -> (evicted or closed) ->
// being closed -> closed. "Being closed" exists because the descriptor is closed with the lock released
// (close() can take long on a busy disk); anyone who meets such a slot waits on slotChanged. After any
// wait or any close the search starts over, because the lock was released and the slots may have changed
// in the meantime. A slot counts its users: the same file asked for twice while in use hands out the same
// descriptor, and the slot only becomes idle, and so evictable, when the last user has released it. No
// path closes a slot in use (eviction, reopening for writing, an explicit close all wait for it to be
// idle), so a descriptor number that was handed out belongs to its slot until it is released.
#include "engine/base/fdlimit.h"

#include "engine/base/platform.h"
#include "engine/base/utils.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

enum SlotStatus { STATUS_CLOSED = 1, STATUS_IDLE = 2, STATUS_USED = 4, STATUS_CLOSING = 8 };

struct FileSlot {
    std::string folder;
    std::string name; // relative to folder
    int fd = -1;
    bool writable = false;
    int status = STATUS_CLOSED;
    int users = 0;
    std::uint64_t lastUse = 0;
};

struct FdBudget {
    Lock lock;
    Condition slotChanged;
    int waiters = 0; // threads inside waitForChange
    int reservedCount = 0;
    int ordinaryCount = 0;
    int ordinaryMax = 0;
    std::array<FileSlot, FD_FILE_SLOTS> files;
    std::unordered_map<int, bool> sockets; // socket -> reserved
};

// Guards creating and destroying the budget; the budget's own lock guards everything inside it.
std::mutex budgetLifeLock;
std::atomic<FdSocketCloseHook> socketCloseHook{nullptr};
std::unique_ptr<FdBudget> budget;

FdBudget &theBudget()
{
    TR_ASSERT(budget != nullptr);
    return *budget;
}

int countUsableDescriptors()
{
    std::vector<int> opened;
    while (opened.size() < 4096) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        opened.push_back(fd);
    }
    for (int fd : opened) {
        close(fd);
    }
    return static_cast<int>(opened.size());
}

// Every wait of the budget: for a slot to change, with the lock released meanwhile.
void waitForChange(FdBudget &fdBudget, LockHolder &holder)
{
    ++fdBudget.waiters;
    fdBudget.slotChanged.wait(holder);
    --fdBudget.waiters;
}

// Closes one slot once nobody uses it: a descriptor that was handed out stays open, and its number
// stays that slot's, until its last user has released it. The caller holds the lock, which is released
// while waiting and while the descriptor closes; the slot may meanwhile have been closed or reused, so
// it is closed only if it still holds the file it held when asked.
void closeSlot(FdBudget &fdBudget, LockHolder &holder, FileSlot &slot)
{
    const std::string folder = slot.folder;
    const std::string name = slot.name;
    while (slot.status == STATUS_CLOSING || slot.status == STATUS_USED) {
        waitForChange(fdBudget, holder);
    }
    if (slot.status == STATUS_CLOSED || slot.folder != folder || slot.name != name) {
        return;
    }
    logMessage(TR_LOG_DEBUG, "Closing %s in %s (%d)", slot.name.c_str(), slot.folder.c_str(),
               slot.writable ? 1 : 0);
    slot.status = STATUS_CLOSING;
    const int fd = slot.fd;
    holder.unlock();
    close(fd);
    holder.lock();
    slot.status = STATUS_CLOSED;
    slot.fd = -1;
    slot.users = 0;
    fdBudget.slotChanged.notify_all();
}

// A name from a torrent must stay inside its folder.
bool nameStaysInside(const std::string &name)
{
    if (name.empty() || name.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        if (name.compare(start, slash - start, "..") == 0) {
            return false;
        }
        start = slash + 1;
    }
    return true;
}

// Steps that touch the disk for a slot about to be filled; 0 or an error code.
int prepareFolders(const std::string &folder, const std::string &name, bool write)
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return TR_ERR_FOLDER_MISSING;
    }
    if (!write) {
        return 0;
    }
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (slash == 0 || name[slash - 1] == '/') {
            continue;
        }
        const std::string path = folder + "/" + name.substr(0, slash);
        if (stat(path.c_str(), &info) != 0) {
            if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
                const int code = errorFromErrno();
                logMessage(TR_LOG_ERROR, "Could not create folder '%s'", path.c_str());
                return code;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            logMessage(TR_LOG_ERROR, "Is not a folder: '%s'", path.c_str());
            return TR_ERR_IO;
        }
    }
    return 0;
}

} // namespace

void tr_fdInit()
{
    std::lock_guard<std::mutex> guard(budgetLifeLock);
    if (budget != nullptr) {
        logMessage(TR_LOG_ERROR, "tr_fdInit was called before!");
        return;
    }
    auto created = std::make_unique<FdBudget>();
    const int usable = countUsableDescriptors();
    logMessage(TR_LOG_DEBUG, "%d usable file descriptors", usable);
    created->ordinaryMax = usable - FD_KEPT_FROM_ORDINARY;
    budget = std::move(created);
}

void fdClose()
{
    std::lock_guard<std::mutex> guard(budgetLifeLock);
    if (budget == nullptr) {
        return;
    }
    for (FileSlot &slot : budget->files) {
        if (slot.status != STATUS_CLOSED && slot.fd >= 0) {
            close(slot.fd);
        }
    }
    budget.reset();
}

int fdFileOpen(const std::string &folder, const std::string &name, bool write)
{
    FdBudget &fdBudget = theBudget();
    LockHolder holder(fdBudget.lock);
    FileSlot *chosen = nullptr;
    while (chosen == nullptr) {
        // The file may already be cached.
        FileSlot *same = nullptr;
        for (FileSlot &slot : fdBudget.files) {
            if (slot.status != STATUS_CLOSED && slot.folder == folder && slot.name == name) {
                same = &slot;
                break;
            }
        }
        if (same != nullptr) {
            if (same->status == STATUS_CLOSING) {
                waitForChange(fdBudget, holder);
                continue;
            }
            if (same->writable || !write) {
                same->status = STATUS_USED;
                ++same->users;
                same->lastUse = monotonicMs();
                return same->fd;
            }
            // Open read-only but wanted for writing: reopen it.
            closeSlot(fdBudget, holder, *same);
            continue;
        }
        for (FileSlot &slot : fdBudget.files) {
            if (slot.status == STATUS_CLOSED) {
                chosen = &slot;
                break;
            }
        }
        if (chosen != nullptr) {
            break;
        }
        FileSlot *oldest = nullptr;
        for (FileSlot &slot : fdBudget.files) {
            if (slot.status == STATUS_IDLE && (oldest == nullptr || slot.lastUse < oldest->lastUse)) {
                oldest = &slot;
            }
        }
        if (oldest == nullptr) {
            waitForChange(fdBudget, holder);
        } else {
            closeSlot(fdBudget, holder, *oldest);
        }
    }

    logMessage(TR_LOG_DEBUG, "Opening %s in %s (%d)", name.c_str(), folder.c_str(), write ? 1 : 0);
    if (!nameStaysInside(name)) {
        logMessage(TR_LOG_ERROR, "Refusing to open %s in %s: the name leaves the folder", name.c_str(),
                   folder.c_str());
        return TR_ERR_IO;
    }
    if (const int code = prepareFolders(folder, name, write); code != 0) {
        return code;
    }
    const std::string path = folder + "/" + name;
    const int fd = write ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                         : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errorFromErrno();
        logMessage(TR_LOG_ERROR, "Could not open %s in %s (%d, %d)", name.c_str(), folder.c_str(),
                   write ? 1 : 0, code);
        return code;
    }
    chosen->folder = folder;
    chosen->name = name;
    chosen->fd = fd;
    chosen->writable = write;
    chosen->status = STATUS_USED;
    chosen->users = 1;
    chosen->lastUse = monotonicMs();
    return fd;
}

void fdFileRelease(int fd)
{
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    for (FileSlot &slot : fdBudget.files) {
        if (slot.status == STATUS_USED && slot.fd == fd) {
            if (--slot.users <= 0) {
                slot.users = 0;
                slot.status = STATUS_IDLE;
                fdBudget.slotChanged.notify_all();
            }
            return;
        }
    }
}

int fdFileWaiters()
{
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    return fdBudget.waiters;
}

void fdFileClose(const std::string &folder, const std::string &name)
{
    FdBudget &fdBudget = theBudget();
    LockHolder holder(fdBudget.lock);
    for (FileSlot &slot : fdBudget.files) {
        if (slot.status != STATUS_CLOSED && slot.folder == folder && slot.name == name) {
            closeSlot(fdBudget, holder, slot);
            return;
        }
    }
}

int fdSocketOpen(int type, bool reserved)
{
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    if (reserved ? fdBudget.reservedCount >= FD_RESERVED_MAX
                 : fdBudget.ordinaryCount >= fdBudget.ordinaryMax) {
        return -1;
    }
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logMessage(TR_LOG_ERROR, "Could not create socket (%s)", std::strerror(errno));
        return -1;
    }
    fdBudget.sockets[fd] = reserved;
    ++(reserved ? fdBudget.reservedCount : fdBudget.ordinaryCount);
    return fd;
}

int fdSocketAccept(int listening, in_addr *address, std::uint16_t *port)
{
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    if (fdBudget.ordinaryCount >= fdBudget.ordinaryMax) {
        return -1;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (address != nullptr) {
        *address = peer.sin_addr;
    }
    if (port != nullptr) {
        *port = peer.sin_port;
    }
    fdBudget.sockets[fd] = false;
    ++fdBudget.ordinaryCount;
    return fd;
}

void fdSocketClose(int socket)
{
    if (const FdSocketCloseHook hook = socketCloseHook.load(std::memory_order_acquire)) {
        hook(socket);
    }
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    close(socket);
    const auto found = fdBudget.sockets.find(socket);
    if (found == fdBudget.sockets.end()) {
        logMessage(TR_LOG_ERROR, "could not find that socket (%d)!", socket);
        return;
    }
    --(found->second ? fdBudget.reservedCount : fdBudget.ordinaryCount);
    fdBudget.sockets.erase(found);
}

void fdSetSocketCloseHook(FdSocketCloseHook hook)
{
    socketCloseHook.store(hook, std::memory_order_release);
}

FdSocketCounts fdSocketCounts()
{
    FdBudget &fdBudget = theBudget();
    std::lock_guard<std::mutex> guard(fdBudget.lock);
    return {fdBudget.reservedCount, fdBudget.ordinaryCount, fdBudget.ordinaryMax};
}
