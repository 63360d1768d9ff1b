/*
 * Keeps first-in-first-out chains of DCBs in memory the host owns. An operation copies the header
 * to a local value, relinks DCBs through their first four bytes and copies the header back. The
 * lock is held from that first copy to the last, so two threads cannot overwrite each other's
 * update. A DCB that leaves a queue has its link zeroed.
 */
#include "mvregion/dcb_queue.h"

#include <cstring>
#include <mutex>

#include "entry/dcb.h"
#include "mvregion/log.h"

namespace mvregion {
namespace {

// Allocated on first use and not freed, so a thread still queueing while the process exits finds a
// live mutex.
std::mutex& queue_lock()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The link lives in host bytes 0..3 of the DCB; memcpy keeps it free of
// alignment assumptions about host memory.
uint32_t next_of(const DCB* dcb)
{
    uint32_t next;
    std::memcpy(&next, dcb->hostArea0, sizeof next);
    return next;
}

void set_next(DCB* dcb, uint32_t next) { std::memcpy(dcb->hostArea0, &next, sizeof next); }

QueueHeader read_header(const void* header)
{
    QueueHeader value;
    std::memcpy(&value, header, sizeof value);
    return value;
}

void write_header(void* header, const QueueHeader& value) { std::memcpy(header, &value, sizeof value); }

}  // namespace

void queue_append(void* header, DCB* dcb)
{
    if (!header || !dcb) {
        log(Level::error, "QueueAppend with a null %s; nothing queued", header ? "DCB" : "queue header");
        return;
    }
    std::lock_guard<std::mutex> lock(queue_lock());
    QueueHeader queue = read_header(header);
    // The new DCB ends the chain, so leftover link bytes must go, or queue_remove() would walk on
    // past the tail.
    set_next(dcb, 0);
    if (queue.head == 0)
        queue.head = PtrToAddr(dcb);
    else
        set_next(AddrToPtr<DCB>(queue.tail), PtrToAddr(dcb));
    queue.tail = PtrToAddr(dcb);
    ++queue.count;
    write_header(header, queue);
}

DCB* queue_pop(void* header)
{
    if (!header) return nullptr;
    std::lock_guard<std::mutex> lock(queue_lock());
    QueueHeader queue = read_header(header);
    if (queue.head == 0) return nullptr;
    DCB* dcb = AddrToPtr<DCB>(queue.head);
    queue.head = next_of(dcb);
    // Head 0 means the last DCB was taken; the tail would otherwise still name it.
    if (queue.head == 0) queue.tail = 0;
    --queue.count;
    write_header(header, queue);
    set_next(dcb, 0);
    return dcb;
}

bool queue_remove(void* header, DCB* dcb)
{
    if (!header || !dcb) return false;
    std::lock_guard<std::mutex> lock(queue_lock());
    QueueHeader queue = read_header(header);
    const uint32_t wanted = PtrToAddr(dcb);
    DCB* previous = nullptr;
    for (uint32_t at = queue.head; at != 0; at = next_of(AddrToPtr<DCB>(at))) {
        if (at != wanted) {
            previous = AddrToPtr<DCB>(at);
            continue;
        }
        uint32_t next = next_of(dcb);
        if (previous)
            set_next(previous, next);
        else
            queue.head = next;
        // With A, B, C queued, removing C makes A's follower B the tail; removing a lone A sets
        // the tail to 0.
        if (queue.tail == wanted) queue.tail = previous ? PtrToAddr(previous) : 0;
        --queue.count;
        write_header(header, queue);
        set_next(dcb, 0);
        return true;
    }
    return false;
}

}  // namespace mvregion
