// The bus link's shared-memory ring: one per bus server, in which the server
// writes the link's messages for all the nodes on its host at once.
//
// Most of what a busy bus sends its nodes is the same for every receiver (a
// frame's start, the frame, the bus going idle); written once, with the set
// of nodes it is for, it costs the server one copy per message instead of one
// socket write and one wake-up per node. Each entry is one link line and a
// 64-bit mask of the slots it is for; a reader takes the entries whose mask
// holds its slot, in order. The server publishes what it wrote once per pass
// of its loop and wakes only the readers that said they sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bus_link/message.h"

namespace vbus {

namespace link {

class SharedRing {
public:
    static constexpr unsigned kSlots = 64;            // readers, one bit each in an entry's mask
    static constexpr std::uint64_t kEntries = 65536;  // about a second of a saturated 1 Mbit/s bus
    // What a reader tells the writer of itself.
    enum class Wait : std::uint32_t {
        Awake = 0,   // reads the ring by itself
        Asleep = 1,  // sleeps until woken: a WAKE when something comes for it
    };

    // The server's ring: an anonymous shared file, mapped, that readers of
    // this host open through the writer's /proc entry. Throws
    // std::runtime_error when it cannot be made.
    static SharedRing Create();
    // A reader's view of the ring at `path`, if it is there, is a ring of this
    // layout and carries `token` (so it is the one the server offered, on this host).
    static std::optional<SharedRing> Open(const std::string& path, std::uint64_t token);

    SharedRing(SharedRing&& other) noexcept;
    SharedRing& operator=(SharedRing&& other) noexcept;
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;
    ~SharedRing();

    const std::string& Path() const { return path_; }
    std::uint64_t Token() const;

    // Writer. A slot is free or taken; a taken slot reads from the next entry on.
    std::optional<unsigned> TakeSlot();
    void FreeSlot(unsigned slot);
    // The sequence number the next entry gets; a reader attached now starts there.
    std::uint64_t NextSeq() const { return nextSeq_; }
    // The message for `slot`: into the last entry written when that is not yet
    // published, holds the same message and is not yet for this slot; else a
    // new entry. False when the slot fell a whole ring behind: it is dropped
    // (then Lagging says by how much) and gets nothing more.
    bool Append(unsigned slot, const Message& message);
    // Readers see everything appended so far.
    void Publish();
    // Whether the slot has said it sleeps: the answer clears it, so it is woken once.
    bool TakeSleeping(unsigned slot);
    // Entries the slot had not read when it was dropped (0: not dropped).
    std::uint64_t Lagging(unsigned slot) const { return lagging_[slot]; }

    // Reader. Calls `take(line)` for each published entry from `*seq` on that is
    // for `slot`, at most `limit` entries, until it returns false; moves `*seq`
    // on and tells the writer. False when the reader was overrun (its entries
    // were written over before it read them).
    bool Read(unsigned slot, std::uint64_t* seq, std::uint64_t limit,
              const std::function<bool(std::string_view)>& take);
    bool HasNew(std::uint64_t seq) const;
    // The reader's wait state; Asleep must be followed by HasNew before sleeping.
    void SetWait(unsigned slot, Wait wait);

private:
    struct Header;
    struct SlotControl;
    struct Entry;
    SharedRing() = default;
    Header* header() const;
    SlotControl* slot(unsigned index) const;
    Entry* entry(std::uint64_t seq) const;
    bool CopyEntry(std::uint64_t seq, unsigned slot, std::string& line) const;
    void DropLaggards(std::uint64_t seq);

    void* base_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
    std::string path_;
    // Writer only.
    std::uint64_t nextSeq_ = 0;
    std::uint64_t taken_ = 0;      // the slots in use
    std::uint64_t safeUntil_ = 0;  // below this sequence number no reader can be overrun
    bool tailOpen_ = false;        // the last entry is not yet published: it may take more slots
    Message tailMessage_;
    std::uint64_t lagging_[kSlots] = {};
};

}  // namespace link

}  // namespace vbus
