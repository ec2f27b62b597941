// A processor with recording ports, a console buffer, a settable key and an
// interrupt controller that hands out one type and drops the request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board86/cpu86.h"

namespace board86test {

// Wires a Cpu86 to three test doubles, so that a test can load an image, run it and then inspect
// what reached the ports and the console and where interrupts were taken. Reads and writes of both
// widths go into one list in execution order, and equality compares all four fields. Load comes
// before SetVector, which builds its vector from the segment of the last load.
struct PortAccess {
    char kind;  // 'r' or 'w'
    unsigned bits;
    uint16_t port;
    uint16_t value;
    bool operator==(const PortAccess& o) const
    {
        return kind == o.kind && bits == o.bits && port == o.port && value == o.value;
    }
};

class RecordingPorts : public board86::PortHandler {
public:
    uint8_t Read8(uint16_t port) override
    {
        // Records all 16 bits of readValue though the processor gets the low byte: with 0xFFFF the
        // entry holds 0xFFFF and the read returns 0xFF.
        accesses.push_back({'r', 8, port, readValue});
        return uint8_t(readValue);
    }
    void Write8(uint16_t port, uint8_t value) override
    {
        accesses.push_back({'w', 8, port, value});
        // Called after the access is recorded, so the callback finds it at accesses.back(), the
        // one place where it can see the width.
        if (onWrite) {
            onWrite(port, value);
        }
    }
    uint16_t Read16(uint16_t port) override
    {
        accesses.push_back({'r', 16, port, readValue});
        return readValue;
    }
    void Write16(uint16_t port, uint16_t value) override
    {
        accesses.push_back({'w', 16, port, value});
        if (onWrite) {
            onWrite(port, value);
        }
    }

    std::vector<PortAccess> accesses;
    uint16_t readValue = 0;
    std::function<void(uint16_t, uint16_t)> onWrite;
};

class ConsoleAndKeys : public board86::FirmwareHandler {
public:
    void ConsoleByte(uint8_t byte) override { console.push_back(char(byte)); }
    std::optional<uint16_t> WaitingKey() override
    {
        ++keyPolls;
        // The key is not consumed: every poll reports it until the test resets it.
        return key;
    }

    std::string console;
    std::optional<uint16_t> key;
    unsigned keyPolls = 0;
};

class OneShotController : public board86::InterruptAcknowledge {
public:
    uint8_t Acknowledge() override
    {
        acknowledged.push_back(cpu->Ip());
        // Without this the request would stay up after its acknowledgement.
        cpu->SetInterruptRequest(false);
        return type;
    }

    board86::Cpu86* cpu = nullptr;
    uint8_t type = 12;
    std::vector<uint16_t> acknowledged;  // IP of the instruction the interrupt came before
};

struct Harness {
    // The controller keeps a pointer to this object's own cpu, so a copied Harness would still act
    // on the first one's processor.
    Harness() : cpu(ports, firmware, controller) { controller.cpu = &cpu; }

    void Load(const std::vector<uint8_t>& image, uint16_t loadSegment = board86::Cpu86::kDefaultSegment)
    {
        const simcore::Parsed<std::monostate> loaded = cpu.LoadCom(image, loadSegment);
        if (!loaded) {
            std::fprintf(stderr, "load failed: %s\n", loaded.why().c_str());
            std::abort();
        }
        segment = loadSegment;
    }
    void SetVector(uint8_t type, uint16_t offset)
    {
        // A vector is four bytes, offset first: type 6 puts the offset at 0x18 and the segment at
        // 0x1A.
        cpu.WriteWord(type * 4u, offset);
        cpu.WriteWord(type * 4u + 2, segment);
    }

    RecordingPorts ports;
    ConsoleAndKeys firmware;
    OneShotController controller;
    board86::Cpu86 cpu;
    uint16_t segment = 0;
};

}  // namespace board86test
