// DCB queues in the host's 10-byte headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "entry/dcb.h"
#include "host/mvregion.h"
#include "mvregion/dcb_queue.h"

namespace {

// A queue header as raw bytes, the form in which the queue functions take it, followed directly by
// guard bytes that show a write past its end.
struct Queue {
    uint8_t header[10] = {};  // zeroed, as the host hands it over
    // Guards on both sides: no operation may write outside the 10 bytes.
    uint8_t guard[4] = {0xA5, 0xA5, 0xA5, 0xA5};
};

// Pops until the queue reports empty, so the result is in queue order and the queue is empty
// afterwards.
std::vector<DCB*> drain(Queue& q)
{
    std::vector<DCB*> out;
    while (DCB* d = QueuePop(q.header)) out.push_back(d);
    return out;
}

TEST(DcbQueue, ZeroedHeaderIsEmptyAndPopsInArrivalOrder)
{
    Queue q;
    EXPECT_EQ(QueuePop(q.header), nullptr);
    DCB dcbs[4] = {};
    for (DCB& d : dcbs) QueueAppend(q.header, &d);
    mvregion::QueueHeader h;
    // The header is a plain byte array with no alignment promised, so its fields are read through
    // a copy instead of a cast pointer.
    std::memcpy(&h, q.header, sizeof h);
    EXPECT_EQ(h.count, 4);
    EXPECT_EQ(drain(q), (std::vector<DCB*>{&dcbs[0], &dcbs[1], &dcbs[2], &dcbs[3]}));
    // After the last pop the header must be back in its zeroed starting state; a head or tail left
    // over would point at a DCB that is no longer queued.
    std::memcpy(&h, q.header, sizeof h);
    EXPECT_EQ(h.head, 0u);
    EXPECT_EQ(h.tail, 0u);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(q.guard[0], 0xA5);
    EXPECT_EQ(q.guard[3], 0xA5);
}

TEST(DcbQueue, AppendAfterDrainingStartsAFreshChain)
{
    Queue q;
    DCB a = {}, b = {};
    QueueAppend(q.header, &a);
    EXPECT_EQ(QueuePop(q.header), &a);
    // The queue has been emptied by a pop, not freshly zeroed. Then a is queued a second time,
    // behind b, so nothing left from its first stay may affect the order.
    QueueAppend(q.header, &b);
    QueueAppend(q.header, &a);
    EXPECT_EQ(drain(q), (std::vector<DCB*>{&b, &a}));
}

struct RemoveCase {
    const char* name;
    int removed;  // index into five queued DCBs
};

class DcbQueueRemove : public testing::TestWithParam<RemoveCase> {};

TEST_P(DcbQueueRemove, LeavesTheOthersInOrderAndTheTailUsable)
{
    Queue q;
    DCB dcbs[5] = {};
    for (DCB& d : dcbs) QueueAppend(q.header, &d);
    const int removed = GetParam().removed;
    EXPECT_EQ(QueueRemove(q.header, &dcbs[removed]), 1);
    // The return value tells whether this call took the DCB out: 1 the first time, 0 once it is
    // gone.
    EXPECT_EQ(QueueRemove(q.header, &dcbs[removed]), 0) << "a DCB is removed once";
    DCB late = {};
    QueueAppend(q.header, &late);  // a wrong tail would lose this one
    std::vector<DCB*> expected;
    // With index 2 removed, the expected order is 0, 1, 3, 4 and then the late one.
    for (int i = 0; i < 5; ++i)
        if (i != removed) expected.push_back(&dcbs[i]);
    expected.push_back(&late);
    EXPECT_EQ(drain(q), expected);
}

// The indexes belong to the five DCBs queued in the test: 4 is the tail only as long as there are
// five.
INSTANTIATE_TEST_SUITE_P(Positions, DcbQueueRemove,
                         testing::Values(RemoveCase{"head", 0}, RemoveCase{"middle", 2}, RemoveCase{"tail", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DcbQueue, RemoveOfADcbQueuedElsewhereOrNowhereChangesNothing)
{
    Queue q, other;
    DCB a = {}, b = {}, stranger = {};
    QueueAppend(q.header, &a);
    QueueAppend(other.header, &b);
    // Here b really is queued, but in the other queue. Removal has to find the DCB in the given
    // queue, or it would damage a chain that belongs to another header.
    EXPECT_EQ(QueueRemove(q.header, &b), 0);
    EXPECT_EQ(QueueRemove(q.header, &stranger), 0);
    Queue empty;
    EXPECT_EQ(QueueRemove(empty.header, &a), 0);
    // Draining both queues shows that the refused removals left each chain as it was.
    EXPECT_EQ(drain(q), std::vector<DCB*>{&a});
    EXPECT_EQ(drain(other), std::vector<DCB*>{&b});
}

TEST(DcbQueue, NullArgumentsAreRefusedWithoutACrash)
{
    DCB a = {};
    QueueAppend(nullptr, &a);
    Queue q;
    QueueAppend(q.header, nullptr);
    EXPECT_EQ(QueuePop(nullptr), nullptr);
    EXPECT_EQ(QueueRemove(nullptr, &a), 0);
    // The queue still pops as empty, so the null DCB was not taken in as an entry.
    EXPECT_EQ(QueuePop(q.header), nullptr);
}

// Appenders, poppers and removers on several threads: every DCB comes out
// exactly once, either popped or removed.
TEST(DcbQueue, ConcurrentUseLosesAndDuplicatesNothing)
{
    constexpr int producers = 4, per_producer = 2000;
    Queue q;
    // Sized once and never resized: the queue holds pointers to these elements, and a reallocation
    // would leave them dangling.
    std::vector<DCB> dcbs(producers * per_producer);
    for (DCB& d : dcbs) std::memset(&d, 0, sizeof d);
    std::vector<std::atomic<int>> seen(dcbs.size());
    std::atomic<int> produced{0};
    std::atomic<bool> done{false};

    // The position of a DCB in the array is the index of its counter. The increment is atomic
    // because producers and poppers mark at the same time.
    auto mark = [&](DCB* d) { seen[static_cast<size_t>(d - dcbs.data())].fetch_add(1); };
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                // Each producer has a range of its own, so no DCB is appended twice: producer 3 at
                // i = 5 uses slot 6005.
                DCB* d = &dcbs[static_cast<size_t>(p * per_producer + i)];
                QueueAppend(q.header, d);
                produced.fetch_add(1);
                // Every third DCB is taken back at once, in a race with the poppers. If the
                // removal returns 0, a popper got there first and does the marking, so whoever
                // obtained the DCB counts it.
                if (i % 3 == 0 && QueueRemove(q.header, d)) mark(d);
            }
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            for (;;) {
                if (DCB* d = QueuePop(q.header)) {
                    mark(d);
                    continue;
                }
                // Checked only after a pop found nothing, so poppers keep working while entries
                // remain. A last append can still slip in between that empty pop and this check.
                if (done) break;
                std::this_thread::yield();
            }
        });
    // The producers are joined before done is set, so no append can follow it. The threads from
    // index 4 on are the two poppers.
    for (int p = 0; p < producers; ++p) threads[static_cast<size_t>(p)].join();
    done = true;
    for (size_t t = producers; t < threads.size(); ++t) threads[t].join();
    // Collects what was appended after a popper's last empty pop; without this step such DCBs
    // would count as lost.
    for (DCB* d : drain(q)) mark(d);
    // A count of 0 means a lost DCB, and 2 or more means one handed out more than once.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "DCB " << i;
}

}  // namespace
