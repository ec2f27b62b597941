// A virtual board for tests that call the runtime and the driver directly.
#pragma once

#include <unistd.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support/board_config.h"
#include "test_support/io_trace.h"
#include "virtual_board/board.h"

namespace testboard {

using testsupport::VirtualConfig;

// A board with a port trace in the test's temporary directory.
class TracedBoard {
public:
    explicit TracedBoard(vboard::BoardConfig cfg = VirtualConfig(), const std::string& name = "trace")
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string file = "io_" + (info ? std::string(info->test_suite_name()) + "_" + info->name() : "x") + "_" +
                           name + ".txt";
        for (char& c : file) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ = ::testing::TempDir() + std::to_string(getpid()) + "_" + file;
        cfg.traceIoPath = path_;
        board_ = std::make_unique<vboard::Board>(cfg);
    }

    vboard::Board& operator*() { return *board_; }
    vboard::Board* operator->() { return board_.get(); }

    // Every access traced so far.
    std::vector<iotrace::Access> Trace()
    {
        board_->Flush();
        return iotrace::ReadTrace(path_);
    }

    // Accesses traced from now on are those after this mark.
    std::size_t Mark() { return Trace().size(); }

    std::vector<iotrace::Access> TraceSince(std::size_t mark)
    {
        std::vector<iotrace::Access> all = Trace();
        return std::vector<iotrace::Access>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }

private:
    std::string path_;
    std::unique_ptr<vboard::Board> board_;
};

}  // namespace testboard
