// Files of a test: a path in the test's temporary folder, unique to the test
// process, and a whole file read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string TempPath(const std::string& name)
{
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testsupport
