/*
 * Limits how often each kind of event reaches the log stream, by holding back events that come too
 * soon and folding them into one line. Note writes or holds an event; Summarise writes the held
 * ones out and restarts the period. Tick does the same for kinds that have gone quiet, so the
 * caller must keep calling it and can sleep until NextDue.
 */
#include "server_log.h"

#include <algorithm>

namespace canbus {

std::string HostOf(const std::string& peer)
{
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// An event that finds held ones overdue joins the next batch: with events at 0, 0.3 and 1.2 s and
// no Tick between, the first is written at once, the second at 1.2 s, and the third is held until
// 2.2 s.
void ServerLog::Note(LogEvent event, const std::string& line, const std::string& source, simcore::Nanos now)
{
    Kind& k = kinds_[static_cast<std::size_t>(event)];
    if (!k.lastWritten || now - *k.lastWritten >= kPeriod) {
        if (k.held > 0) {
            Summarise(k, now);  // the held ones go first, in one line, then this one waits its second
        } else {
            std::fprintf(out_, "canbus: %s\n", line.c_str());
            std::fflush(out_);
            k.lastWritten = now;
            return;
        }
    }
    ++k.held;
    k.last = line;
    auto at = std::find_if(k.sources.begin(), k.sources.end(), [&](const auto& s) { return s.first == source; });
    if (at != k.sources.end()) {
        ++at->second;
    } else if (k.sources.size() < kMaxSources) {
        k.sources.emplace_back(source, 1);
    } else {
        ++k.otherSources;
    }
}

void ServerLog::Summarise(Kind& k, simcore::Nanos now)
{
    std::string from;
    for (const auto& [source, count] : k.sources) {
        from += (from.empty() ? "" : ", ") + source + " " + std::to_string(count);
    }
    if (k.otherSources > 0) {
        from += ", elsewhere " + std::to_string(k.otherSources);
    }
    if (k.held == 1) {
        std::fprintf(out_, "canbus: %s\n", k.last.c_str());
    } else {
        std::fprintf(out_, "canbus: %llu more like this within a second (from %s), the last: %s\n",
                     static_cast<unsigned long long>(k.held), from.c_str(), k.last.c_str());
    }
    std::fflush(out_);
    k.lastWritten = now;
    k.held = 0;
    k.last.clear();
    k.sources.clear();
    k.otherSources = 0;
}

void ServerLog::Tick(simcore::Nanos now)
{
    for (Kind& k : kinds_) {
        // `held` rises above zero only after a line was written, so lastWritten has a value here.
        if (k.held > 0 && now - *k.lastWritten >= kPeriod) {
            Summarise(k, now);
        }
    }
}

std::optional<simcore::Nanos> ServerLog::NextDue() const
{
    std::optional<simcore::Nanos> due;
    for (const Kind& k : kinds_) {
        if (k.held > 0) {
            const simcore::Nanos at = *k.lastWritten + kPeriod;
            due = due ? std::min(*due, at) : at;
        }
    }
    return due;
}

}  // namespace canbus
