// Runs a program to its end and says what it cost the host.
#pragma once

#include <string>
#include <vector>

#include "sim_core/nanos.h"

namespace bench {

struct RunCost {
    simcore::Nanos wall = 0;  // host time from start to end
    simcore::Nanos cpu = 0;   // user plus system time of the child
    int exitStatus = -1;      // -1: it did not exit normally
    std::string output;       // its standard output
};

// Runs argv[0] with the arguments, standard input from /dev/null, standard
// error discarded. Throws std::runtime_error if it cannot be started.
RunCost TimeRun(const std::vector<std::string>& argv);

}  // namespace bench
