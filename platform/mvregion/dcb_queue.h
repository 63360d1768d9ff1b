// DCB queues in the host's 10-byte headers.
//
// Header  OFFSET SIZE NAME   MEANING
//              0    4 head   address of the first DCB; 0 = empty
//              4    4 tail   address of the last DCB
//              8    2 count  DCBs queued
//
// A queued DCB links to the next one through its bytes 0..3, which belong to
// the host (0 ends the chain).  Zeroed memory is an empty queue.  One lock
// serves every queue of the process, so any queue operation may run on any
// thread against any other.  Order: first in, first out.
#pragma once

#include <cstdint>

struct DCB;

namespace mvregion {

#pragma pack(push, 1)
struct QueueHeader {
    uint32_t head;
    uint32_t tail;
    uint16_t count;
};
#pragma pack(pop)
static_assert(sizeof(QueueHeader) == 10, "a queue header fills the host's 10 bytes");

void queue_append(void* header, DCB* dcb);
DCB* queue_pop(void* header);
bool queue_remove(void* header, DCB* dcb);

}  // namespace mvregion
