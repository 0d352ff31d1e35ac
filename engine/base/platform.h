// The engine's platform layer: its folders, its named threads, and the locks and conditions it uses.
//
// The folders are computed once per process from whichever thread asks first, and each is created
// (with its missing parents) on first use. Threads are started and joined through EngineThread, which
// owns its std::thread and joins it at the latest when it is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// ---- folders ----------------------------------------------------------------------------------------
// HOME, else the user database's home of the current user. An empty result means that neither gave a
// home; then every folder below is empty too and callers must not build paths from it.
std::string homeDir();
std::string configDir();   // home + "/.rivoagent"
std::string cacheDir();    // configDir() + "/cache": fast-resume files; old "resume." files move here
std::string torrentsDir(); // configDir() + "/torrents": private copies of .torrent files

// Tests only: forget the folders computed so far, so that the next call reads HOME again.
void platformForgetFolders();

// Creates every missing directory of path (mode 0777 before the umask). 0, or 1 with a level-1 message.
int makeDirs(const std::string &path);

// ---- files ------------------------------------------------------------------------------------------
// The engine's one loop around read and write: n bytes at offset (pread, pwrite) or, with offset -1, at
// the descriptor's position. Interrupted and short calls are continued, so the result is n unless a
// read met the end of the file (then the bytes read so far, *error 0) or the system failed (the bytes
// moved before, *error its errno). error may be null.
std::size_t fileRead(int fd, void *bytes, std::size_t n, std::int64_t offset, int *error);
std::size_t fileWrite(int fd, const void *bytes, std::size_t n, std::int64_t offset, int *error);

// Replaces the file at path with n bytes, never leaving half a file: they go to a new file beside it
// (path + ".XXXXXX", mode 0600), which is synced and then renamed over path. A failure at any step
// removes the new file and leaves the old one as it was. 0, or the errno of the step that failed;
// *created (may be null) tells whether the new file could be made at all.
int fileReplace(const std::string &path, const void *bytes, std::size_t n, bool *created = nullptr);

// ---- locks and conditions ---------------------------------------------------------------------------
// The engine's locks and conditions are the standard ones with default attributes; each record that
// needs one owns it. Waiters re-check their predicate, and conditions with waiters of more than one kind
// are woken with notify_all so that no waiter is left asleep on a state it is waiting for.
using Lock = std::mutex;
using LockHolder = std::unique_lock<std::mutex>;
using Condition = std::condition_variable;

// ---- threads ----------------------------------------------------------------------------------------
// One engine thread. An empty record (the default) holds no thread. The name is also given to the
// system thread (cut to the 15 bytes it allows) so that debuggers and ps show it.
struct EngineThread {
    std::function<void()> function;
    std::string name;
    std::thread thread;

    EngineThread() = default;
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;
    ~EngineThread();

    bool holdsThread() const { return thread.joinable(); }
};

// Fills the record and starts a thread that logs "Thread '%s' started", runs function, and logs
// "Thread '%s' exited" (both at debug level). The record must not already hold a thread.
void threadStart(EngineThread &record, std::function<void()> function, const std::string &name);

// When the record holds a thread: waits for it, logs "Thread '%s' joined" and empties the record.
// Must not be called from the thread itself.
void threadJoin(EngineThread &record);

// The thread that owns a set of records (a session's network loop): it claims them when it starts
// and releases them when it ends. Code that must run there asserts it with TR_ASSERT_OWNER, which debug
// and test builds check and release builds drop. While nobody has claimed them (a unit test drives a
// peer by hand, or the loop has not started yet) any thread may act.
struct ThreadOwner {
    std::atomic<std::thread::id> id{};
};
void threadOwnerClaim(ThreadOwner &owner);
void threadOwnerRelease(ThreadOwner &owner);
bool threadOwnerAllows(const ThreadOwner &owner);
// Whether the calling thread has claimed an owner: it runs some session's loop. For code below the
// session, which knows its records but not the loop they belong to.
bool threadOwnsAny();
#ifdef NDEBUG
#define TR_ASSERT_OWNER(owner) static_cast<void>(0)
#define TR_ASSERT_ON_A_LOOP() static_cast<void>(0)
#else
#define TR_ASSERT_OWNER(owner) TR_ASSERT(threadOwnerAllows(owner))
#define TR_ASSERT_ON_A_LOOP() TR_ASSERT(threadOwnsAny())
#endif

// Starts a thread that nobody joins, for the one service thread that may sit in a blocking system call
// (a name lookup) when it is told to stop: it logs like threadStart and owns whatever function holds.
void threadStartDetached(std::function<void()> function, const std::string &name);
