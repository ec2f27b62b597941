/*
 * Turns command-line options into a BusSettings and then checks that the chosen recordings do not
 * collide. The option list writes into the settings object it was built from, and CheckBusSettings
 * runs on the result once the options have been applied. Output files are compared by where they
 * lead rather than by spelling, which works for files that exist and for ones still to be created.
 */
#include "virtual_bus/bus_options.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vbus {

namespace {

const char* PeerName(PeerKind kind)
{
    switch (kind) {
    case PeerKind::None:
        return "none";
    case PeerKind::Ack:
        return "ack";
    case PeerKind::Traffic:
        return "traffic";
    case PeerKind::Gen:
        return "gen";
    }
    return "?";
}

// Where a file name leads: the file itself when it exists, else its directory
// resolved and its own name, so that two spellings of one path compare equal.
std::string FileKey(const std::string& path)
{
    // stat follows symbolic links, so a link and its target, or two hard links, give one device
    // and inode pair. The "inode " and "path " prefixes keep the two sorts of key from matching
    // each other.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const auto slash = path.rfind('/');
    // "a.log" and "./a.log" both resolve "." and end in "/a.log". For "/a.log" the slash is at 0,
    // where substr would give an empty directory, hence the explicit "/".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = realpath(dir.c_str(), nullptr);
    if (!resolved) {
        // Without a resolvable directory the spelling itself is the key, so two spellings of such
        // a path count as different files.
        return "path " + path;
    }
    std::string key = "path " + std::string(resolved) + "/" + base;
    // Given a null buffer, realpath allocates the result with malloc, and the caller has to free
    // it.
    std::free(resolved);
    return key;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b)
{
    return a == b || FileKey(a) == FileKey(b);
}

// The --peer handler keeps a reference to settings, so settings must outlive the returned options.
// The defaults in the help texts are read here, so they show the values held at the time of this
// call.
std::vector<simcore::Option> BusOptions(BusSettings& settings, const std::string& peerHelp)
{
    using simcore::NonEmpty;
    RecordingSettings& rec = settings.recording;
    return {
        simcore::Number("--bitrate", "BPS",
                        "bit rate of the bus, 5000 to 1000000 (default " + std::to_string(settings.bitRate) + ")",
                        settings.bitRate, kMinBitRate, kMaxBitRate, "bit/s"),
        simcore::Action("--peer", "none|ack|traffic|gen:SETTINGS",
                        peerHelp + " (default " + PeerName(settings.peer) +
                            ");\ngen: generated traffic, SETTINGS as canbus gen's options: g=MS,I=r|i|ID,L=r|i|LEN,"
                            "D=r|i|DATA,n=COUNT,e,R,m,seed=N",
                        [&settings](std::string_view text) -> simcore::Applied {
                            // Kind and generator settings are stored together and only after a
                            // successful parse: bad text leaves both untouched, and a later --peer
                            // replaces both.
                            auto choice = ParsePeerChoice(text);
                            if (!choice) {
                                return simcore::Applied::Fail(choice.why());
                            }
                            settings.peer = choice->kind;
                            settings.gen = choice->gen;
                            return simcore::Applied::Ok({});
                        }),
        simcore::Value("--record", "FILE", "write every frame on the bus to FILE as a candump log", rec.recordPath,
                       NonEmpty("a file name")),
        simcore::Value("--pcap", "FILE", "write every frame on the bus to FILE as a pcap capture", rec.pcapPath,
                       NonEmpty("a file name")),
        simcore::Flag("--error-frames", "write the bus's errors into --record and --pcap as SocketCAN error frames",
                      rec.errorFrames),
        simcore::Value("--vcd", "FILE",
                       "write the bus's waveform to FILE as a Value Change Dump: every bit, and each node's\n"
                       "transmit level (written when the bus is taken down)",
                       rec.vcdPath, NonEmpty("a file name")),
        simcore::Flag("--stats", "the bus's load, frames, errors and nodes on standard error, every second of bus time",
                      settings.stats),
    };
}

// An empty path means that recording was not asked for and takes no part in the comparison.
// Between them the loop and the last test cover the three possible pairs.
simcore::Applied CheckBusSettings(const BusSettings& settings)
{
    const RecordingSettings& rec = settings.recording;
    if (!rec.vcdPath.empty()) {
        for (const std::string* other : {&rec.recordPath, &rec.pcapPath}) {
            if (!other->empty() && SameFile(rec.vcdPath, *other)) {
                return simcore::Applied::Fail("--vcd and another recording name the same file '" +
                                              simcore::ShownText(rec.vcdPath) + "'");
            }
        }
    }
    if (!rec.recordPath.empty() && !rec.pcapPath.empty() && SameFile(rec.recordPath, rec.pcapPath)) {
        return simcore::Applied::Fail("--record and --pcap name the same file '" + simcore::ShownText(rec.pcapPath) +
                                      "'");
    }
    return simcore::Applied::Ok({});
}

}  // namespace vbus
