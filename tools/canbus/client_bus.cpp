#include "client_bus.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "sim_core/host_clock.h"

namespace canbus {

namespace {

volatile std::sig_atomic_t g_toolStop = 0;

extern "C" void OnToolStop(int sig)
{
    g_toolStop = sig;
}

// Longest wait for the link when nothing is due locally.
constexpr simcore::Nanos kMaxWait = 20 * simcore::kNanosPerMilli;

}  // namespace

bool ToolStopRequested()
{
    return g_toolStop != 0;
}

ClientBus::ClientBus(const std::string& server, const std::string& nodeName, unsigned version)
    : link_(std::make_unique<vbus::link::LinkClient>(server, nodeName, version)), bitRate_(link_->BitRate())
{
    bus_ = std::make_unique<vbus::Bus>(scheduler_, bitRate_);
    struct sigaction action {};
    action.sa_handler = OnToolStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    link_->SetLostListener([this](const std::string& why) { lost_ = why; });
}

ClientBus::~ClientBus()
{
    Leave();
}

std::unique_ptr<ClientBus::Membership> ClientBus::Join(vbus::Node& node)
{
    monotonicAtJoin_ = simcore::MonotonicNanos();
    wallAtJoin_ = simcore::WallNanos();
    link_->Attach(*bus_, node);
    return std::make_unique<Membership>(*this);
}

void ClientBus::Leave()
{
    link_.reset();
}

simcore::Nanos ClientBus::Now() const
{
    return simcore::MonotonicNanos() - monotonicAtJoin_;
}

bool ClientBus::RunUntil(const std::function<bool()>& done, simcore::Nanos limit)
{
    for (;;) {
        if (!link_) {
            return done();
        }
        link_->Poll();
        if (!lost_.empty()) {
            throw std::runtime_error(lost_);
        }
        // Never past the limit: a caller that takes the bus's state at the
        // limit finds nothing of later times in it.
        const simcore::Nanos now = std::min(Now(), limit);
        scheduler_.AdvanceTo(std::max(now, scheduler_.Now()));
        link_->Poll();  // what the events changed of the node goes out at once
        if (done()) {
            return true;
        }
        if (g_toolStop || now >= limit) {
            return false;
        }
        simcore::Nanos wait = std::min(kMaxWait, limit - now);
        if (auto next = scheduler_.NextTime()) {
            wait = std::min(wait, *next > now ? *next - now : 0);
        }
        // Messages in the server's shared ring wake nobody: the link says
        // whether there are some already, and when to look by itself.
        if (!link_->PrepareSleep()) {
            wait = 0;
        } else if (auto look = link_->NextLook()) {
            const std::uint64_t host = simcore::MonotonicNanos();
            wait = std::min<simcore::Nanos>(wait, *look > host ? *look - host : 0);
        }
        struct pollfd p {
            link_->Fd(), POLLIN, 0
        };
        const int ms = static_cast<int>((wait + simcore::kNanosPerMilli - 1) / simcore::kNanosPerMilli);
        poll(&p, 1, ms);
    }
}

}  // namespace canbus
