// A scripted stand-in for the host's serial support library, for the
// driver's tests.  Every service records what it was asked and answers from
// the state below, so a test can set up a case and read back what happened.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API __attribute__((visibility("default")))
#endif

struct DCB;

struct FakePort {
    std::string name;
    std::string written;             // every character the driver wrote
    std::vector<std::string> writes;  // one entry per PortWrite call
    std::string input;               // characters waiting to be read
    int16_t checkResult = 0;         // PortCheck's answer
    int16_t readError = 0;           // PortRead's answer when non-zero
    int writeLimit = -1;             // characters PortWrite accepts; -1 = all
    std::vector<int> readSizes;      // characters asked for by each PortRead
    void (*routine)(int16_t) = nullptr;
    int16_t channel = -1;
};

struct FakeMvRegion {
    int16_t serialStartResult = 1;
    int serialStarts = 0;
    int serialStops = 0;

    int16_t portOpenResult = 0;
    int16_t setReceiverResult = 0;
    std::vector<FakePort> ports;  // the handle of ports[i] is i + 1

    std::map<std::string, std::string> config;  // keys of the QUANDEL section
    std::vector<std::string> configSections;     // sections asked for

    std::map<const void*, std::deque<DCB*>> queues;
    std::vector<DCB*> reported;  // ReportError calls

    std::vector<std::string> trace;  // OutputDebugStringA lines (Linux)
    std::vector<std::string> boxes;  // MessageBoxA texts (Linux)
    std::vector<std::string> captions;

    FakePort& Port(uint16_t handle) { return ports.at(handle - 1); }
};

extern "C" FAKE_API FakeMvRegion* FakeMv(void);
// Starts every test from a fresh state.
extern "C" FAKE_API void FakeMvReset(void);
