/*
 * Finds and caches the engine's folders, moves bytes to and from files, and starts, joins and
 * identifies its threads. The public folder calls take one lock and then use the "Locked" helpers,
 * which build on each other: the home gives the configuration folder, and that gives its
 * subfolders. Reads and writes share one loop, which file replacement also uses before it syncs
 * and renames. Thread ownership is kept twice: as an id in the owner record, and as a count
 * private to each thread.
 */
#include "engine/base/platform.h"

#include "engine/base/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An unset member has not been computed yet; a set but empty one means that no home was found, so
// the lookup is not repeated.
struct Folders {
    std::optional<std::string> home, config, cache, torrents;
};

// Leaf lock over the cached folders. Moving old resume files happens under it, so that two threads
// asking for the cache folder at once do not both move them.
std::mutex foldersLock;
Folders folders;

// An empty HOME counts as unset and falls through to the user database.
std::string findHome()
{
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed fallback size.
    std::vector<char> storage(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only the null result tells. pw_dir
    // points into storage, so it is copied out on return.
    if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

// The caller holds foldersLock. The lock is not recursive, so helpers call one another and never
// the public functions, which copy the string while still holding it.
const std::string &homeLocked()
{
    if (!folders.home) {
        folders.home = findHome();
    }
    return *folders.home;
}

// A folder under base, created on its first use; empty when there is no base.
const std::string &subfolderLocked(std::optional<std::string> &slot, const std::string &base,
                                   const char *leaf)
{
    if (!slot) {
        if (base.empty()) {
            slot.emplace();
        } else {
            slot = base + "/" + leaf;
            makeDirs(*slot);
        }
    }
    return *slot;
}

const std::string &configLocked()
{
    return subfolderLocked(folders.config, homeLocked(), ".rivoagent");
}

// Fast-resume files of the older layout sat directly in the configuration folder.
void moveOldResumeFiles(const std::string &from, const std::string &to)
{
    DIR *directory = opendir(from.c_str());
    if (directory == nullptr) {
        return;
    }
    // Names are gathered before any rename, so that the directory does not change while readdir
    // walks it.
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, "resume.", 7) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(directory);
    for (const std::string &name : names) {
        std::rename((from + "/" + name).c_str(), (to + "/" + name).c_str());
    }
}

// A negative offset uses and advances the descriptor's own position; otherwise pread and pwrite
// leave that position alone.
std::size_t transferAll(int fd, std::uint8_t *bytes, std::size_t n, std::int64_t offset, bool write,
                        int *error)
{
    int failure = 0;
    std::size_t done = 0;
    while (done < n) {
        // With n 10 and offset 100, a first call that moves 4 bytes is followed by one for 6 bytes
        // at 104.
        const auto at = static_cast<off_t>(offset + static_cast<std::int64_t>(done));
        ssize_t moved = 0;
        if (write) {
            moved = offset < 0 ? ::write(fd, bytes + done, n - done) : pwrite(fd, bytes + done, n - done, at);
        } else {
            moved = offset < 0 ? ::read(fd, bytes + done, n - done) : pread(fd, bytes + done, n - done, at);
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            failure = errno;
            break;
        }
        if (moved == 0) {
            // A write that moves nothing would be retried forever; the end of the file ends a read.
            failure = write ? EIO : 0;
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    if (error != nullptr) {
        *error = failure;
    }
    return done;
}

void nameSystemThread(const std::string &name)
{
    // The system keeps at most 15 bytes and a NUL.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace

std::size_t fileRead(int fd, void *bytes, std::size_t n, std::int64_t offset, int *error)
{
    return transferAll(fd, static_cast<std::uint8_t *>(bytes), n, offset, false, error);
}

std::size_t fileWrite(int fd, const void *bytes, std::size_t n, std::int64_t offset, int *error)
{
    // The cast is sound because with write set the loop only reads from the buffer.
    return transferAll(fd, static_cast<std::uint8_t *>(const_cast<void *>(bytes)), n, offset, true, error);
}

int fileReplace(const std::string &path, const void *bytes, std::size_t n, bool *created)
{
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the X's in place, so temporary then holds the real name that rename and
    // unlink need.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (created != nullptr) {
        *created = fd >= 0;
    }
    if (fd < 0) {
        return errno != 0 ? errno : EIO;
    }
    int error = 0;
    fileWrite(fd, bytes, n, -1, &error);
    // The sync must come before the rename, or a crash could leave path naming a file whose data
    // never reached the disk.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    // The descriptor is closed after a failure too, but the first error is the one reported.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
    }
    return error;
}

std::string homeDir()
{
    std::lock_guard<std::mutex> guard(foldersLock);
    return homeLocked();
}

std::string configDir()
{
    std::lock_guard<std::mutex> guard(foldersLock);
    return configLocked();
}

std::string cacheDir()
{
    std::lock_guard<std::mutex> guard(foldersLock);
    // Read before the next call fills the slot; afterwards every call would look like a later one
    // and nothing would be moved.
    const bool first = !folders.cache;
    const std::string &cache = subfolderLocked(folders.cache, configLocked(), "cache");
    if (first && !cache.empty()) {
        // folders.config is set here, since configLocked() ran as an argument above, and a cache
        // path that is not empty implies a configuration path.
        moveOldResumeFiles(*folders.config, cache);
    }
    return cache;
}

std::string torrentsDir()
{
    std::lock_guard<std::mutex> guard(foldersLock);
    return subfolderLocked(folders.torrents, configLocked(), "torrents");
}

void platformForgetFolders()
{
    std::lock_guard<std::mutex> guard(foldersLock);
    folders = Folders{};
}

int makeDirs(const std::string &path)
{
    // Leading slashes are skipped, so an empty path or "/" has nothing to create and gives 0. For
    // "/a//b" the prefixes tried are "/a" and then "/a//b".
    std::size_t position = path.find_first_not_of('/');
    while (position != std::string::npos) {
        const std::size_t slash = path.find('/', position);
        const std::string prefix = path.substr(0, slash);
        // Doubled or trailing slashes give no new component.
        if (slash == std::string::npos || slash > position) {
            struct stat info {};
            if (stat(prefix.c_str(), &info) != 0) {
                // EEXIST is accepted because another thread or process may create the directory
                // between the stat and the mkdir.
                if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                    logMessage(TR_LOG_ERROR, "Could not create directory %s (%s)", prefix.c_str(),
                               std::strerror(errno));
                    return 1;
                }
            } else if (!S_ISDIR(info.st_mode)) {
                logMessage(TR_LOG_ERROR, "Remove %s, it's in the way.", prefix.c_str());
                return 1;
            }
        }
        position = slash == std::string::npos ? slash : slash + 1;
    }
    return 0;
}

// Blocks until the function returns; destroying a std::thread that is still joinable would end the
// process.
EngineThread::~EngineThread()
{
    threadJoin(*this);
}

void threadStart(EngineThread &record, std::function<void()> function, const std::string &name)
{
    TR_ASSERT(!record.holdsThread());
    record.function = std::move(function);
    record.name = name;
    // The thread keeps its own copy of the name: the record is emptied at the join.
    record.thread = std::thread([&function = record.function, name] {
        nameSystemThread(name);
        logMessage(TR_LOG_DEBUG, "Thread '%s' started", name.c_str());
        function();
        logMessage(TR_LOG_DEBUG, "Thread '%s' exited", name.c_str());
    });
}

void threadJoin(EngineThread &record)
{
    if (!record.holdsThread()) {
        return;
    }
    TR_ASSERT(record.thread.get_id() != std::this_thread::get_id());
    record.thread.join();
    logMessage(TR_LOG_DEBUG, "Thread '%s' joined", record.name.c_str());
    // Cleared only after the join, because the thread runs this very object; clearing also frees
    // whatever it captured.
    record.function = nullptr;
    record.name.clear();
}

void threadStartDetached(std::function<void()> function, const std::string &name)
{
    // No record outlives this call, so the thread's closure owns both the function and the name.
    std::thread([function = std::move(function), name] {
        nameSystemThread(name);
        logMessage(TR_LOG_DEBUG, "Thread '%s' started", name.c_str());
        function();
        logMessage(TR_LOG_DEBUG, "Thread '%s' exited", name.c_str());
    }).detach();
}

namespace {
// Counts claims per thread: one that holds two owners and releases one still has 1.
thread_local int ownersClaimed = 0;
} // namespace

void threadOwnerClaim(ThreadOwner &owner)
{
    owner.id.store(std::this_thread::get_id());
    ++ownersClaimed;
}

// Belongs on the thread that made the claim, since it lowers the calling thread's own count.
void threadOwnerRelease(ThreadOwner &owner)
{
    owner.id.store(std::thread::id{});
    --ownersClaimed;
}

bool threadOwnsAny()
{
    return ownersClaimed > 0;
}

// A default id matches no running thread and so marks an unclaimed owner. It is loaded once, so
// both comparisons see the same value.
bool threadOwnerAllows(const ThreadOwner &owner)
{
    const std::thread::id id = owner.id.load();
    return id == std::thread::id{} || id == std::this_thread::get_id();
}
