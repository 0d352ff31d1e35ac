// Design note. Two maps, pieceSlot and slotPiece, are kept inverse to each other. The written region
// grows one slot at a time: a piece whose own slot lies inside (or just at the end of) the region goes
// home, after moving any stranger out of that slot; any other piece takes the next free slot, skipping
// slots whose own piece is already stored elsewhere (the reorder brings it home there). After every
// allocation the reorder brings home each stored piece whose slot has joined the region, either into
// an empty slot or by swapping with the stranger in it. A piece that is home never moves again, so the
// reorder ends after at most one change per piece.
//
// The opening check hashes every slot of the written region and looks the hash up among the pieces
// that may sit there: a piece only ever lands in a slot at or below its own index, apart from the last
// (short) piece, which may sit anywhere.
#include "engine/inout.h"

#include "engine/completion.h"
#include "engine/fastresume.h"
#include "engine/fdlimit.h"
#include "engine/platform.h"
#include "engine/records.h"
#include "engine/utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<IoPieceVerdict> verdictHook{nullptr};

enum class Transfer {
    read,
    write,
    // Copies between slots read what exists: bytes past the end of the data (blocks not written yet)
    // come back as zeros instead of failing the copy.
    readForCopy,
};

const tr_info_s &infoOf(const PieceIO *io)
{
    return io->torrent->info;
}

std::uint64_t lastPieceSize(const tr_info_s &info)
{
    const auto length = static_cast<std::uint64_t>(info.pieceLength);
    const std::uint64_t rest = info.totalBytes % length;
    return rest == 0 ? length : rest;
}

// Bytes in a slot (or a piece): pieceLength, the last one its short size.
int slotSize(const PieceIO *io, int slot)
{
    const tr_info_s &info = infoOf(io);
    return slot >= info.pieceCount - 1 ? static_cast<int>(lastPieceSize(info)) : info.pieceLength;
}

std::uint64_t slotOffset(const PieceIO *io, int slot)
{
    return static_cast<std::uint64_t>(slot) * static_cast<std::uint64_t>(infoOf(io).pieceLength);
}

// pread or pwrite of exactly n bytes at offset; 0, the storage code of a failure, or TR_ERR_IO for the
// end of the file. A copy's read fills what lies past the end with zeros.
int transferWhole(int fd, std::uint64_t offset, std::uint8_t *bytes, std::size_t n, Transfer mode)
{
    std::size_t done = 0;
    for (int attempt = 0; done < n && attempt < 1000000; ++attempt) {
        const auto at = static_cast<off_t>(offset + done);
        const ssize_t got = mode == Transfer::write ? pwrite(fd, bytes + done, n - done, at)
                                                    : pread(fd, bytes + done, n - done, at);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (mode == Transfer::readForCopy) {
                break;
            }
            return errorFromErrno();
        }
        if (got == 0) {
            if (mode == Transfer::readForCopy) {
                break;
            }
            return TR_ERR_IO;
        }
        done += static_cast<std::size_t>(got);
    }
    if (done < n) {
        if (mode != Transfer::readForCopy) {
            return TR_ERR_IO;
        }
        std::memset(bytes + done, 0, n - done);
    }
    return 0;
}

// Steps through the files holding [offset, offset + length); the caller has released the lock.
int transferFiles(PieceIO *io, std::uint64_t offset, int length, std::uint8_t *bytes, Transfer mode)
{
    const tr_torrent_s *torrent = io->torrent;
    const tr_info_s &info = torrent->info;
    const auto pieceLength = static_cast<std::uint64_t>(info.pieceLength);
    const auto slot = static_cast<int>(std::min<std::uint64_t>(offset / pieceLength, INT32_MAX));
    const std::uint64_t inSlot = offset % pieceLength;
    const auto size = static_cast<std::uint64_t>(slotSize(io, slot));

    if (length < 0 || inSlot + static_cast<std::uint64_t>(length) > size) {
        logMessage(TR_LOG_ERROR, "readOrWriteBytes: trying to write more than a piece");
        return TR_ERR_ASSERT;
    }
    // The first file that ends after offset; zero-length files end where they start and are passed.
    std::size_t file = 0;
    {
        const auto found = std::upper_bound(io->fileStart.begin() + 1, io->fileStart.end(), offset);
        file = static_cast<std::size_t>(found - io->fileStart.begin()) - 1;
    }
    if (offset >= info.totalBytes || file >= info.files.size()) {
        logMessage(TR_LOG_ERROR, "readOrWriteBytes: offset out of range (%llu, %d, %d)",
                   static_cast<unsigned long long>(offset - std::min(offset, info.totalBytes)), length,
                   mode == Transfer::write ? 1 : 0);
        return TR_ERR_ASSERT;
    }
    std::uint64_t inFile = offset - io->fileStart[file];
    auto left = static_cast<std::uint64_t>(length);
    while (left > 0 && file < info.files.size()) {
        const tr_file_s &entry = info.files[file];
        const std::uint64_t n = std::min(left, entry.length - std::min(inFile, entry.length));
        if (n > 0) {
            const int fd = fdFileOpen(torrent->folder, entry.name, mode == Transfer::write);
            if (fd < 0) {
                if (mode != Transfer::readForCopy) {
                    return fd;
                }
                std::memset(bytes, 0, static_cast<std::size_t>(n));
            } else {
                const int result = transferWhole(fd, inFile, bytes, static_cast<std::size_t>(n), mode);
                fdFileRelease(fd);
                if (result != 0) {
                    return result;
                }
            }
            bytes += n;
            left -= n;
        }
        ++file;
        inFile = 0;
    }
    return left == 0 ? 0 : TR_ERR_ASSERT;
}

int transferLocked(PieceIO *io, std::uint64_t offset, int length, void *buffer, Transfer mode)
{
    tr_torrent_s *torrent = io->torrent;
    torrent->lock.unlock();
    const int result = transferFiles(io, offset, length, static_cast<std::uint8_t *>(buffer), mode);
    torrent->lock.lock();
    if (result != 0) {
        logMessage(TR_LOG_ERROR, "readOrWriteBytes: ret: %d", result);
    }
    return result;
}

bool pieceInRange(const PieceIO *io, int piece)
{
    return piece >= 0 && piece < infoOf(io).pieceCount;
}

// Copies slot a into slot b and carries its piece along. Copy failures are not reported: a piece whose
// bytes did not arrive fails its hash test later and is fetched again.
void moveSlot(PieceIO *io, int a, int b)
{
    const int pieceCount = infoOf(io).pieceCount;
    TR_ASSERT_TEXT(pieceCount > a, "inf->pieceCount > slot1");
    TR_ASSERT_TEXT(pieceCount > b, "inf->pieceCount > slot2");
    TR_ASSERT_TEXT(a != b, "slot1 != slot2");
    transferLocked(io, slotOffset(io, a), slotSize(io, a), io->buffer.data(), Transfer::readForCopy);
    transferLocked(io, slotOffset(io, b), slotSize(io, b), io->buffer.data(), Transfer::write);
    const int piece = io->slotPiece[static_cast<std::size_t>(a)];
    io->slotPiece[static_cast<std::size_t>(b)] = piece;
    io->slotPiece[static_cast<std::size_t>(a)] = -1;
    if (piece >= 0) {
        io->pieceSlot[static_cast<std::size_t>(piece)] = b;
    }
}

// Swaps the contents of slot a (holding piece s, whose home is slot s) and slot s (holding q).
// False, with nothing changed, when there is no memory for the second buffer.
bool invertSlots(PieceIO *io, int a, int s)
{
    PieceBuffer other;
    if (!other.allocate(io->buffer.size())) {
        logMessage(TR_LOG_ERROR, "reorder: no memory to swap slots %d and %d", a, s);
        return false;
    }
    transferLocked(io, slotOffset(io, a), slotSize(io, a), io->buffer.data(), Transfer::readForCopy);
    transferLocked(io, slotOffset(io, s), slotSize(io, s), other.data(), Transfer::readForCopy);
    transferLocked(io, slotOffset(io, s), slotSize(io, s), io->buffer.data(), Transfer::write);
    transferLocked(io, slotOffset(io, a), slotSize(io, a), other.data(), Transfer::write);
    const int q = io->slotPiece[static_cast<std::size_t>(s)];
    io->pieceSlot[static_cast<std::size_t>(s)] = s;
    io->slotPiece[static_cast<std::size_t>(s)] = s;
    io->pieceSlot[static_cast<std::size_t>(q)] = a;
    io->slotPiece[static_cast<std::size_t>(a)] = q;
    return true;
}

// From slotsUsed on, the first slot that is not kept for its own piece (stored elsewhere and due to be
// brought home), but never past the last slot; the written region then ends after it.
int nextFreeSlot(PieceIO *io)
{
    const int last = infoOf(io).pieceCount - 1;
    int slot = io->slotsUsed;
    while (slot < last && io->pieceSlot[static_cast<std::size_t>(slot)] >= 0) {
        logMessage(TR_LOG_INFO, "slotUsed (%d) has piece in %d !", slot,
                   io->pieceSlot[static_cast<std::size_t>(slot)]);
        ++slot;
    }
    if (slot > last) {
        return -1;
    }
    io->slotsUsed = slot + 1;
    return slot;
}

// Gives piece p a slot; false when none can be found (the maps do not hold together).
bool allocateSlot(PieceIO *io, int p)
{
    const int pieceCount = infoOf(io).pieceCount;
    const int used = io->slotsUsed;
    if (p <= used) {
        const int q = io->slotPiece[static_cast<std::size_t>(p)];
        if (q >= 0) {
            int free = -1;
            if (used >= pieceCount - 1) {
                for (int slot = 0; slot < used && slot < pieceCount; ++slot) {
                    if (io->slotPiece[static_cast<std::size_t>(slot)] < 0) {
                        free = slot;
                        break;
                    }
                }
            }
            if (free < 0) {
                free = nextFreeSlot(io);
            }
            if (free < 0 || free >= pieceCount || free == p ||
                io->slotPiece[static_cast<std::size_t>(free)] >= 0) {
                logMessage(TR_LOG_ERROR, "Piece %d: no free slot to move piece %d to", p, q);
                return false;
            }
            logMessage(TR_LOG_INFO, "move slot %d (piece %d) to %d", p, q, free);
            moveSlot(io, p, free);
        }
        io->pieceSlot[static_cast<std::size_t>(p)] = p;
        io->slotPiece[static_cast<std::size_t>(p)] = p;
        if (p == io->slotsUsed) {
            io->slotsUsed = p + 1;
        }
    } else {
        const int free = nextFreeSlot(io);
        if (free < 0 || free >= pieceCount || io->slotPiece[static_cast<std::size_t>(free)] >= 0) {
            logMessage(TR_LOG_ERROR, "Piece %d: no free slot", p);
            return false;
        }
        io->pieceSlot[static_cast<std::size_t>(p)] = free;
        io->slotPiece[static_cast<std::size_t>(free)] = p;
    }
    logMessage(TR_LOG_INFO, "Piece %d: starting in slot %d", p, io->pieceSlot[static_cast<std::size_t>(p)]);
    return true;
}

void reorder(PieceIO *io, int usedAtStart)
{
    logMessage(TR_LOG_DEBUG, "reorder pieces");
    const int pieceCount = infoOf(io).pieceCount;
    int changedPasses = 0;
    // Every change brings one piece home for good, so pieceCount + 1 passes always suffice.
    for (int pass = 0; pass <= pieceCount; ++pass) {
        bool changed = false;
        for (int s = 0; s < pieceCount; ++s) {
            const int a = io->pieceSlot[static_cast<std::size_t>(s)];
            if (a < 0 || a == s || s > io->slotsUsed) {
                continue;
            }
            const int q = io->slotPiece[static_cast<std::size_t>(s)];
            if (q < 0) {
                logMessage(TR_LOG_INFO, "reorder: move slot %d to %d (piece %d)", a, s, s);
                moveSlot(io, a, s);
                if (s == io->slotsUsed) {
                    io->slotsUsed = s + 1;
                }
            } else {
                logMessage(TR_LOG_ERROR, "reorder: invert slot %d and %d (piece %d)", a, s, q);
                if (!invertSlots(io, a, s)) {
                    continue;
                }
            }
            changed = true;
        }
        if (!changed) {
            break;
        }
        ++changedPasses;
    }
    if (changedPasses > 0 && io->slotsUsed == usedAtStart) {
        logMessage(TR_LOG_ERROR, "reorder runs should have been 0 but was: %d", changedPasses);
    }
}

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

bool hashEquals(const tr_info_s &info, int piece, const std::uint8_t *digest)
{
    return std::memcmp(info.pieceHashes.data() + 20 * static_cast<std::size_t>(piece), digest, 20) == 0;
}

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
            if (hashEquals(info_, j, digest)) {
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
        const std::string path = torrent->folder + "/" + file.name;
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
    if (i < last && hashEquals(info, i, digests.full)) {
        found = i;
    } else if (i < last) {
        found = index.find(digests.full, i);
    }
    if (found >= 0) {
        placeFound(io, found, i);
    } else if (hashEquals(info, last, digests.front)) {
        placeFound(io, last, i);
    }
}

void checkPieces(PieceIO *io, const IoCheckProgress &progress)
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
            logMessage(TR_LOG_ERROR, "Checking pieces: out of memory");
            return;
        }
        buffers[k] = &extra[k - 1];
    }
    SlotHasher hasher;
    int collected = 0; // slots before this one have been identified
    auto collectOne = [&] {
        const SlotDigests digests = hasher.collect(collected);
        if (digests.ok) {
            identifySlot(io, index, collected, digests);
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
        const int size = slotSize(io, i);
        std::uint8_t *bytes = buffers[i % SlotHasher::depth]->data();
        if (slotOffset(io, i) + static_cast<std::uint64_t>(size) > dataEnd ||
            transferLocked(io, slotOffset(io, i), size, bytes, Transfer::read) != 0) {
            break;
        }
        io->slotsUsed = i + 1;
        hasher.submit(i, bytes, static_cast<std::size_t>(size), lastSize);
    }
    while (collected < io->slotsUsed) {
        collectOne();
    }
}

} // namespace

PieceIO *ioOpen(tr_torrent_s *torrent, const IoCheckProgress &progress)
{
    auto *io = new (std::nothrow) PieceIO;
    if (io == nullptr) {
        return nullptr;
    }
    const tr_info_s &info = torrent->info;
    io->torrent = torrent;
    try {
        const auto pieceCount = static_cast<std::size_t>(info.pieceCount);
        io->pieceSlot.assign(pieceCount, -1);
        io->slotPiece.assign(pieceCount, -1);
        io->fileStart.resize(info.files.size() + 1);
    } catch (const std::bad_alloc &) {
        delete io;
        return nullptr;
    }
    if (!io->buffer.allocate(static_cast<std::size_t>(info.pieceLength))) {
        delete io;
        return nullptr;
    }
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        io->fileStart[i] = start;
        start += info.files[i].length;
    }
    io->fileStart[info.files.size()] = start;

    if (resumeLoad(io) == 0) {
        return io;
    }
    checkPieces(io, progress);
    return io;
}

void ioClose(PieceIO *io)
{
    resumeSave(io);
    delete io;
}

int ioRead(PieceIO *io, int piece, int begin, int length, std::uint8_t *buffer)
{
    if (!pieceInRange(io, piece) || io->pieceSlot[static_cast<std::size_t>(piece)] < 0 || begin < 0) {
        logMessage(TR_LOG_ERROR, "ioRead: piece %d is not stored", piece);
        return TR_ERR_ASSERT;
    }
    const std::uint64_t offset =
        slotOffset(io, io->pieceSlot[static_cast<std::size_t>(piece)]) + static_cast<std::uint64_t>(begin);
    return readOrWriteBytes(io, offset, length, buffer, 0);
}

int ioWrite(PieceIO *io, int piece, int begin, int length, const std::uint8_t *buffer)
{
    if (!pieceInRange(io, piece) || begin < 0 || length < 0 ||
        static_cast<std::int64_t>(begin) + length > slotSize(io, piece)) {
        logMessage(TR_LOG_ERROR, "ioWrite: %d bytes at %d are not inside piece %d", length, begin, piece);
        return TR_ERR_ASSERT;
    }
    const int usedAtStart = io->slotsUsed;
    const bool allocated = io->pieceSlot[static_cast<std::size_t>(piece)] < 0;
    if (allocated && !allocateSlot(io, piece)) {
        return TR_ERR_ASSERT;
    }
    const std::uint64_t offset =
        slotOffset(io, io->pieceSlot[static_cast<std::size_t>(piece)]) + static_cast<std::uint64_t>(begin);
    const int result = readOrWriteBytes(io, offset, length, const_cast<std::uint8_t *>(buffer), 1);
    if (allocated) {
        reorder(io, usedAtStart);
    }
    return result;
}

int ioTestPiece(PieceIO *io, int piece)
{
    if (!pieceInRange(io, piece) || io->pieceSlot[static_cast<std::size_t>(piece)] < 0) {
        logMessage(TR_LOG_ERROR, "ioTestPiece: piece %d is not stored", piece);
        return TR_ERR_ASSERT;
    }
    tr_torrent_s *torrent = io->torrent;
    const int slot = io->pieceSlot[static_cast<std::size_t>(piece)];
    const int size = slotSize(io, piece);
    if (const int result = readOrWriteBytes(io, slotOffset(io, slot), size, io->buffer.data(), 0);
        result != 0) {
        return result;
    }
    std::uint8_t digest[Sha1::digestSize];
    if (!sha1Of(io->buffer.data(), static_cast<std::size_t>(size), digest)) {
        return TR_ERR_RESOURCES;
    }
    const bool passed = hashEquals(torrent->info, piece, digest);
    if (passed) {
        logMessage(TR_LOG_INFO, "Piece %d (slot %d): hash OK", piece, slot);
        completionPieceDone(torrent->completion, piece);
    } else {
        logMessage(TR_LOG_ERROR, "Piece %d (slot %d): hash FAILED", piece, slot);
        completionPieceFailed(torrent->completion, piece);
    }
    if (IoPieceVerdict hook = verdictHook.load(std::memory_order_acquire)) {
        hook(torrent, piece, passed);
    }
    return 0;
}

bool PieceBuffer::allocate(std::size_t size)
{
    constexpr std::size_t page = 4096;
    try {
        storage_.assign(size + page, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    data_ = storage_.data() + (page - address % page) % page;
    size_ = size;
    return true;
}

int readOrWriteBytes(PieceIO *io, std::uint64_t offset, int length, void *buffer, int write)
{
    return transferLocked(io, offset, length, buffer, write != 0 ? Transfer::write : Transfer::read);
}

void ioSetPieceVerdictHook(IoPieceVerdict hook)
{
    verdictHook.store(hook, std::memory_order_release);
}
