// The public face of the virtual board; its inside is Board::Impl.
#include <stdexcept>

#include "board_impl.h"

namespace vboard {

namespace {

// Null while no board exists. It is set as the constructor's work ends and cleared by the
// destructor, so boards can follow one another but not overlap.
Board* g_current = nullptr;

}  // namespace

Board::Board(BoardConfig config) : config_(std::move(config))
{
    // Tested before anything is built, so a refused second board leaves the current one
    // registered.
    if (g_current) {
        throw std::logic_error("only one virtual board can exist at a time");
    }
    // Impl takes the member config_, as the parameter has been moved from. If this throws,
    // g_current is still null and another board can be tried.
    impl_ = std::make_unique<Impl>(*this, config_);
    g_current = this;
    Impl::SetCurrent(impl_.get());
}

Board::~Board()
{
    // The destructor body runs before the members are destroyed, so Current() is already null
    // while impl_ is torn down.
    g_current = nullptr;
    Impl::SetCurrent(nullptr);
}

Board* Board::Current()
{
    return g_current;
}

Nanos Board::Now() const
{
    return impl_->scheduler.Now();
}

simcore::Scheduler& Board::Sched()
{
    return impl_->scheduler;
}

vbus::Bus& Board::Bus()
{
    return impl_->bus;
}

CanController& Board::Can()
{
    return impl_->can;
}

Pcb& Board::Peripherals()
{
    return impl_->pcb;
}

Firmware& Board::Firm()
{
    return impl_->firmware;
}

const std::string& Board::Console() const
{
    // A reference to the live string: ClearConsole() empties it for a caller that kept it.
    return impl_->console;
}

void Board::ClearConsole()
{
    impl_->console.clear();
}

void Board::RunFor(Nanos duration)
{
    // Counted from the present board time: at 5 ms, a duration of 2 ms runs to 7 ms.
    impl_->RunUntil(Now() + duration);
}

void Board::RunUntil(Nanos when)
{
    impl_->RunUntil(when);
}

void Board::SetAccessCost(Nanos cost)
{
    impl_->pacer.SetCallCost(cost);
}

void Board::SetEveryTickWakes()
{
    impl_->pacer.SetEveryTickWakes();
}

Nanos Board::WaitUntil(Nanos when)
{
    // The pacer chooses the time to run to, so callers go by the returned time, not by `when`.
    impl_->RunUntil(impl_->pacer.PaceWait(when));
    return Now();
}

std::optional<Nanos> Board::NextDue()
{
    return impl_->pacer.NextDue(true);
}

void Board::SetEventPassing(bool on)
{
    impl_->pacer.SetEventPassing(on);
}

void Board::SetBoundaryHook(std::function<void()> hook)
{
    impl_->processor.SetBoundaryHook(std::move(hook));
}

void Board::SetAccessObserver(std::function<void(const Access&)> observer)
{
    impl_->SetAccessObserver(std::move(observer));
}

void Board::AddAccessObserver(std::function<void(const Access&)> observer)
{
    impl_->AddAccessObserver(std::move(observer));
}

std::uint64_t Board::ServiceCalls() const
{
    return impl_->pacer.ServiceCalls();
}

bool Board::InterruptFlag() const
{
    return impl_->processor.InterruptFlag();
}

void Board::PressKey(std::uint16_t keyWord)
{
    impl_->firmware.PressKey(keyWord);
}

void Board::Flush()
{
    impl_->Flush();
}

bool Board::OutputsFailed() const
{
    return impl_->OutputsFailed();
}

void Board::SetStopHandler(std::function<void(const BoardStop&)> handler)
{
    impl_->SetStopHandler(std::move(handler));
}

void Board::CheckStop()
{
    impl_->CheckStop();
}

}  // namespace vboard
