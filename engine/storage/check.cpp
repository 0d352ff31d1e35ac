// Design note. The check hashes every slot of the written region and looks the hash up among the
// pieces that may sit there: a piece only ever lands in a slot at or below its own index, apart from the
// last (short) piece, which may sit anywhere. Reading and hashing overlap: slots are hashed on a helper
// thread while the next ones are read, so a check is bound by the hash alone.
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
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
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

// Hashes slots on a thread of its own while the check reads the next ones, so that reading and hashing
// overlap and a check is bound by the hash alone. Jobs are numbered from 0 and hashed in that order;
// up to `depth` may be outstanding, so the hasher never waits for the reader to collect a result.
// Holds a leaf lock only. Without a thread (none could be started) it hashes in the caller.
class SlotHasher {
public:
    static constexpr int depth = 3;

    SlotHasher()
    {
        try {
            threadStart(
                thread_, [this] { run(); }, "ioInit hash");
        } catch (const std::exception &) {
            logMessage(TR_LOG_DEBUG, "hashing in the check thread");
        }
    }
    ~SlotHasher()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        threadJoin(thread_);
    }
    SlotHasher(const SlotHasher &) = delete;
    SlotHasher &operator=(const SlotHasher &) = delete;

    // Job number must be one past the previous one, and job number - depth must have been collected.
    void submit(long number, const std::uint8_t *bytes, std::size_t size, std::size_t shortSize)
    {
        Job &job = jobs_[static_cast<std::size_t>(number % depth)];
        if (!thread_.holdsThread()) {
            job = Job{bytes, size, shortSize, number, true, hashSlot(bytes, size, shortSize)};
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            job = Job{bytes, size, shortSize, number, false, {}};
        }
        changed_.notify_all();
    }

    SlotDigests collect(long number)
    {
        Job &job = jobs_[static_cast<std::size_t>(number % depth)];
        LockHolder holder(lock_);
        changed_.wait(holder, [&] { return job.number == number && job.done; });
        return job.digests;
    }

private:
    struct Job {
        const std::uint8_t *bytes = nullptr;
        std::size_t size = 0;
        std::size_t shortSize = 0;
        long number = -1;
        bool done = false;
        SlotDigests digests;
    };

    void run()
    {
        LockHolder holder(lock_);
        for (long next = 0;; ++next) {
            Job &job = jobs_[static_cast<std::size_t>(next % depth)];
            changed_.wait(holder, [&] { return stop_ || job.number == next; });
            if (stop_) {
                return;
            }
            const Job work = job;
            holder.unlock();
            const SlotDigests digests = hashSlot(work.bytes, work.size, work.shortSize);
            holder.lock();
            job.digests = digests;
            job.done = true;
            changed_.notify_all();
        }
    }

    Lock lock_;
    Condition changed_;
    std::array<Job, depth> jobs_;
    bool stop_ = false;
    EngineThread thread_;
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
    const auto lastSize = static_cast<std::size_t>(lastPieceSize(info));
    PieceHashIndex index(info);
    PieceBuffer extra[SlotHasher::depth - 1];
    PieceBuffer *buffers[SlotHasher::depth] = {&io->buffer};
    for (int k = 1; k < SlotHasher::depth; ++k) {
        if (!extra[k - 1].allocate(io->buffer.size())) {
            logMessage(TR_LOG_ERROR, "Checking pieces failed: out of memory");
            return TR_ERR_RESOURCES;
        }
        buffers[k] = &extra[k - 1];
    }
    SlotHasher hasher;
    int collected = 0;    // slots before this one have been identified
    int failedSlot = -1; // the first slot whose digests could not be made
    auto collectOne = [&] {
        SlotDigests digests = hasher.collect(collected);
        if (const int from = failDigestsFrom.load(std::memory_order_relaxed); from >= 0 && collected >= from) {
            digests.ok = false;
        }
        if (digests.ok) {
            identifySlot(io, index, collected, digests);
        } else if (failedSlot < 0) {
            failedSlot = collected;
        }
        ++collected;
        if (progress) {
            progress(collected, info.pieceCount);
        }
    };

    io->slotsUsed = 0;
    for (int i = 0; i < info.pieceCount; ++i) {
        if (torrent->status == STATE_STOPPING) {
            io->checkAborted = 1;
            break;
        }
        if (i - collected >= SlotHasher::depth) {
            collectOne(); // its buffer is the one to read into
        }
        const int size = pieceSize(info, i);
        std::uint8_t *bytes = buffers[i % SlotHasher::depth]->data();
        if (pieceOffset(info, i) + static_cast<std::uint64_t>(size) > dataEnd ||
            ioTransferReleasingLock(io, pieceOffset(info, i), size, bytes, IoTransfer::read) != 0) {
            break;
        }
        io->slotsUsed = i + 1;
        hasher.submit(i, bytes, static_cast<std::size_t>(size), lastSize);
    }
    while (collected < io->slotsUsed) {
        collectOne();
    }
    if (failedSlot >= 0) {
        logMessage(TR_LOG_ERROR, "Checking pieces failed: no digest for slot %d", failedSlot);
        return TR_ERR_RESOURCES;
    }
    return 0;
}


bool ioPieceHashEquals(const tr_info_s &info, int piece, const std::uint8_t *digest)
{
    return std::memcmp(info.pieceHashes.data() + 20 * static_cast<std::size_t>(piece), digest, 20) == 0;
}

void ioCheckFailDigestsFrom(int from)
{
    failDigestsFrom.store(from, std::memory_order_relaxed);
}
