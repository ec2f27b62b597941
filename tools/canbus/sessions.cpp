/*
 * Keeps the connections of link nodes and socketcand clients from arrival to farewell. A new
 * session waits in a pending pool until its hello is complete, Promote moves it to its place, and
 * Reap takes it out once it has ended, handing unsent output to closing_ through Linger. A loop
 * pass calls Service, then AddPollDescriptors and, when something is ready, ServeReady, which
 * finds descriptors by position; no session may be erased or moved between those two. Times are
 * readings of one monotonic host clock, and now_ keeps the latest one for the callbacks given to
 * the sessions.
 */
#include "sessions.h"

#include <algorithm>

namespace canbus {

using vbus::link::Connection;
using vbus::link::LinkSession;

namespace {

// Without a default label, compilers can warn when a new enumerator has no case here; until it
// gets one it would be logged as ErrorState.
LogEvent LogEventOf(LinkSession::Event event)
{
    switch (event) {
    case LinkSession::Event::Joined:
        return LogEvent::NodeJoined;
    case LinkSession::Event::ProtocolError:
        return LogEvent::ProtocolError;
    case LinkSession::Event::ErrorState:
        break;
    }
    return LogEvent::ErrorState;
}

}  // namespace

Sessions::Sessions(vbus::Bus& bus, simcore::Nanos wallEpoch, simcore::Nanos helloTimeout, ServerLog& log,
                   vbus::link::SharedRing* ring)
    : bus_(bus), wallEpoch_(wallEpoch), helloTimeout_(helloTimeout), log_(log), ring_(ring)
{
}

Sessions::~Sessions()
{
    // The sessions go while the other members still exist: their callbacks hold `this` and read
    // the pools, now_ and the log.
    links_.clear();
    pendingLinks_.clear();
    socketcands_.clear();
    pendingSocketcands_.clear();
    closing_.clear();
}

void Sessions::Log(LogEvent event, const std::string& line, const std::string& peer, std::uint64_t now)
{
    // Only the host is passed as the source, so two connections from one host on different ports
    // are counted together in a summary.
    log_.Note(event, line, HostOf(peer), now);
}

template <typename Session>
void Sessions::MakeRoom(std::vector<std::unique_ptr<Session>>& pool, const std::string& peer, std::uint64_t now)
{
    if (pool.size() < kMaxPending) {
        return;
    }
    // The pool is in the order of arrival: the front has waited longest.
    Connection& oldest = pool.front()->Conn();
    // `oldest` refers into the front session, so it is failed and logged before its connection is
    // taken away. Erasing the session here also keeps Reap from logging it a second time.
    oldest.Fail("no hello yet, and its place was wanted");
    Log(LogEvent::Refused,
        "refused connection from " + oldest.Peer() + ": no hello yet, and its place was wanted by " + peer,
        oldest.Peer(), now);
    Linger(pool.front()->TakeConnection(), now);
    pool.erase(pool.begin());
}

void Sessions::AddLink(int fd, const std::string& peer, std::uint64_t now)
{
    now_ = now;
    MakeRoom(pendingLinks_, peer, now);
    // `peer` is captured by copy because the session keeps the callback after this call returns;
    // the time is read from now_ when the event happens, not fixed here.
    auto log = [this, peer](LinkSession::Event event, const std::string& line) {
        Log(LogEventOf(event), line, peer, now_);
    };
    auto admission = [this]() -> std::string {
        // A node that has joined but not yet been promoted already takes a place. With one place
        // left and two hellos read in the same ServeReady, the first still sits in the pending
        // pool when the second asks, and must be counted.
        const auto joining =
            std::count_if(pendingLinks_.begin(), pendingLinks_.end(), [](const auto& s) { return s->Joined(); });
        return links_.size() + static_cast<std::size_t>(joining) >= kMaxLinkClients ? "too many nodes on this server"
                                                                                    : "";
    };
    pendingLinks_.push_back(std::make_unique<LinkSession>(
        bus_, std::make_unique<Connection>(fd, peer, kLinkOutputBound, now), log, admission, ring_));
    // A board sends its hello with the connection: it may be here already.
    pendingLinks_.back()->OnReadable();
    // NoteBusState reaches only links_, so a board that joined just now is moved there before the
    // bus runs on.
    Promote(now);
}

void Sessions::AddSocketcand(int fd, const std::string& peer, std::uint64_t now)
{
    now_ = now;
    MakeRoom(pendingSocketcands_, peer, now);
    auto admission = [this]() -> std::string {
        const auto opening = std::count_if(pendingSocketcands_.begin(), pendingSocketcands_.end(),
                                           [](const auto& s) { return s->Opened(); });
        return socketcands_.size() + static_cast<std::size_t>(opening) >= kMaxSocketcandClients ? "too many clients"
                                                                                                : "";
    };
    pendingSocketcands_.push_back(
        std::make_unique<SocketcandSession>(bus_, std::make_unique<Connection>(fd, peer, kSocketcandOutputBound, now),
                                            wallEpoch_, admission, [this] { return now_; }));
}

// Sessions that completed their hello leave the pool for their place.
void Sessions::Promote(std::uint64_t now)
{
    for (auto it = pendingLinks_.begin(); it != pendingLinks_.end();) {
        if ((*it)->Joined()) {
            links_.push_back(std::move(*it));
            // Erasing keeps the order of those left, which MakeRoom needs to find the oldest at
            // the front. No line is logged here for a link: its session reports the join through
            // the callback from AddLink.
            it = pendingLinks_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = pendingSocketcands_.begin(); it != pendingSocketcands_.end();) {
        if ((*it)->Opened()) {
            const std::string& peer = (*it)->Conn().Peer();
            Log(LogEvent::ClientJoined, "socketcand client " + peer + " connected", peer, now);
            socketcands_.push_back(std::move(*it));
            it = pendingSocketcands_.erase(it);
        } else {
            ++it;
        }
    }
}

void Sessions::NoteBusState()
{
    // The busy flag alone would miss a bus that is idle before and after a step but since a
    // different moment, so both values are compared.
    if (bus_.Busy() != lastBusy_ || bus_.IdleSince() != lastIdleSince_) {
        lastBusy_ = bus_.Busy();
        lastIdleSince_ = bus_.IdleSince();
        for (auto& s : links_) {
            s->SendBusState();
        }
    }
    // Runs after every step, changed state or not, and after any bus state was sent.
    for (auto& s : links_) {
        s->EndOfStep();
    }
}

void Sessions::CloseSilent(std::uint64_t now)
{
    // The Ok test leaves alone a connection that has already failed, so its first reason stands.
    // The limit is inclusive: with a timeout of 1 s, a connection opened at 5.0 s is late at 6.0
    // s.
    auto late = [&](Connection& c) { return c.Ok() && now - c.OpenedAt() >= helloTimeout_; };
    const std::string why = "no hello within " + std::to_string(helloTimeout_ / simcore::kNanosPerMilli) + " ms";
    for (auto& s : pendingLinks_) {
        if (late(s->Conn())) {
            s->Conn().Fail(why);  // its farewell says why
        }
    }
    for (auto& s : pendingSocketcands_) {
        if (late(s->Conn())) {
            s->Conn().Fail(why);
        }
    }
}

void Sessions::Linger(std::unique_ptr<Connection> connection, std::uint64_t now)
{
    // With nothing left to send, the connection is simply destroyed on return, as this function
    // owns it.
    if (!connection || connection->Drained()) {
        return;
    }
    // When the list is full the longest-waiting entry is dropped, along with what it had not yet
    // sent.
    if (closing_.size() >= kMaxClosing) {
        closing_.erase(closing_.begin());
    }
    closing_.push_back(Ending{std::move(connection), now + kLinger});
}

void Sessions::Reap(std::uint64_t now)
{
    auto reap = [&](auto& sessions, auto ended, auto say) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (!ended(**it)) {
                ++it;
                continue;
            }
            // The message reads the session's connection, so it has to be made before
            // TakeConnection removes it.
            say(**it);
            Linger((*it)->TakeConnection(), now);
            it = sessions.erase(it);
        }
    };
    auto linkEnded = [](LinkSession& s) { return !s.Conn().Ok(); };
    auto clientEnded = [](SocketcandSession& s) { return s.Finished(); };
    // Before its hello a connection is refused (a bad hello, none in time, no room) or it ends.
    auto unjoined = [&](Connection& c, const char* what) {
        if (c.GivenUp()) {
            Log(LogEvent::Refused, std::string("refused ") + what + c.Peer() + ": " + c.Why(), c.Peer(), now);
        } else {
            Log(LogEvent::Unjoined, what + c.Peer() + " ended before its hello (" + c.Why() + ")", c.Peer(), now);
        }
    };
    reap(pendingLinks_, linkEnded, [&](LinkSession& s) { unjoined(s.Conn(), "connection from "); });
    reap(links_, linkEnded, [&](LinkSession& s) {
        Log(LogEvent::NodeLeft, s.NodeName() + " left (" + s.Conn().Why() + ")", s.Conn().Peer(), now);
    });
    reap(pendingSocketcands_, clientEnded, [&](SocketcandSession& s) { unjoined(s.Conn(), "socketcand client "); });
    reap(socketcands_, clientEnded, [&](SocketcandSession& s) {
        Log(LogEvent::ClientLeft, "socketcand client " + s.Conn().Peer() + " left (" + s.Conn().Why() + ")",
            s.Conn().Peer(), now);
    });
    // An entry leaves when its output is out or its time is up, so a peer that stops reading can't
    // hold a connection for ever.
    closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                  [now](const Ending& e) { return e.connection->Drained() || now >= e.until; }),
                   closing_.end());
}

void Sessions::Service(std::uint64_t now)
{
    now_ = now;
    // Comes before the flushes so that the farewell to a late connection goes out in this pass;
    // Reap then lets it linger only if some of it is still unsent.
    CloseSilent(now);
    // What the pass put in the shared ring is read from now on; its sleeping
    // readers get one wake-up each, in the pass's write.
    if (ring_) {
        ring_->Publish();
        for (auto* links : {&pendingLinks_, &links_}) {
            for (auto& s : *links) {
                s->AfterPublish();
            }
        }
    }
    // One write per connection per pass, of everything the pass produced.
    for (auto* links : {&pendingLinks_, &links_}) {
        for (auto& s : *links) {
            s->Conn().Flush(now);
        }
    }
    for (auto* clients : {&pendingSocketcands_, &socketcands_}) {
        for (auto& s : *clients) {
            s->Pump();
            s->Conn().Flush(now);
        }
    }
    for (auto& e : closing_) {
        e.connection->Flush(now);
    }
    // Pumping may have opened a client.
    Promote(now);
    Reap(now);
    // After this, what is still held falls due later than `now`, so NextDue does not make the loop
    // spin.
    log_.Tick(now);
}

void Sessions::AddPollDescriptors(std::vector<struct pollfd>& fds)
{
    // Readiness to write is only a wake-up: ServeReady does not act on POLLOUT, and the next
    // Service does the writing.
    auto link = [&fds](LinkSession& s) {
        fds.push_back({s.Conn().Fd(), static_cast<short>(POLLIN | (s.Conn().WantsWrite() ? POLLOUT : 0)), 0});
    };
    // A socketcand client whose frames fill its queue is not read; a
    // connection with nothing to wait for is not polled (a broken one would
    // be ready for ever).
    auto client = [&fds](SocketcandSession& s) {
        const short events = static_cast<short>((s.WantsInput() ? POLLIN : 0) |
                                                (s.Conn().WantsWrite() && s.Conn().HeldUntil() == 0 ? POLLOUT : 0));
        // A session with nothing to wait for still gets an entry, since ServeReady counts
        // positions; ppoll skips negative descriptors. Output held until a set time is not polled
        // for either, as NextWake ends the sleep for it.
        fds.push_back({events != 0 ? s.Conn().Fd() : -1, events, 0});
    };
    for (auto& s : pendingLinks_) {
        link(*s);
    }
    for (auto& s : links_) {
        link(*s);
    }
    for (auto& s : pendingSocketcands_) {
        client(*s);
    }
    for (auto& s : socketcands_) {
        client(*s);
    }
    for (auto& e : closing_) {
        const bool write = e.connection->WantsWrite() && e.connection->HeldUntil() == 0;
        fds.push_back({write ? e.connection->Fd() : -1, static_cast<short>(write ? POLLOUT : 0), 0});
    }
    // These counts tell ServeReady how many entries each pool has in fds, so they must be taken in
    // the same pass as the entries above.
    polledPendingLinks_ = pendingLinks_.size();
    polledLinks_ = links_.size();
    polledPendingSocketcands_ = pendingSocketcands_.size();
    polledSocketcands_ = socketcands_.size();
    polledClosing_ = closing_.size();
}

void Sessions::ServeReady(const std::vector<struct pollfd>& fds, std::size_t first, std::uint64_t now)
{
    now_ = now;
    auto readable = [&fds](std::size_t at) {
        // Hang-ups and errors are reported unasked and count as readable, so that the session
        // reads and finds out that its connection has ended.
        return at < fds.size() && (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    };
    // Walks the pools in the order AddPollDescriptors used. With `first` 2, one pending link, two
    // links and one pending client, the entries are 2, then 3 and 4, then 5.
    std::size_t at = first;
    for (auto [links, count] : {std::pair{&pendingLinks_, polledPendingLinks_}, std::pair{&links_, polledLinks_}}) {
        for (std::size_t k = 0; k < count && k < links->size(); ++k, ++at) {
            if ((*links)[k]->Conn().Ok() && readable(at)) {
                (*links)[k]->OnReadable();
            }
        }
    }
    for (auto [clients, count] :
         {std::pair{&pendingSocketcands_, polledPendingSocketcands_}, std::pair{&socketcands_, polledSocketcands_}}) {
        for (std::size_t k = 0; k < count && k < clients->size(); ++k, ++at) {
            // Asked again because the bus has run since the poll and the client's queue may have
            // filled; a hang-up can also be reported for a client polled only for writing.
            if ((*clients)[k]->WantsInput() && readable(at)) {
                (*clients)[k]->OnReadable();
            }
        }
    }
    // The counts are good for one poll only. Promotion waits until here because moving sessions
    // during the walk would shift the positions.
    polledPendingLinks_ = polledLinks_ = polledPendingSocketcands_ = polledSocketcands_ = polledClosing_ = 0;
    Promote(now);
}

// Gives the earliest time at which Service has something to do without input, or nothing. A
// deadline added here needs a step in Service that clears it once it has passed; otherwise
// Server::Wait would keep returning 0.
std::optional<std::uint64_t> Sessions::NextWake() const
{
    std::optional<std::uint64_t> wake;
    auto until = [&wake](std::uint64_t at) { wake = wake ? std::min(*wake, at) : at; };
    for (const auto& s : pendingLinks_) {
        until(s->Conn().OpenedAt() + helloTimeout_);
    }
    for (auto* clients : {&pendingSocketcands_, &socketcands_}) {
        for (const auto& s : *clients) {
            if (!s->Opened()) {
                until(s->Conn().OpenedAt() + helloTimeout_);
            }
            if (s->Conn().WantsWrite() && s->Conn().HeldUntil() != 0) {
                until(s->Conn().HeldUntil());
            }
        }
    }
    for (const auto& e : closing_) {
        until(e.until);
        if (e.connection->WantsWrite() && e.connection->HeldUntil() != 0) {
            until(e.connection->HeldUntil());
        }
    }
    if (auto due = log_.NextDue()) {
        until(*due);
    }
    return wake;
}

}  // namespace canbus
