// Design note. The check hashes every slot of the written region and looks the hash up among the
// pieces that may sit there: a piece only ever lands in a slot at or below its own index, apart from the
// last (short) piece, which may sit anywhere (written in place, every piece is in its own slot, which
// the same search finds first). Slots are read and hashed on a few helper threads at once and decided
// in slot order on the check's own thread, so a check is bound by several cores' hash rate.
#include "engine/storage/check.h"

#include "engine/storage/completion.h"
#include "engine/storage/geometry.h"
#include "engine/base/platform.h"
#include "engine/storage/records.h"
#include "engine/base/utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> failDigestsFrom{-1};

// Records that slot holds piece. A piece found a second time keeps only its latest slot, so that the
// two maps stay inverse.
void placeFound(PieceIO *io, int piece, int slot)
{
    const int other = io->pieceSlot[static_cast<std::size_t>(piece)];
    if (other >= 0 && other != slot) {
        logMessage(TR_LOG_INFO, "found piece %d (slot: %d) already on slot %d", piece, slot, other);
        io->slotPiece[static_cast<std::size_t>(other)] = -1;
    }
    io->pieceSlot[static_cast<std::size_t>(piece)] = slot;
    io->slotPiece[static_cast<std::size_t>(slot)] = piece;
    completionPieceDone(io->torrent->completion, piece);
}

using Digest = std::array<std::uint8_t, Sha1::digestSize>;

// The hashes of every piece but the last, sorted, for slots that do not hold their own piece. Built on
// the first such slot only, so checking a download in order costs nothing extra.
class PieceHashIndex {
public:
    explicit PieceHashIndex(const tr_info_s &info) : info_(info) {}

    // The first piece j >= from (the last piece excluded) whose hash is digest, or -1.
    int find(const std::uint8_t *digest, int from)
    {
        if (!built_ && !build()) {
            return linearFind(digest, from);
        }
        Entry key;
        std::memcpy(key.hash.data(), digest, key.hash.size());
        key.piece = from;
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), key);
        if (found == entries_.end() || found->hash != key.hash) {
            return -1;
        }
        return found->piece;
    }

private:
    struct Entry {
        Digest hash{};
        int piece = 0;
        bool operator<(const Entry &other) const
        {
            return hash != other.hash ? hash < other.hash : piece < other.piece;
        }
    };

    bool build()
    {
        built_ = true;
        try {
            entries_.resize(static_cast<std::size_t>(std::max(info_.pieceCount - 1, 0)));
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (std::size_t j = 0; j < entries_.size(); ++j) {
            std::memcpy(entries_[j].hash.data(), info_.pieceHashes.data() + 20 * j, 20);
            entries_[j].piece = static_cast<int>(j);
        }
        std::sort(entries_.begin(), entries_.end());
        return true;
    }

    int linearFind(const std::uint8_t *digest, int from) const
    {
        for (int j = from; j < info_.pieceCount - 1; ++j) {
            if (ioPieceHashEquals(info_, j, digest)) {
                return j;
            }
        }
        return -1;
    }

    const tr_info_s &info_;
    std::vector<Entry> entries_;
    bool built_ = false;
};

// Cuts files longer than the torrent says down to size, and returns where the data on disk ends in the
// torrent's byte stream: the start of the first file that is missing or short plus what it holds. A
// slot reaching past that cannot be read, so the check stops there without asking for it. When a file
// cannot be examined, the reads decide (the maximum is returned).
std::uint64_t prepareFiles(PieceIO *io)
{
    const tr_torrent_s *torrent = io->torrent;
    const tr_info_s &info = torrent->info;
    std::uint64_t dataEnd = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        const tr_file_s &file = info.files[i];
        const std::string path = io->folder + "/" + file.name;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                if (file.length > 0 && dataEnd == std::numeric_limits<std::uint64_t>::max()) {
                    dataEnd = io->fileStart[i];
                }
                continue;
            }
            logMessage(TR_LOG_ERROR, "Could not stat %s (%s)", file.name.c_str(), std::strerror(errno));
            return dataEnd;
        }
        std::uint64_t size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
        if (S_ISREG(status.st_mode) && size > file.length) {
            logMessage(TR_LOG_DEBUG, "truncate %s from %llu to %llu bytes", file.name.c_str(),
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(file.length));
            // Not through a symbolic link: what is cut must be the torrent's own file in its folder.
            const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(file.length)) != 0) {
                logMessage(TR_LOG_ERROR, "Could not truncate %s (%s)", file.name.c_str(),
                           std::strerror(errno));
            } else {
                size = file.length;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        if (size < file.length && dataEnd == std::numeric_limits<std::uint64_t>::max()) {
            dataEnd = io->fileStart[i] + size;
        }
    }
    return dataEnd;
}

// The two digests the check needs of a slot: of all its bytes, and of its first shortSize bytes (the
// last piece may sit at the front of any slot), taken in one pass.
struct SlotDigests {
    std::uint8_t full[Sha1::digestSize] = {};
    std::uint8_t front[Sha1::digestSize] = {};
    bool ok = false;
};

SlotDigests hashSlot(const std::uint8_t *bytes, std::size_t size, std::size_t shortSize)
{
    SlotDigests digests;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_MD_CTX *front = EVP_MD_CTX_new();
    unsigned int length = 0;
    const std::size_t prefix = std::min(shortSize, size);
    digests.ok = context != nullptr && front != nullptr &&
                 EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                 EVP_DigestUpdate(context, bytes, prefix) == 1 && EVP_MD_CTX_copy_ex(front, context) == 1 &&
                 EVP_DigestFinal_ex(front, digests.front, &length) == 1 &&
                 EVP_DigestUpdate(context, bytes + prefix, size - prefix) == 1 &&
                 EVP_DigestFinal_ex(context, digests.full, &length) == 1;
    EVP_MD_CTX_free(front);
    EVP_MD_CTX_free(context);
    return digests;
}

// Reads and hashes slots on a few helper threads at once (one per core, at most CHECK_THREADS_MAX),
// so that a check is no longer bound by one core's hash rate, while the check's own thread takes the
// results in slot order: what a slot holds is decided in that order (a piece found twice keeps its
// latest slot). The helpers claim slots in order and stay at most `window` results ahead of the one
// taken last; each reads into a buffer of its own (they only read the data files and write their
// result). Holds a leaf lock only. Without helpers (none
// could be started) the check's thread reads and hashes each slot itself.
class SlotPool {
public:
    static constexpr int window = 64;

    enum class Outcome { unreadable, hashed };
    struct Result {
        int slot = -1;
        Outcome outcome = Outcome::unreadable;
        SlotDigests digests;
    };

    // Slots 0 .. slotCount - 1 are to be checked; buffers (one per helper, at least one) must outlive
    // the pool.
    SlotPool(PieceIO *io, int slotCount, std::vector<PieceBuffer *> buffers)
        : io_(io), limit_(slotCount), buffers_(std::move(buffers)),
          shortSize_(static_cast<std::size_t>(lastPieceSize(io->torrent->info)))
    {
        helpers_.reserve(buffers_.size());
        for (std::size_t k = 0; k < buffers_.size() && static_cast<int>(k) < slotCount; ++k) {
            try {
                helpers_.push_back(std::make_unique<EngineThread>());
                threadStart(
                    *helpers_.back(), [this, k] { run(*buffers_[k]); }, "ioInit hash " + std::to_string(k));
            } catch (const std::exception &) {
                helpers_.pop_back();
                break;
            }
        }
        if (helpers_.empty()) {
            logMessage(TR_LOG_DEBUG, "hashing in the check thread");
        }
    }
    ~SlotPool() { stop(); }
    SlotPool(const SlotPool &) = delete;
    SlotPool &operator=(const SlotPool &) = delete;

    // The result of the slot after the one taken last; blocks until a helper has it.
    Result take(int slot)
    {
        if (helpers_.empty()) {
            return work(slot, *buffers_.front());
        }
        LockHolder holder(lock_);
        Result &entry = results_[static_cast<std::size_t>(slot % window)];
        changed_.wait(holder, [&] { return entry.slot == slot; });
        taken_ = slot + 1;
        changed_.notify_all();
        return entry;
    }

    // Lets every helper finish the slot it has and joins them; nothing is claimed after this.
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto &helper : helpers_) {
            threadJoin(*helper);
        }
        helpers_.clear();
    }

private:
    Result work(int slot, PieceBuffer &buffer) const
    {
        Result result;
        result.slot = slot;
        const tr_info_s &info = io_->torrent->info;
        const int size = pieceSize(info, slot);
        if (ioTransferFiles(io_, pieceOffset(info, slot), size, buffer.data(), IoTransfer::read) == 0) {
            result.outcome = Outcome::hashed;
            result.digests = hashSlot(buffer.data(), static_cast<std::size_t>(size), shortSize_);
        }
        return result;
    }

    void run(PieceBuffer &buffer)
    {
        LockHolder holder(lock_);
        for (;;) {
            changed_.wait(holder, [&] { return stop_ || next_ >= limit_ || next_ - taken_ < window; });
            if (stop_ || next_ >= limit_) {
                return;
            }
            const int slot = next_++;
            holder.unlock();
            const Result result = work(slot, buffer);
            holder.lock();
            if (result.outcome == Outcome::unreadable) {
                // The check ends at the first slot it cannot read: nothing past it is wanted.
                limit_ = std::min(limit_, slot + 1);
            }
            results_[static_cast<std::size_t>(slot % window)] = result;
            changed_.notify_all();
        }
    }

    PieceIO *const io_;
    int limit_;
    const std::vector<PieceBuffer *> buffers_;
    const std::size_t shortSize_;
    Lock lock_;
    Condition changed_;
    std::array<Result, window> results_;
    int next_ = 0;  // the next slot a helper claims
    int taken_ = 0; // slots before this one have been taken
    bool stop_ = false;
    std::vector<std::unique_ptr<EngineThread>> helpers_;
};

// Records what slot i holds, from its digests.
void identifySlot(PieceIO *io, PieceHashIndex &index, int i, const SlotDigests &digests)
{
    const tr_info_s &info = io->torrent->info;
    const int last = info.pieceCount - 1;
    int found = -1;
    if (i < last && ioPieceHashEquals(info, i, digests.full)) {
        found = i;
    } else if (i < last) {
        found = index.find(digests.full, i);
    }
    if (found >= 0) {
        placeFound(io, found, i);
    } else if (ioPieceHashEquals(info, last, digests.front)) {
        placeFound(io, last, i);
    }
}

} // namespace

int ioCheck(PieceIO *io, const IoCheckProgress &progress)
{
    tr_torrent_s *torrent = io->torrent;
    const tr_info_s &info = torrent->info;
    logMessage(TR_LOG_DEBUG, "Checking pieces...");
    std::fill(io->pieceSlot.begin(), io->pieceSlot.end(), -1);
    std::fill(io->slotPiece.begin(), io->slotPiece.end(), -1);
    const std::uint64_t dataEnd = prepareFiles(io);
    // A slot reaching past the end of the data on disk cannot be read: the check stops before it.
    int slotCount = 0;
    while (slotCount < info.pieceCount &&
           pieceOffset(info, slotCount) + static_cast<std::uint64_t>(pieceSize(info, slotCount)) <= dataEnd) {
        ++slotCount;
    }
    PieceHashIndex index(info);
    std::vector<PieceBuffer> extra;
    std::vector<PieceBuffer *> buffers{&io->buffer};
    try {
        extra.resize(static_cast<std::size_t>(ioCheckThreads() - 1));
        for (PieceBuffer &buffer : extra) {
            if (!buffer.allocate(io->buffer.size())) {
                throw std::bad_alloc();
            }
            buffers.push_back(&buffer);
        }
    } catch (const std::bad_alloc &) {
        logMessage(TR_LOG_ERROR, "Checking pieces failed: out of memory");
        return TR_ERR_RESOURCES;
    }

    io->slotsUsed = 0;
    int failedSlot = -1; // the first slot whose digests could not be made
    SlotPool pool(io, slotCount, std::move(buffers));
    for (int i = 0; i < slotCount; ++i) {
        if (torrent->checkStop.load()) {
            io->checkAborted = 1;
            break;
        }
        SlotPool::Result result = pool.take(i);
        if (result.outcome == SlotPool::Outcome::unreadable) {
            break;
        }
        io->slotsUsed = i + 1;
        if (const int from = failDigestsFrom.load(std::memory_order_relaxed); from >= 0 && i >= from) {
            result.digests.ok = false;
        }
        if (result.digests.ok) {
            identifySlot(io, index, i, result.digests);
        } else if (failedSlot < 0) {
            failedSlot = i;
        }
        if (progress) {
            progress(i + 1, info.pieceCount);
        }
    }
    pool.stop();
    if (failedSlot >= 0) {
        logMessage(TR_LOG_ERROR, "Checking pieces failed: no digest for slot %d", failedSlot);
        return TR_ERR_RESOURCES;
    }
    return 0;
}

int ioCheckThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores, 1, CHECK_THREADS_MAX));
}

bool ioPieceHashEquals(const tr_info_s &info, int piece, const std::uint8_t *digest)
{
    return std::memcmp(info.pieceHashes.data() + 20 * static_cast<std::size_t>(piece), digest, 20) == 0;
}

void ioCheckFailDigestsFrom(int from)
{
    failDigestsFrom.store(from, std::memory_order_relaxed);
}

void CheckQueue::add(tr_torrent_s *torrent, std::function<void()> work)
{
    LockHolder holder(lock);
    waiting.push_back(torrent);
    if (!running) {
        running = true;
        // A worker that found the queue empty has ended or is about to.
        threadJoin(worker);
        threadStart(worker, std::move(work), "ioInit");
    }
}

bool CheckQueue::leave(tr_torrent_s *torrent)
{
    LockHolder holder(lock);
    const auto it = std::find(waiting.begin(), waiting.end(), torrent);
    if (it == waiting.end()) {
        return false;
    }
    waiting.erase(it);
    return true;
}

void CheckQueue::waitUntilDoneWith(tr_torrent_s *torrent)
{
    LockHolder holder(lock);
    const auto it = std::find(waiting.begin(), waiting.end(), torrent);
    if (it != waiting.end()) {
        waiting.erase(it);
    }
    currentDone.wait(holder, [&] { return current != torrent; });
}

void CheckQueue::waitUntilChecked(tr_torrent_s *torrent)
{
    LockHolder holder(lock);
    currentDone.wait(holder, [&] {
        return current != torrent && std::find(waiting.begin(), waiting.end(), torrent) == waiting.end();
    });
}
