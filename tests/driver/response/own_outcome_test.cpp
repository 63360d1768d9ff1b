// On a busy line every request answers for itself: its own retries, the
// status of its own answer, and exactly one end through cancel, reset,
// stop and close.  Every case runs through Driver with hand-fired timers.
#include <functional>

#include "fixture/line_fixture.h"

namespace {
class OwnOutcome : public LineHost {
protected:
    // How often this request text was written.
    int WritesOf(const std::string& text)
    {
        int n = 0;
        // The match is on the whole text, request number included, so a retry counts only if it
        // repeats the first send unchanged. A later request with a new number is not counted.
        for (const std::string& w : Writes(*line)) n += w == text ? 1 : 0;
        return n;
    }
    // Reuses the request's own DCB: its command is overwritten with 7 and the same block is sent
    // again. Status, busy flag and completions checked afterwards therefore belong to both the
    // request and its cancel.
    DCB* Cancel(DCB* dcb)
    {
        dcb->command = 7;
        Send(dcb);
        return dcb;
    }
    DCB* DeviceRead(uint16_t station)
    {
        return Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, station, 0), 20, 1, 1, 16));
    }
};

// ---- retries per request ----

TEST_F(OwnOutcome, ASilentStationsReadEndsWhileOtherTrafficFlows)
{
    uint32_t retries = data()->stats.retryCount;
    DCB* silent = TagRead();
    std::string text = LastWrite(*line);
    int expiries = 0;
    // The silent read holds slot 0, so each new read lands on slot 1 and is answered before slot 0
    // expires. Rounds 0 and 1 resend, round 2 ends the read: three expiries, three writes. The
    // bound of 50 only keeps the test finite if the retries are refilled by the other traffic.
    for (int round = 0; round < 50 && Completions(silent) == 0; ++round) {
        DCB* other = TagRead();  // another station keeps answering on slot 1
        Feed(*line, "A" + SeqOf(1) + " TG 1 7\r\n");
        ASSERT_EQ(other->driverStatus, 0);
        if (Expire(*line, 0)) ++expiries;
    }
    EXPECT_EQ(Completions(silent), 1);
    EXPECT_EQ(expiries, 3);
    EXPECT_EQ(WritesOf(text), 3) << "the send and two retries";
    EXPECT_EQ(silent->driverStatus, 21);
    EXPECT_EQ(data()->stats.retryCount, retries + 2) << "the statistics count them";
}

TEST_F(OwnOutcome, SlotsWaitingAtOnceEachGetTheirOwnRetries)
{
    data()->stats.retryCount = 0;
    data()->stats.timeoutCount = 0;
    std::vector<DCB*> reads;
    std::vector<std::string> texts;
    for (int k = 0; k < 4; ++k) {
        reads.push_back(TagRead());
        texts.push_back(LastWrite(*line));
    }
    // The slots expire in turn, so the four retry budgets are spent interleaved. With one shared
    // count, the sends on slots 1 to 3 would disturb slot 0's. Each read must still be open at the
    // start of pass 2 and end in it.
    for (int pass = 0; pass < 3; ++pass) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(Completions(reads[k]), 0) << "slot " << k << " pass " << pass;
            EXPECT_TRUE(Expire(*line, k));
            if (pass < 2) {
                // The channel field follows the last resend: 1 after pass 0, 0 after pass 1. Pass
                // 2 resends nothing, so it is not checked there.
                EXPECT_EQ(data()->retriesLeft, 1 - pass) << "the retries left of the request just resent";
            }
        }
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Completions(reads[k]), 1);
        EXPECT_EQ(reads[k]->driverStatus, 21);
        EXPECT_EQ(WritesOf(texts[k]), 3);
    }
    // Four slots with two resends each give 8 retries; the final expiry counts as a timeout too,
    // so 4 times 3 gives 12.
    EXPECT_EQ(data()->stats.retryCount, 8u);
    EXPECT_EQ(data()->stats.timeoutCount, 12u);
}

TEST_F(OwnOutcome, ASendOnAnotherSlotGivesNoFurtherRetriesAndTheLimitIsReadAtEachUse)
{
    // Two expiries use up this read's retries. The next send then puts the channel's retriesLeft
    // back to 2, and slot 0's third expiry must end the read regardless of that number.
    DCB* first = TagRead();
    Expire(*line, 0);
    Expire(*line, 0);
    TagRead();  // a new request on slot 1
    EXPECT_EQ(data()->retriesLeft, 2) << "the request most recently sent";
    EXPECT_TRUE(Expire(*line, 0));
    EXPECT_EQ(Completions(first), 1) << "its own two retries were spent";

    // Slot 0 is free again, so this read takes it. It goes out under the old limit, and the limit
    // is lowered only afterwards; ending at its first expiry proves the limit is not copied at
    // send time.
    DCB* second = TagRead();
    Info()->retryLimit = 0;
    Expire(*line, 0);
    EXPECT_EQ(Completions(second), 1) << "a lowered limit holds at the next expiry";
}

// ---- each completion reports its own outcome ----

struct Fault {
    const char* name;
    std::string inline_;                      // characters in front of the good answer, same read
    // Takes the base fixture because OwnStatus is declared further down; the lambdas cast down to
    // it. That cast holds because the only test using these rows runs in a class derived from
    // OwnStatus. A nullptr row leaves the function empty, and the test checks for that before
    // calling.
    std::function<void(OwnOutcome*)> before;  // or something done before the good answer arrives
};
// GoogleTest finds this overload by argument type and prints the name for a failing row instead of
// the object's raw bytes.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class OwnStatus : public OwnOutcome {
public:
    void ReadError(int16_t code)
    {
        // The error is set only around one empty feed, which makes the driver read the port. It
        // must be cleared again, or the good answer that follows would fail to be read as well.
        line->port().readError = code;
        Feed(*line, "");
        line->port().readError = 0;
    }
    void ShortWriteOfAnother()
    {
        // The limit covers just the send made inside TagRead; -1 lifts it. The extra read takes
        // the next free slot, so the requests the test already holds are not the ones cut short.
        line->port().writeLimit = 3;
        TagRead();
        line->port().writeLimit = -1;
    }
    // None of the 480 characters ends a line, so the input piles up without forming a message.
    void Overflow() { FeedAll(*line, std::string(480, 'x')); }
    void FeedText(const std::string& text) { Feed(*line, text); }
};

const std::vector<Fault>& faults_before_an_answer()
{
    // A function-local static is built on first call, so the rows exist when the suite is
    // instantiated during static initialization, whatever the order of the globals.
    static const std::vector<Fault> faults = {
        {"garbled answer to another request, same read", "A00 TG 2 5\r\n", nullptr},
        {"garbled answer to another request, earlier read", "", [](OwnOutcome* t) {
             static_cast<OwnStatus*>(t)->FeedText("A00 TG 2 5\r\n");
         }},
        {"message without a number, same read", "#A00 TG 1 5\r\n", nullptr},
        {"message without a number, earlier read", "", [](OwnOutcome* t) {
             static_cast<OwnStatus*>(t)->FeedText("%%\r\n");
         }},
        {"late answer to a request given up, same read", "A77 TG 1 5\r\n", nullptr},
        {"port read error", "", [](OwnOutcome* t) { static_cast<OwnStatus*>(t)->ReadError(3); }},
        {"short write of another slot", "", [](OwnOutcome* t) { static_cast<OwnStatus*>(t)->ShortWriteOfAnother(); }},
        {"receive buffer overflow", "", [](OwnOutcome* t) { static_cast<OwnStatus*>(t)->Overflow(); }},
    };
    return faults;
}

class AnIntactAnswer : public OwnStatus, public testing::WithParamInterface<Fault> {};

TEST_P(AnIntactAnswer, CompletesWithZeroWhateverCameBefore)
{
    const Fault& f = GetParam();
    SetMonitor(*line, 0);
    DCB* victim = TagRead();  // slot 0, number 00
    DCB* good = TagRead();    // slot 1, number 01
    if (f.before) f.before(this);
    // Drops the lines logged by the fault itself, so the search below sees only what the final
    // feed produced.
    monitor.clear();
    Feed(*line, f.inline_ + "A01 TG 1 9\r\n");
    ASSERT_EQ(Completions(good), 1);
    EXPECT_EQ(good->driverStatus, 0);
    EXPECT_EQ(good->hostStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(good), 9);
    bool shown = false;
    // The 0 in the text is the status shown with the answer. A status left over from the fault
    // would change the text and the line would not match, even though the DCB itself ended with 0.
    for (const MonitorLine& m : monitor) shown = shown || (m.text == "Response 0 " && m.data.find("A01") == 0);
    EXPECT_TRUE(shown) << "the monitor shows the answer with its own status";
    // The other request is still outstanding and its own answer is good too.
    Feed(*line, "A00 TG 1 4\r\n");
    // Holds for the rows that garble A00 as well: an answer naming TG 2 for a TG 1 request does
    // not end it, so the slot still accepts the right answer.
    ASSERT_EQ(Completions(victim), 1);
    EXPECT_EQ(victim->driverStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(victim), 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, AnIntactAnswer, testing::ValuesIn(faults_before_an_answer()), CaseName());

struct FinalExpiry {
    const char* name;
    std::function<void(OwnStatus*)> fault;
    int32_t victim;  // status of the request in slot 0 at its final expiry
};
void PrintTo(const FinalExpiry& c, std::ostream* os) { *os << c.name; }

class FinalExpiryOf : public OwnStatus, public testing::WithParamInterface<FinalExpiry> {};

TEST_P(FinalExpiryOf, ReportsTheFailureThatHitThatRequest)
{
    const FinalExpiry& c = GetParam();
    // With no retries, the first expiry is the final one. A resend in between would wipe the
    // recorded failure and each row would report 21.
    Info()->retryLimit = 0;
    DCB* victim = TagRead();
    DCB* other = TagRead();
    c.fault(this);
    Expire(*line, 0);
    ASSERT_EQ(Completions(victim), 1);
    EXPECT_EQ(victim->driverStatus, c.victim);
    // Only a request that ends in 21 counts as the unit not responding; a garbled answer (44) or a
    // read error (3) ends the request without raising the count.
    EXPECT_EQ(line->units[lu].noRespCount, c.victim == 21 ? 1 : 0);
    // The read in slot 1 must survive the fault and the other's expiry, even in the row where its
    // own first answer was garbled.
    Feed(*line, "A01 TG 1 2\r\n");
    EXPECT_EQ(other->driverStatus, 0) << "the other request's own answer";
}

// Only a fault that touched slot 0 changes its status: its own garbled answer gives 44, and the
// port error gives the very code passed to ReadError. Faults tied to another number, no number or
// another slot leave the plain 21.
INSTANTIATE_TEST_SUITE_P(
    Faults, FinalExpiryOf,
    testing::Values(
        FinalExpiry{"its own answer garbled", [](OwnStatus* t) { t->FeedText("A00 TG 2 5\r\n"); }, 44},
        FinalExpiry{"another's answer garbled", [](OwnStatus* t) { t->FeedText("A01 TG 2 5\r\n"); }, 21},
        FinalExpiry{"a message without a number", [](OwnStatus* t) { t->FeedText("#A00 TG 1 5\r\n"); }, 21},
        FinalExpiry{"an unknown number", [](OwnStatus* t) { t->FeedText("A55 TG 1 5\r\n"); }, 21},
        FinalExpiry{"a port read error while outstanding", [](OwnStatus* t) { t->ReadError(3); }, 3},
        FinalExpiry{"a short write of another slot", [](OwnStatus* t) { t->ShortWriteOfAnother(); }, 21},
        FinalExpiry{"nothing at all", [](OwnStatus*) {}, 21}),
    CaseName());

TEST_F(OwnStatus, AShortWriteOfTheRequestItselfIsItsOwnFailure)
{
    Info()->retryLimit = 0;
    line->port().writeLimit = 3;
    DCB* torn = TagRead();
    line->port().writeLimit = -1;
    DCB* whole = TagRead();
    // Slot 1 expires first on purpose. Its 21 is then the latest status on the channel, and the
    // torn request must still report its own 10 rather than that.
    Expire(*line, 1);
    Expire(*line, 0);
    EXPECT_EQ(torn->driverStatus, 10);
    EXPECT_EQ(whole->driverStatus, 21);
}

TEST_F(OwnStatus, AWholeRetryClearsTheRequestsEarlierFailure)
{
    DCB* read = TagRead();
    Feed(*line, "A00 TG 2 5\r\n");
    EXPECT_EQ(data()->respStatus, 44) << "the channel's status still tells the monitor and the trace";
    // The first two expiries resend the request, the third ends it.
    Expire(*line, 0);
    Expire(*line, 0);
    Expire(*line, 0);
    EXPECT_EQ(read->driverStatus, 21) << "the garbled answer was to a write that the retries replaced";
}

// ---- cancel ----

TEST_F(OwnOutcome, ACancelEndsARequestOnceBeforeOrAfterItWentOut)
{
    // Queued: withdrawn, never sent.
    DCB* queued = IoDcb(*line, 4, lu, UnitTypeWord(0, 12, 0), 0, 1, 1, 16);
    // The request waits in the queue because RunTransmit is called only after the cancel; running
    // it then shows that nothing was left to send.
    Send(queued);
    Cancel(queued);
    EXPECT_EQ(queued->busy, 0);
    EXPECT_EQ(queued->driverStatus, 0);
    RunTransmit(*line);
    EXPECT_TRUE(Writes(*line).empty());

    // On the line: withdrawn; its answer is an orphan and leaks nothing.
    uint32_t orphans = data()->stats.orphanCount;
    DCB* sent = TagRead();
    Cancel(sent);
    EXPECT_EQ(sent->busy, 0);
    EXPECT_EQ(sent->driverStatus, 0);
    Feed(*line, "A00 TG 1 5\r\n");
    // A cancel hands the DCB back through busy and status 0 without a completion, so zero is the
    // right count here, not one.
    EXPECT_EQ(Completions(sent), 0);
    EXPECT_EQ(*DataOf<uint16_t>(sent), 0) << "nothing stored into a buffer the host has back";
    EXPECT_EQ(data()->stats.orphanCount, orphans + 1);
    DCB* next = TagRead();
    Feed(*line, "A" + SeqOf(0) + " TG 1 6\r\n");
    EXPECT_EQ(next->driverStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(next), 6);

    // On the line and never answered: given up at its next expiry, no retry.
    DCB* silent = TagRead();
    size_t writes = Writes(*line).size();
    Cancel(silent);
    // Cancelling does not free the slot: its timer stays armed, and the slot is held until the
    // late answer or this expiry. Either way the request is counted as one orphan, hence orphans +
    // 2 by now.
    EXPECT_TRUE(Expire(*line, 0));
    EXPECT_EQ(Writes(*line).size(), writes) << "no retry for a request nobody waits for";
    EXPECT_EQ(data()->slots[0].msgStatus, IDLE);
    EXPECT_EQ(data()->stats.orphanCount, orphans + 2);
    EXPECT_EQ(Completions(silent), 0);

    // Already ended: nothing to withdraw.
    DCB* done = TagRead();
    Feed(*line, "A" + SeqOf(0) + " TG 1 1\r\n");
    ASSERT_EQ(Completions(done), 1);
    Cancel(done);
    // The refusal is written into the same DCB, replacing the read's status 0, but it causes no
    // second completion.
    EXPECT_EQ(done->driverStatus, 19);
    EXPECT_EQ(Completions(done), 1);
}

// ---- completion routines that close the channel ----

struct Closing {
    const char* name;
    int8_t command;
    // Selects which DCB's completion does the closing, and so how deep inside the running command
    // the channel disappears.
    bool closeFromSlotDcb;  // the in-flight DCB's completion closes, else the command's own
};
void PrintTo(const Closing& c, std::ostream* os) { *os << c.name; }

class ACompletionRoutineMayCloseAndFreeTheChannel : public OwnOutcome, public testing::WithParamInterface<Closing> {};

TEST_P(ACompletionRoutineMayCloseAndFreeTheChannel, InsideResetStopAndClose)
{
    const Closing& c = GetParam();
    DCB* inFlight[2] = {TagRead(), TagRead()};
    DCB* queued = IoDcb(*line, 4, lu, UnitTypeWord(0, 12, 0), 0, 1, 1, 16);
    Send(queued);
    DCB* command = NewDcb(c.command, line->index);
    DCB* trigger = c.closeFromSlotDcb ? inFlight[0] : command;
    bool closed = false;
    // The nested close completes further DCBs and so re-enters this routine; closed is set before
    // that Send to keep it to one close. Once FreeRecord has run, the outer command is still on
    // the stack and must not touch the record again.
    onCompletion = [&](DCB* dcb) {
        if (dcb != trigger || closed) return;
        closed = true;
        Send(NewDcb(12, line->index));
        FreeRecord(*line);
    };
    Send(command);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Completions(command), 1);
    for (DCB* dcb : inFlight) EXPECT_EQ(Completions(dcb), 1);
    // A queued request gets its busy flag cleared but no completion, unlike the two in flight,
    // which must complete exactly once even though two commands are ending them.
    EXPECT_EQ(Completions(queued), 0);
    EXPECT_EQ(queued->busy, 0) << "handed back by a close or a stop";
    for (const Timer& t : timers) EXPECT_FALSE(t.armed && !t.deleted);
    DCB* probe = NewDcb(14, line->index);
    Send(probe);
    EXPECT_EQ(probe->driverStatus, 18) << "the channel is closed";
    // Nothing fires for the freed record.
    for (size_t h = 0; h < timers.size(); ++h) Fire(static_cast<int16_t>(h));
}

// The third row nests a close within a close: the first 12 is still ending its requests when the
// completion routine sends the second.
INSTANTIATE_TEST_SUITE_P(Commands, ACompletionRoutineMayCloseAndFreeTheChannel,
                         testing::Values(Closing{"reset, from the completion of a request it ends", 2, true},
                                         Closing{"reset, from its own completion", 2, false},
                                         Closing{"close, from the completion of a request it ends", 12, true},
                                         Closing{"stop, from its own completion", 11, false}),
                         CaseName());

TEST_F(OwnOutcome, AResetNeverStrandsTheQueue)
{
    DCB* bad = IoDcb(*line, 4, lu, UnitTypeWord(0, 12, 9), 0, 1, 1, 16);  // item 9 has no name: 41
    DCB* good[2] = {IoDcb(*line, 4, lu, UnitTypeWord(0, 12, 0), 0, 1, 1, 16),
                    IoDcb(*line, 4, lu, UnitTypeWord(0, 13, 0), 0, 1, 1, 16)};
    // The failing request goes in first, so it sits ahead of both good ones and would block them
    // if the reset or its failure stopped the transmit loop.
    Send(bad);
    Send(good[0]);
    Send(good[1]);
    InitChannelCmd(*line);
    // Runs until the transmitter reports no more work; the guard keeps an endless requeue from
    // hanging the test.
    for (int guard = 0; guard < 10 && RunTransmit(*line); ++guard) {
    }
    EXPECT_EQ(bad->driverStatus, 41);
    // The bad request used up no number, so the good ones are 00 and 01. Both answers arrive in a
    // single read.
    Feed(*line, "A00 TG 1 1\r\nA01 TG 1 2\r\n");
    EXPECT_EQ(Completions(good[0]), 1);
    EXPECT_EQ(Completions(good[1]), 1);
    EXPECT_EQ(*DataOf<uint16_t>(good[1]), 2);
}

// ---- numbers ----

TEST_F(OwnOutcome, StationNumbersKeepTheirFullRange)
{
    // The values sit on both sides of the signed 16-bit limit: 40000 held in an int16_t would be
    // printed as -25536.
    for (uint16_t station : {0, 32767, 32768, 40000, 65535}) {
        SCOPED_TRACE(station);
        std::string n = std::to_string(station);
        DCB* read = DeviceRead(station);
        // substr(3) skips the letter A and the two-digit request number, which changes from one
        // pass to the next.
        EXPECT_EQ(LastWrite(*line).substr(3), " DG " + n + " #1 LP0020PV\r\n");
        // Another station's number is still refused.
        Feed(*line, "A" + SeqOf(0) + " DG " + std::to_string(station ? station - 1 : 1) + " #1 5\r\n");
        // The neighbour is station - 1, or 1 for station 0, which has none below it. The refused
        // answer leaves the read open, so the same number can be answered correctly next.
        EXPECT_EQ(Completions(read), 0);
        Feed(*line, "A" + SeqOf(0) + " DG " + n + " #1 5\r\n");
        ASSERT_EQ(Completions(read), 1);
        EXPECT_EQ(read->driverStatus, 0);
        EXPECT_EQ(*DataOf<uint16_t>(read), 5);
    }
}

TEST_F(OwnOutcome, AUnitStartTextMustBeAStationNumber)
{
    // Blanks around the number and a leading plus are accepted; anything else after the digits is
    // refused. 65535 is the last valid station and 65536 the first refused; 99999999999 does not
    // even fit in 32 bits.
    struct Case {
        const char* text;
        int32_t station;  // -1: refused
    } cases[] = {
        {"0", 0}, {"12", 12}, {" 12 ", 12}, {"+7", 7}, {"65535", 65535}, {"70000", -1}, {"65536", -1},
        {"-1", -1}, {"", -1}, {"junk", -1}, {"12x", -1}, {" +12xyz", -1}, {"99999999999", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DCB* start = InitUnitDcb(*line, c.text);
        if (c.station < 0) {
            EXPECT_EQ(Completions(start), 1);
            EXPECT_EQ(start->driverStatus, 29);
            EXPECT_EQ(start->hostStatus, 8200);
        } else {
            EXPECT_EQ(Completions(start), 0) << "queued for its unit start";
            EXPECT_EQ(line->units[start->LU].station, c.station);
            // Empties the queue so that this unit start does not linger into the next case; the
            // start itself is not carried out here.
            FakeMv()->queues[data()->requestQueue].clear();
        }
    }
}

// ---- stores into host buffers without an alignment promise ----

TEST_F(OwnOutcome, RepliesGoIntoBuffersAtAnyAddress)
{
    // The forced alignment makes bytes + 1 certain to be an odd address; without it the offset
    // could happen to land on an even one.
    alignas(8) uint8_t bytes[16] = {};
    uint8_t* odd = bytes + 1;
    DCB* size = NewDcb(9, line->index);
    size->UnitType = UnitTypeWord(1, 3, 0);
    size->BW = 16;
    size->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(odd));
    Send(size);
    int16_t reply[2];
    // Copied out bytewise because reading an int16_t through a misaligned pointer is undefined
    // behaviour, in the test as much as in the driver.
    memcpy(reply, odd, sizeof reply);
    EXPECT_EQ(reply[0], 16);
    EXPECT_GT(reply[1], 0);

    DCB* info = NewDcb(16);
    info->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(odd));
    Send(info);
    uint32_t address;
    memcpy(&address, odd, sizeof address);
    // The reply is the address of the same block whose retryLimit the tests above change, compared
    // in the 32-bit form that the data field carries.
    EXPECT_EQ(address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Info())));

    DCB* one = NewDcb(30, line->index);
    // Offset 3 is odd too. It overlaps the bytes of the earlier replies, which does no harm
    // because those were already copied out.
    one->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes + 3));
    Send(one);
    int16_t value;
    memcpy(&value, bytes + 3, sizeof value);
    EXPECT_EQ(value, 1);
}
}  // namespace
