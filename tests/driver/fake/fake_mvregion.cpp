// The fake serial support library.
#include "fake/fake_mvregion.h"

#include <algorithm>
#include <cstring>

#include "host/mvregion.h"

namespace {
// Answers the serial support calls from one shared state object, which tests script beforehand and
// read afterwards through FakeMv. Port calls find their port by handle, queue calls find their
// queue by the address of its header. FakeMvReset replaces the whole object, so pointers and
// references into the old one must not be used after it.
FakeMvRegion* state = new FakeMvRegion;
}

extern "C" {

FakeMvRegion* FakeMv(void) { return state; }

void FakeMvReset(void)
{
    delete state;
    state = new FakeMvRegion;
}

int16_t SerialStart(int32_t, int32_t, int32_t, int32_t, int32_t)
{
    ++state->serialStarts;
    return state->serialStartResult;
}

void SerialStop(void) { ++state->serialStops; }

int16_t PortOpen(const char* portName, uint16_t* portHandle)
{
    // A scripted failure adds no port and leaves the handle untouched, so handles stay equal to
    // position plus one.
    if (state->portOpenResult != 0) return state->portOpenResult;
    FakePort port;
    port.name = portName;
    // Adding a port can move the others, so a FakePort reference must not be kept across an open.
    state->ports.push_back(port);
    // The handle field of the channel record is not aligned.
    uint16_t handle = static_cast<uint16_t>(state->ports.size());
    memcpy(portHandle, &handle, sizeof handle);
    return 0;
}

int16_t PortSetReceiver(uint16_t portHandle, ReceiveRoutine routine, int16_t channel, int32_t)
{
    FakePort& port = state->Port(portHandle);
    port.routine = routine;
    port.channel = channel;
    // Taking the routine away with a null pointer succeeds even when a failure is scripted.
    return routine ? state->setReceiverResult : 0;
}

int16_t PortCheck(uint16_t portHandle) { return state->Port(portHandle).checkResult; }

int16_t PortRead(uint16_t portHandle, char* dest, int16_t* count)
{
    FakePort& port = state->Port(portHandle);
    // Recorded before the error check, so failed reads are listed too.
    port.readSizes.push_back(*count);
    if (port.readError) {
        *count = 0;
        return port.readError;
    }
    // A negative count is taken as 0; converted to size_t it would be huge and ask for all the
    // input.
    size_t n = std::min<size_t>(port.input.size(), *count > 0 ? *count : 0);
    memcpy(dest, port.input.data(), n);
    port.input.erase(0, n);
    *count = static_cast<int16_t>(n);
    return 0;
}

int16_t PortWrite(uint16_t portHandle, const char* text, uint16_t length)
{
    FakePort& port = state->Port(portHandle);
    int n = port.writeLimit < 0 ? length : std::min<int>(length, port.writeLimit);
    port.written.append(text, n);
    // Holds only what was accepted: with a limit of 4, a write of 10 characters leaves 4 here.
    port.writes.emplace_back(text, n);
    return static_cast<int16_t>(n);
}

void QueueAppend(void* queueHeader, DCB* dcb) { state->queues[queueHeader].push_back(dcb); }

DCB* QueuePop(void* queueHeader)
{
    std::deque<DCB*>& queue = state->queues[queueHeader];
    if (queue.empty()) return nullptr;
    DCB* dcb = queue.front();
    queue.pop_front();
    return dcb;
}

uint8_t QueueRemove(void* queueHeader, DCB* dcb)
{
    std::deque<DCB*>& queue = state->queues[queueHeader];
    auto it = std::find(queue.begin(), queue.end(), dcb);
    if (it == queue.end()) return 0;
    queue.erase(it);
    return 1;
}

const char* ConfigString(const char* section, const char* key, const char* defaultText)
{
    state->configSections.push_back(section);
    auto it = state->config.find(key);
    if (std::string(section) != "QUANDEL" || it == state->config.end()) return defaultText;
    // Points into the map, so it holds only until that key is changed or the state is reset.
    return it->second.c_str();
}

void ReportError(DCB* dcb) { state->reported.push_back(dcb); }

#if !defined(_WIN32)
FAKE_API void OutputDebugStringA(const char* text) { state->trace.push_back(text); }

FAKE_API int MessageBoxA(void*, const char* text, const char* caption, uint32_t)
{
    state->boxes.push_back(text);
    state->captions.push_back(caption);
    return 1;
}
#endif
}
