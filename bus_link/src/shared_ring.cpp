// The bus link's shared-memory ring (layout in bus_link/PROTOCOL.md).
#include "bus_link/shared_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

namespace vbus {

namespace link {

namespace {

constexpr std::uint64_t kMagic = 0x676e69726b6e696cULL;  // "linkring" read as little-endian bytes
constexpr std::uint32_t kLayout = 1;
// The sequence number of an entry being written over.
constexpr std::uint64_t kWriting = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kCacheLine = 64;

bool SameMessage(const Message& a, const Message& b)
{
    return a.kind == b.kind && a.time == b.time && a.busy == b.busy && a.idleSince == b.idleSince && a.seq == b.seq &&
           a.report.result == b.report.result && a.report.arbitrationBit == b.report.arbitrationBit &&
           a.frame == b.frame && a.carried == b.carried && a.error.type == b.error.type &&
           a.error.duringTransmission == b.error.duringTransmission && a.error.segment == b.error.segment;
}

}  // namespace

// Open compares the fixed fields with its own values before using the ring. published starts a new
// cache line, so that the writer's updates do not disturb readers of the fields above.
struct SharedRing::Header {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t slots;
    std::uint64_t entries;
    std::uint64_t entrySize;
    std::uint64_t token;
    // Entries below this sequence number are written and may be read.
    alignas(kCacheLine) std::atomic<std::uint64_t> published;
};

struct SharedRing::SlotControl {
    alignas(kCacheLine) std::atomic<std::uint64_t> readSeq;  // the next entry the reader reads
    std::atomic<std::uint32_t> wait;                         // a Wait
};

// seq is both name and guard: a reader accepts the contents only if it finds the expected number
// before and after copying them.
struct SharedRing::Entry {
    std::atomic<std::uint64_t> seq;  // which entry this is, kWriting while it is written
    std::uint64_t mask;              // the slots it is for
    std::uint32_t length;            // of the line, its end included
    char text[kMaxLineLength];
};

SharedRing::Header* SharedRing::header() const
{
    return static_cast<Header*>(base_);
}

SharedRing::SlotControl* SharedRing::slot(unsigned index) const
{
    return reinterpret_cast<SlotControl*>(static_cast<char*>(base_) + sizeof(Header)) + index;
}

// Entries seq and seq + kEntries share a place: were kEntries 8, entries 3 and 11 would both sit
// at index 3.
SharedRing::Entry* SharedRing::entry(std::uint64_t seq) const
{
    char* first = static_cast<char*>(base_) + sizeof(Header) + kSlots * sizeof(SlotControl);
    return reinterpret_cast<Entry*>(first) + seq % kEntries;
}

namespace {

// Header, the slots' controls, the entries.
constexpr std::size_t RingSize(std::size_t header, std::size_t slotControl, std::size_t entrySize)
{
    return header + SharedRing::kSlots * slotControl + SharedRing::kEntries * entrySize;
}

}  // namespace

SharedRing SharedRing::Create()
{
    SharedRing ring;
    ring.size_ = RingSize(sizeof(Header), sizeof(SlotControl), sizeof(Entry));
    ring.fd_ = memfd_create("canbus-link-ring", MFD_CLOEXEC);
    if (ring.fd_ < 0) {
        throw std::runtime_error(std::string("cannot make the link's shared ring: ") + std::strerror(errno));
    }
    if (ftruncate(ring.fd_, static_cast<off_t>(ring.size_)) != 0) {
        throw std::runtime_error(std::string("cannot size the link's shared ring: ") + std::strerror(errno));
    }
    void* base = mmap(nullptr, ring.size_, PROT_READ | PROT_WRITE, MAP_SHARED, ring.fd_, 0);
    if (base == MAP_FAILED) {
        throw std::runtime_error(std::string("cannot map the link's shared ring: ") + std::strerror(errno));
    }
    ring.base_ = base;
    Header* h = new (base) Header{};
    h->magic = kMagic;
    h->layout = kLayout;
    h->slots = kSlots;
    h->entries = kEntries;
    h->entrySize = sizeof(Entry);
    std::random_device random;
    h->token = (static_cast<std::uint64_t>(random()) << 32 | random()) & (kMaxBusTime - 1);
    h->published.store(0, std::memory_order_relaxed);
    for (unsigned i = 0; i < kSlots; ++i) {
        SlotControl* c = new (ring.slot(i)) SlotControl{};
        c->readSeq.store(0, std::memory_order_relaxed);
        c->wait.store(static_cast<std::uint32_t>(Wait::Awake), std::memory_order_relaxed);
    }
    // The entries stay as the new file has them, zero, until they are written:
    // none is read before it is published.
    ring.path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ring.fd_);
    // The first kEntries entries write over nothing, so Append need not look at the readers until
    // then.
    ring.safeUntil_ = kEntries;
    return ring;
}

// Makes the reader's side, by mapping the writer's file through its path. A failure or mismatch
// gives nullopt rather than an exception, as a node without the ring can stay on its connection.
std::optional<SharedRing> SharedRing::Open(const std::string& path, std::uint64_t token)
{
    SharedRing ring;
    ring.size_ = RingSize(sizeof(Header), sizeof(SlotControl), sizeof(Entry));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    void* base = MAP_FAILED;
    // Checked before mapping: touching pages past the end of a shorter file would raise SIGBUS.
    if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == ring.size_) {
        base = mmap(nullptr, ring.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (base == MAP_FAILED) {
        return std::nullopt;
    }
    ring.base_ = base;
    const Header* h = ring.header();
    if (h->magic != kMagic || h->layout != kLayout || h->slots != kSlots || h->entries != kEntries ||
        h->entrySize != sizeof(Entry) || h->token != token) {
        return std::nullopt;  // the destructor unmaps it
    }
    ring.path_ = path;
    return ring;
}

SharedRing::SharedRing(SharedRing&& other) noexcept
{
    *this = std::move(other);
}

SharedRing& SharedRing::operator=(SharedRing&& other) noexcept
{
    if (this != &other) {
        this->~SharedRing();
        base_ = other.base_;
        size_ = other.size_;
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        nextSeq_ = other.nextSeq_;
        taken_ = other.taken_;
        safeUntil_ = other.safeUntil_;
        tailOpen_ = other.tailOpen_;
        tailMessage_ = std::move(other.tailMessage_);
        std::memcpy(lagging_, other.lagging_, sizeof lagging_);
        other.base_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

SharedRing::~SharedRing()
{
    if (base_) {
        munmap(base_, size_);
        base_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

std::uint64_t SharedRing::Token() const
{
    return header()->token;
}

std::optional<unsigned> SharedRing::TakeSlot()
{
    for (unsigned i = 0; i < kSlots; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(taken_ & bit)) {
            taken_ |= bit;
            lagging_[i] = 0;
            // Starting at nextSeq_ keeps a position left by an earlier holder from making the new
            // reader look far behind.
            slot(i)->readSeq.store(nextSeq_, std::memory_order_release);
            slot(i)->wait.store(static_cast<std::uint32_t>(Wait::Awake), std::memory_order_relaxed);
            // The reader starts at the next entry: nothing already written may take its bit.
            tailOpen_ = false;
            return i;
        }
    }
    return std::nullopt;
}

// Only the bit goes. Entries marked for the old holder are not read by the next one, which starts
// at nextSeq_.
void SharedRing::FreeSlot(unsigned index)
{
    taken_ &= ~(std::uint64_t{1} << index);
}

// Finds how far the writer may go without another scan. Were kEntries 8 and seq 20, a reader at 12
// would be dropped with a lag of 8, as entry 20 overwrites entry 12; one at 13 would stay and set
// safeUntil_ to 21.
void SharedRing::DropLaggards(std::uint64_t seq)
{
    std::uint64_t least = seq;
    for (unsigned i = 0; i < kSlots; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(taken_ & bit)) {
            continue;
        }
        const std::uint64_t read = slot(i)->readSeq.load(std::memory_order_acquire);
        if (read + kEntries <= seq) {
            // Writing entry `seq` would write over the oldest it has not read.
            taken_ &= ~bit;
            lagging_[i] = seq - read;
            continue;
        }
        least = std::min(least, read);
    }
    safeUntil_ = least + kEntries;
}

// Writes the message for one slot, visible to readers only after Publish. False means the slot is
// not held or has just been dropped for lagging; LinkSession then gives the node up.
bool SharedRing::Append(unsigned index, const Message& message)
{
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (!(taken_ & bit)) {
        return false;
    }
    // A match with the last unpublished entry shares it: slots 0 and 3 together give mask 9. A
    // slot whose bit is already set gets a new entry, so its repeated message is not lost.
    if (tailOpen_ && SameMessage(tailMessage_, message)) {
        Entry* tail = entry(nextSeq_ - 1);
        if (!(tail->mask & bit)) {
            tail->mask |= bit;
            return true;
        }
    }
    if (nextSeq_ >= safeUntil_) {
        DropLaggards(nextSeq_);
        if (!(taken_ & bit)) {
            return false;
        }
    }
    const std::string line = Encode(message);
    Entry* e = entry(nextSeq_);
    // Marked before the contents change; the fence keeps that order, so a reader that copied any
    // new bytes finds seq changed on its second look.
    e->seq.store(kWriting, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e->mask = bit;
    e->length = static_cast<std::uint32_t>(std::min(line.size(), kMaxLineLength));
    std::memcpy(e->text, line.data(), e->length);
    e->seq.store(nextSeq_, std::memory_order_release);
    ++nextSeq_;
    tailOpen_ = true;
    tailMessage_ = message;
    return true;
}

void SharedRing::Publish()
{
    // Release makes the finished entries visible before the count that covers them. The tail is
    // then closed, since a reader may already have passed it and would miss a bit added later.
    header()->published.store(nextSeq_, std::memory_order_release);
    tailOpen_ = false;
    // Against the reader's wait state: either it sees what was published, or this side sees it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool SharedRing::TakeSleeping(unsigned index)
{
    if (slot(index)->wait.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(Wait::Asleep)) {
        return false;
    }
    // The exchange claims the sleep, so one sleep brings one WAKE, and gives false if the reader
    // woke by itself after the plain load.
    return slot(index)->wait.exchange(static_cast<std::uint32_t>(Wait::Awake), std::memory_order_acq_rel) ==
           static_cast<std::uint32_t>(Wait::Asleep);
}

// seq is the next unread entry: with published at 5, entries 0 to 4 exist, so 4 gives true and 5
// false. After SetWait(Asleep), this check catches an entry published just before the reader went
// to sleep.
bool SharedRing::HasNew(std::uint64_t seq) const
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return header()->published.load(std::memory_order_acquire) > seq;
}

void SharedRing::SetWait(unsigned index, Wait wait)
{
    slot(index)->wait.store(static_cast<std::uint32_t>(wait), std::memory_order_seq_cst);
}

// False means the entry was overwritten before or during the copy; true with an empty line means
// it is for other slots.
bool SharedRing::CopyEntry(std::uint64_t seq, unsigned index, std::string& line) const
{
    const Entry* e = entry(seq);
    if (e->seq.load(std::memory_order_acquire) != seq) {
        return false;
    }
    const bool mine = (e->mask >> index) & 1;
    const std::uint32_t length = std::min<std::uint32_t>(e->length, kMaxLineLength);
    if (mine) {
        line.assign(e->text, length);
    } else {
        line.clear();
    }
    // Keeps the copying ahead of the second load of seq. Without it an overwrite might go
    // unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    return e->seq.load(std::memory_order_relaxed) == seq;
}

bool SharedRing::Read(unsigned index, std::uint64_t* seq, std::uint64_t limit,
                      const std::function<bool(std::string_view)>& take)
{
    const std::uint64_t published = header()->published.load(std::memory_order_acquire);
    // A lag of exactly kEntries is still whole; one more and the entry at *seq has been written
    // over.
    if (published > *seq + kEntries) {
        return false;
    }
    std::string line;
    bool going = true;
    for (std::uint64_t n = 0; going && *seq < published && n < limit; ++n) {
        if (!CopyEntry(*seq, index, line)) {
            return false;
        }
        // Advanced before take runs, so a take that returns false still consumes its entry.
        ++*seq;
        if (!line.empty()) {
            going = take(line);
        }
    }
    // Stored once after the batch, with release, so the writer reuses these places only after the
    // copies are done. The false returns above leave the stored position as it was.
    slot(index)->readSeq.store(*seq, std::memory_order_release);
    return true;
}

}  // namespace link

}  // namespace vbus
