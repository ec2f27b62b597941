// A virtual board for tests that call the runtime and the driver directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support/board_config.h"
#include "test_support/io_trace.h"
#include "virtual_board/board.h"

namespace testboard {

using testsupport::VirtualConfig;

// A board whose port accesses are kept in memory, in the order and with the
// values the port trace would show (the interrupt-flag calls left out).
class TracedBoard {
public:
    explicit TracedBoard(vboard::BoardConfig cfg = VirtualConfig()) : board_(std::make_unique<vboard::Board>(cfg))
    {
        board_->AddAccessObserver([this](const vboard::Access& a) { Record(a); });
    }
    TracedBoard(const TracedBoard&) = delete;
    TracedBoard& operator=(const TracedBoard&) = delete;

    vboard::Board& operator*() { return *board_; }
    vboard::Board* operator->() { return board_.get(); }

    // Every access traced so far.
    const std::vector<iotrace::Access>& Trace() const { return trace_; }

    // Accesses traced from now on are those after this mark.
    std::size_t Mark() const { return trace_.size(); }

    std::vector<iotrace::Access> TraceSince(std::size_t mark) const
    {
        return std::vector<iotrace::Access>(trace_.begin() + static_cast<std::ptrdiff_t>(mark), trace_.end());
    }

private:
    void Record(const vboard::Access& a)
    {
        const char* kind = nullptr;
        switch (a.kind) {
        case vboard::AccessKind::Read8:
            kind = "R8";
            break;
        case vboard::AccessKind::Write8:
            kind = "W8";
            break;
        case vboard::AccessKind::Read16:
            kind = "R16";
            break;
        case vboard::AccessKind::Write16:
            kind = "W16";
            break;
        default:
            return;
        }
        trace_.push_back(iotrace::Access{kind, a.port, a.value});
    }

    std::vector<iotrace::Access> trace_;
    std::unique_ptr<vboard::Board> board_;
};

}  // namespace testboard
