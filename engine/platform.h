// The engine's platform layer: its folders, its named threads, and the locks and conditions it uses.
//
// The folders are computed once per process from whichever thread asks first, and each is created
// (with its missing parents) on first use. Threads are started and joined through EngineThread, which
// owns its std::thread and joins it at the latest when it is destroyed.
#pragma once

#include <condition_variable>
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

// Starts a thread that nobody joins, for the one service thread that may sit in a blocking system call
// (a name lookup) when it is told to stop: it logs like threadStart and owns whatever function holds.
void threadStartDetached(std::function<void()> function, const std::string &name);
