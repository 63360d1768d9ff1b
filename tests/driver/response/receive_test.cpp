// Receive framing: messages cut out of the character stream, matched to
// their slots by sequence number, whatever the line does to them.
#include <functional>

#include "fixture/line_fixture.h"

namespace {
// Runs one channel with requests in flight, feeds characters into its port and checks which DCBs
// ended, with what status, and what stayed in the receive buffer. A test sends first, so that a
// slot waits, and then feeds an answer whose sequence number selects that slot. A refused answer
// leaves its slot pending with the timer armed, so a later good answer or an expiry can still end
// it. The channel's respStatus outlives the call that set it, which is why some tests zero it
// before looking for a new fault.
class Receive : public LineHost {
protected:
    DCB* WriteWithSeq(int seq)
    {
        // Must be set before the send, because the request takes its number then: 7 makes a
        // request that "A07 ..." answers.
        data()->nextSeq = static_cast<int16_t>(seq);
        return TagWrite();
    }
    // Cut by uLen and not by a terminator, so a NUL held in the buffer counts as a character.
    std::string Buffer() { return std::string(data()->respBuf, data()->uLen); }
};

TEST_F(Receive, AMessageSplitAcrossReadsIsFramedOnceComplete)
{
    DCB* write = WriteWithSeq(7);
    Feed(*line, "A07 TS");
    EXPECT_EQ(Completions(write), 0);
    Feed(*line, " 1\r");
    EXPECT_EQ(Completions(write), 0) << "a CR as the last character is not an end yet";
    Feed(*line, "\n");
    EXPECT_EQ(Completions(write), 1);
    EXPECT_EQ(write->driverStatus, 0);
    EXPECT_EQ(data()->uLen, 0);
}

TEST_F(Receive, FewerThanSixCharactersWait)
{
    DCB* write = WriteWithSeq(7);
    // Tracing has to be on here, or the empty trace checked below would prove nothing.
    Mask() = 0x02;
    // Five characters with a complete line end: only the minimum of six holds this message back.
    Feed(*line, "A07\r\n");
    EXPECT_EQ(Buffer(), "A07\r\n");
    EXPECT_TRUE(Trace().empty()) << "not even decoded";
    EXPECT_EQ(Completions(write), 0);
}

TEST_F(Receive, SeveralMessagesInOneReadAreHandledInOrder)
{
    DCB* a = WriteWithSeq(7);
    DCB* b = WriteWithSeq(8);
    Mask() = 0x10;
    // Answered in the reverse of the sending order, so the completion order shows that the stream
    // decides and not the slot.
    Feed(*line, "A08 TS 1\r\nA07 TS 1\r\n");
    ASSERT_EQ(completionOrder.size(), 2u);
    EXPECT_EQ(completionOrder[0], b);
    EXPECT_EQ(completionOrder[1], a);
    EXPECT_TRUE(TraceHas("GetNextMsg: Resetting uLen to 0\n\r"));
    DCB* c = WriteWithSeq(9);
    // The start of the next message has to survive the removal of the one before it and end up at
    // the front of the buffer.
    Feed(*line, "A09 TS 1\r\nA1");
    EXPECT_EQ(Completions(c), 1);
    EXPECT_EQ(Buffer(), "A1");
}

// One stream fed while sequence 7 is outstanding. A request can complete and respStatus still show
// a fault, because a good answer does not clear an earlier one.
struct Noise {
    const char* name;
    std::string stream;
    int32_t respStatus;  // left for the channel after the call
    bool completes;
};
// Found by the test library through its argument type; it makes a failing case print its name
// instead of its raw bytes.
void PrintTo(const Noise& c, std::ostream* os) { *os << c.name; }

class NoiseOnTheLine : public Receive, public testing::WithParamInterface<Noise> {};

TEST_P(NoiseOnTheLine, IsDroppedAndTheStreamRecovers)
{
    const Noise& c = GetParam();
    DCB* write = WriteWithSeq(7);
    Feed(*line, c.stream);
    EXPECT_EQ(data()->respStatus, c.respStatus);
    EXPECT_EQ(Completions(write), c.completes ? 1 : 0);
    EXPECT_EQ(data()->uLen, 0) << "every character was consumed or discarded";
    if (!c.completes) {
        EXPECT_EQ(data()->slots[0].msgStatus, RECV_PENDING) << "the request stays outstanding";
        EXPECT_TRUE(TimerOf(data()->slots[0].respTimer).armed);
    }
}

// After a CR without LF, the text is dropped up to the next 'A', so "xy\rzzA07 TS 1" still yields
// the answer. A '#' before the 'A' in a properly ended line costs the whole line instead, with 45.
// In "noise between messages" the unknown number gives 46, "%%" replaces it with 45, and the good
// answer that follows leaves 45 standing. In the last case the first A07 is lost at its CR and the
// second one completes the write.
INSTANTIATE_TEST_SUITE_P(Streams, NoiseOnTheLine,
                         testing::Values(Noise{"bad terminator before a message", "xy\rzzA07 TS 1\r\n", 0, true},
                                         Noise{"bad terminator without an A", "xy\rzzz", 0, false},
                                         Noise{"noise in front of the A", "#A07 TS 1\r\n", 45, false},
                                         Noise{"sequence 7 written with one digit", "A7 TS 1\r\n", 44, false},
                                         Noise{"a number nobody waits for", "A55 TS 1\r\n", 46, false},
                                         Noise{"noise between messages", "A55 TS 1\r\n%%\r\nA07 TS 1\r\n", 45, true},
                                         Noise{"CR inside a message", "A07 T\rS 1\r\nA07 TS 1\r\n", 0, true}),
                         CaseName());

TEST_F(Receive, ACrFollowedByANulIsABadTerminatorAndTheNextAnswerIsRead)
{
    DCB* damaged = WriteWithSeq(7);
    DCB* next = WriteWithSeq(8);
    Mask() = 0x10;
    // The explicit length keeps the NUL, where a plain literal would end. The damaged part and the
    // good answer are ten characters each, so dropping the first leaves the uLen of 10 that the
    // trace reports.
    Feed(*line, std::string("A07 TS 1\r\0", 10) + "A08 TS 1\r\n");
    EXPECT_EQ(Completions(next), 1);
    EXPECT_EQ(next->driverStatus, 0);
    EXPECT_EQ(Completions(damaged), 0) << "its answer was lost; the request stays outstanding";
    EXPECT_EQ(data()->slots[0].msgStatus, RECV_PENDING);
    EXPECT_TRUE(TraceHas("GetMsgEndPtr: Setting uLen to 10\n\r"));
    EXPECT_EQ(data()->uLen, 0);
    // A NUL is an ordinary character in front of the line end too.
    DCB* third = WriteWithSeq(9);
    // Eight characters of answer, the NUL and the line end make 11.
    Feed(*line, std::string("A09 TS 1\0\r\n", 11));
    EXPECT_EQ(Completions(third), 1);
    EXPECT_EQ(data()->uLen, 0);
}

// An answer is the answer to what was asked: its id names the request's
// word and a read's answer carries the elements the request announced.
TEST_F(Receive, AnAnswerThatDoesNotFitTheRequestIsGarbledAndTheRequestStaysOutstanding)
{
    // A request together with the one entry of the answers list that may end it. The entry is
    // skipped by comparing text, so fits must be spelled exactly as in that list.
    struct Request {
        const char* name;
        std::function<DCB*()> send;
        const char* fits;
    };
    const char* answers[] = {"TG 1 5", "DG 3 #4 1 2 3 4", "DG 3 #1 5", "TS 1", "DS 3 1", "DS 3 2", "SP ON"};
    Request requests[] = {
        {"tag read", [&] { return TagRead(); }, "TG 1 5"},
        {"device read of four", [&] { return Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, 4, 1, 16)); },
         "DG 3 #4 1 2 3 4"},
        {"tag write", [&] { return TagWrite(); }, "TS 1"},
        {"device write of two", [&] {
             DCB* dcb = IoDcb(*line, 5, lu, UnitTypeWord(17, 3, 0), 20, 2, 1, 16);
             return Send1(dcb);
         }, "DS 3 2"},
        {"unit status", [&] { return Send1(IoDcb(*line, 17, lu, 0, 0, 0, 0, 0)); }, "SP ON"},
    };
    for (Request& r : requests) {
        SCOPED_TRACE(r.name);
        DCB* dcb = r.send();
        // Each request has ended before the next is sent, so slot 0 is used again, and its present
        // number has to be read after the send.
        std::string seq = SeqOf(0);
        for (const char* answer : answers) {
            if (std::string(answer) == r.fits) continue;
            SCOPED_TRACE(answer);
            // Eight bytes hold the four 16-bit values of the device read, the largest read in the
            // table.
            uint8_t before[8];
            memcpy(before, DataOf<uint8_t>(dcb), sizeof before);
            // Cleared for each answer, or the 44 left by the previous one would satisfy the check
            // below.
            data()->respStatus = 0;
            Feed(*line, "A" + seq + " " + answer + "\r\n");
            EXPECT_EQ(Completions(dcb), 0);
            EXPECT_EQ(data()->respStatus, 44);
            EXPECT_EQ(data()->slots[0].msgStatus, RECV_PENDING);
            EXPECT_TRUE(TimerOf(data()->slots[0].respTimer).armed);
            EXPECT_EQ(memcmp(before, DataOf<uint8_t>(dcb), sizeof before), 0) << "nothing stored";
        }
        Feed(*line, "A" + seq + " " + r.fits + "\r\n");
        EXPECT_EQ(Completions(dcb), 1);
        EXPECT_EQ(dcb->driverStatus, 0) << "its own answer came";
    }
    // Entry 1 is the device read of four: its first and last values show that the elements were
    // stored in order.
    EXPECT_EQ(*DataOf<uint16_t>(completionOrder[1]), 1);
    EXPECT_EQ(DataOf<uint16_t>(completionOrder[1])[3], 4);

    // A request that only ever got answers of another kind ends garbled.
    DCB* read = TagRead();
    // Each pass answers with the wrong word and then lets the timer run out, until the driver
    // gives up. The number is read anew on each pass in case a repeat carries another, and the
    // bound of ten ends the loop if the request never does. The final status is the garbled
    // answer's 44, not one for a time-out.
    for (int i = 0; i < 10 && Completions(read) == 0; ++i) {
        Feed(*line, "A" + SeqOf(0) + " SP ON\r\n");
        Expire(*line, 0);
    }
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(read->driverStatus, 44);
}

// An answer cut short (a station switched off mid-answer, a link lost) runs
// into the next one; when the words add up to the count wanted, the next
// answer's header became values ("A00 DG 3 #6 150 15" and "A01 DG 3 #1 7"
// read as 150 15 0 3 0 7), or into a line of noise that ended its last
// value ("A05 DG 1 #7 ... 119" and "&x" read as 119 for 1194).  A value of a
// number that is not wholly a number is no value: the answer is garbled and
// the read stays outstanding.
TEST_F(Receive, AnAnswerRunIntoTheNextOneIsGarbled)
{
    DCB* six = Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, 6, 1, 16));
    DCB* one = Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 40, 1, 4, 32));
    // Sent without a line end, so the next answer is glued on. The values become "150", "15A01",
    // "DG", "3", "#1" and "7": six words, as many as were asked for, so the count alone would
    // accept them.
    Feed(*line, "A" + SeqOf(0) + " DG 3 #6 150 15");
    Feed(*line, "A" + SeqOf(1) + " DG 3 #1 7\r\n");
    EXPECT_EQ(Completions(six), 0);
    EXPECT_EQ(data()->respStatus, 44);
    EXPECT_EQ(data()->slots[0].msgStatus, RECV_PENDING);
    // Four good numbers, the damaged word and a 5 again make six, so the damaged word is the only
    // reason to refuse the answer.
    for (const char* cut : {"4x", "4&", "4e", "4.5.", "-", ".", "1e+"}) {
        Feed(*line, "A" + SeqOf(0) + " DG 3 #6 -1 +2 .5 3.5e1 " + cut + " 5\r\n");
        EXPECT_EQ(Completions(six), 0) << cut;
    }
    // Numbers keep their forms: signs, points and exponents.
    Feed(*line, "A" + SeqOf(0) + " DG 3 #6 -1 +2 .5 3.5e1 4. 5E+0\r\n");
    ASSERT_EQ(Completions(six), 1);
    EXPECT_EQ(six->driverStatus, 0);
    // Index 4 is the value written as "4.", a point with no digits after it.
    EXPECT_EQ(DataOf<uint16_t>(six)[4], 4);
    // The answer to the second read was swallowed by the joined line, so that read is still
    // waiting. Its timer is run out first, and its number is looked up again afterwards.
    Expire(*line, 1);
    Feed(*line, "A" + SeqOf(1) + " DG 3 #1 7\r\n");
    EXPECT_EQ(Completions(one), 1);
    EXPECT_EQ(*DataOf<int32_t>(one), 7);
    // A text read takes any word.
    DCB* text = Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, 2, 7, 80, 20));
    // "DG" is taken as the second value here, although the same word inside a numeric read gives a
    // garbled answer.
    Feed(*line, "A" + SeqOf(0) + " DG 3 #2 AUTO DG\r\n");
    EXPECT_EQ(Completions(text), 1);
    EXPECT_EQ(text->driverStatus, 0);
}

// A link lost mid-answer (a read error, or a write that went short) and
// back: what came before the fault is not joined to what comes after it.
// The soak found "A05 DG 2 #7 2031 ... 2036 203" ended by the next
// connection's bytes reported good with 203 for 2037.
TEST_F(Receive, AnAnswerBegunBeforeAPortFaultIsNotEndedByWhatComesAfter)
{
    for (bool readFault : {true, false}) {
        SCOPED_TRACE(readFault ? "read error" : "short write");
        DCB* two = Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, 2, 1, 16));
        const std::string seq = SeqOf(0);
        // Stops inside the last value: the station was sending 151, and "150 15" already looks
        // like a full answer of two elements.
        Feed(*line, "A" + seq + " DG 3 #2 150 15");
        if (readFault) {
            line->port().readError = 102;
            // Feeds nothing; the call is there to make the driver read and meet the error.
            Feed(*line, "");
            line->port().readError = 0;
        } else {
            line->port().writeLimit = 3;
            TagRead();  // goes out short
            line->port().writeLimit = -1;
        }
        // Had the text from before the fault been kept, this line end would complete it and report
        // 15 as good.
        Feed(*line, "\r\n");
        EXPECT_EQ(Completions(two), 0) << "ended with " << DataOf<uint16_t>(two)[0] << " " << DataOf<uint16_t>(two)[1];
        Feed(*line, "A" + seq + " DG 3 #2 150 151\r\n");
        ASSERT_EQ(Completions(two), 1);
        EXPECT_EQ(DataOf<uint16_t>(two)[1], 151);
        // Resets the channel so that nothing left by one kind of fault reaches the next pass.
        InitChannelCmd(*line);
    }
}

TEST_F(Receive, HeaderFaultsAreTraced)
{
    WriteWithSeq(7);
    Mask() = 0x12;
    Feed(*line, "#A07 TS 1\r\n");
    EXPECT_TRUE(TraceHas("decode: Bad response ID [0x23]\n\n\r"));
    EXPECT_TRUE(TraceHas("Cpu: Can't get sequence number from response\n\r"));
    Feed(*line, "A-5 TS 1\r\n");
    EXPECT_TRUE(TraceHas("decode: Bad sequence number -5\n\n\r"));
    // The single digit still decodes to 7 and finds the waiting request, so the fault is reported
    // as a garbled answer and not as an unknown number.
    Feed(*line, "A7 TS 1\r\n");
    EXPECT_TRUE(TraceHas("Cpu: Response garbled for sequence 7\n\r"));
}

// Each check of an answer names what failed in its own words.
TEST_F(Receive, EachFailedCheckIsTracedInItsOwnWords)
{
    struct Case {
        const char* request;
        const char* answer;
        const char* trace;  // after "ParsResponse: "
    };
    // The requests ask for one tag or for two elements of station 3. Both the announced count and
    // the words really present are checked: "#3 1 2" announces too many, "#2 1" carries too few,
    // and "TG 1 5 6" has the right count but a value too many.
    const Case cases[] = {
        {"tag read", "TS 1", "Response id TS does not answer TG"},
        {"tag read", "TG 2 5", "Incorrect number of elements for TG"},
        {"tag read", "TG 1 5 6", "Incorrect number of elements for TG"},
        {"device read", "DG 4 #2 1 2", "Bad station number, wanted 3"},
        {"device read", "DG 3 2 1 2", "Expected '#' for DG"},
        {"device read", "DG 3 #3 1 2", "In correct number of elements for DG"},
        {"device read", "DG 3 #2 1", "In correct number of elements for DG"},
        {"tag write", "TS 2", "Incorrect number of elements for TS"},
        {"device write", "DS 4 2", "Bad station number"},
        {"device write", "DS 3 1", "In correct number of elements for DS"},
    };
    Mask() = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + ": " + c.answer);
        const std::string request = c.request;
        // The names are matched as text, and one that matches none of the first three sends a
        // device write.
        DCB* dcb = request == "tag read"      ? TagRead()
                   : request == "tag write"   ? TagWrite()
                   : request == "device read" ? Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, 2, 1, 16))
                                              : Send1(IoDcb(*line, 5, lu, UnitTypeWord(17, 3, 0), 20, 2, 1, 16));
        // Cleared after the send, so that only lines caused by this answer can match.
        Trace().clear();
        Feed(*line, "A" + SeqOf(0) + " " + c.answer + "\r\n");
        EXPECT_EQ(Completions(dcb), 0);
        EXPECT_TRUE(TraceHas(std::string("ParsResponse: ") + c.trace + "\n\r"));
        // Three expiries use up the request's attempts and end it, which frees slot 0 for the next
        // case.
        Expire(*line, 0);
        Expire(*line, 0);
        Expire(*line, 0);
        ASSERT_EQ(Completions(dcb), 1);
    }
}

TEST_F(Receive, AWriteIsTracedBeforeItIsBuilt)
{
    Mask() = 0x20;
    TagWrite();
    EXPECT_TRUE(TraceHas("BuildRequest: ****Calling formatMsgWRITE\n\r"));
}

TEST_F(Receive, AnswersInAnyOrderReachTheirOwnDcbs)
{
    std::vector<DCB*> reads;
    for (int i = 0; i < 5; ++i) reads.push_back(TagRead());
    // The five reads took numbers 0 to 4, and each value is 100 plus its number, so an answer
    // delivered to the wrong DCB would show up as a wrong value.
    for (int i : {3, 0, 4, 1, 2}) Feed(*line, "A0" + std::to_string(i) + " TG 1 " + std::to_string(100 + i) + "\r\n");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Completions(reads[i]), 1);
        EXPECT_EQ(*DataOf<uint16_t>(reads[i]), 100 + i);
    }
}

TEST_F(Receive, AGoodAnswerAfterAGarbledOneIsGoodAndTheChannelStillShowsTheFault)
{
    DCB* first = TagRead();
    DCB* second = TagRead();
    // The first answer announces two elements for a read of one. The good answer behind it in the
    // same call must be neither spoiled by that nor wipe out the record of it.
    Feed(*line, "A00 TG 2 5\r\nA01 TG 1 9\r\n");
    EXPECT_EQ(Completions(first), 0);
    EXPECT_EQ(Completions(second), 1);
    EXPECT_EQ(second->driverStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(second), 9);
    EXPECT_EQ(data()->respStatus, 44) << "for the monitor and the trace";
}

TEST_F(Receive, AReadErrorLeavesTheBufferForTheNextCall)
{
    DCB* read = TagRead();
    SetMonitor(*line, 0);
    monitor.clear();
    line->port().readError = 3;
    // Placed in the port directly, so that the failing read leaves it there and the second empty
    // Feed can fetch it.
    line->port().input = "A00 TG 1 5\r\n";
    Feed(*line, "");
    EXPECT_EQ(Completions(read), 0);
    EXPECT_EQ(data()->respStatus, 3);
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0].text, "Response Error 3 ");
    line->port().readError = 0;
    Feed(*line, "");
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(read->driverStatus, 0) << "its own answer, intact";
    EXPECT_EQ(data()->respStatus, 3) << "the channel's status until the next send";
}

TEST_F(Receive, EachCallReadsOnceAndNeverAsksBeyondTheFillLimit)
{
    TagRead();
    line->port().input = std::string(300, 'x');
    Feed(*line, "");
    Feed(*line, "");
    ASSERT_EQ(line->port().readSizes.size(), 2u);
    // The first call may fill the empty buffer up to its limit of 480. It then holds 300
    // characters without a line end, so the second may ask for 480 - 300 = 180.
    EXPECT_EQ(line->port().readSizes[0], 480);
    EXPECT_EQ(line->port().readSizes[1], 180);
}

TEST_F(Receive, AFullBufferWithoutAMessageEndIsDiscardedAndReceptionGoesOn)
{
    DCB* read = TagRead();
    FeedAll(*line, std::string(480, 'x'));
    EXPECT_EQ(data()->uLen, 0);
    EXPECT_EQ(data()->respStatus, 5);
    // Nor is a CR as the last of 480 characters.
    FeedAll(*line, std::string(479, 'y') + "\r");
    EXPECT_EQ(data()->uLen, 0);
    data()->respStatus = 0;
    Feed(*line, "A00 TG 1 42\r\n");
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(*DataOf<uint16_t>(read), 42);
}

TEST_F(Receive, ASlotWithoutDcbCountsAsOrphan)
{
    // Built by hand: a slot that waits for number 42 but has no DCB to complete. Its request text
    // has to hold "SP", because an answer is checked against the word that was asked.
    MessageSlot& slot = data()->slots[5];
    slot.msgStatus = RECV_PENDING;
    slot.seq = 42;
    slot.slotDcb = 0;
    strcpy(slot.reqText, "G42 SP ON \r\n");
    uint32_t before = data()->stats.orphanCount;
    Feed(*line, "A42 SP\r\n");
    EXPECT_EQ(data()->stats.orphanCount, before + 1);
    EXPECT_EQ(slot.msgStatus, IDLE);
    EXPECT_EQ(data()->txArmed, 1);
}

TEST_F(Receive, TheMonitorSeesResponsesByItsMode)
{
    SetMonitor(*line, 0);
    DCB* read = TagRead();
    monitor.clear();
    Feed(*line, "A00 TG 1 5\r\n");
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0].text, "Response 0 ");
    EXPECT_EQ(monitor[0].data, "A00 TG 1 5\r\n");
    EXPECT_EQ(Completions(read), 1);

    SetMonitor(*line, 1);
    TagRead();
    monitor.clear();
    Feed(*line, "A01 TG 1 5\r\n");
    EXPECT_TRUE(monitor.empty()) << "a good read is left out";
    TagWrite();
    // Cleared after the write went out, so the "Request" entry expected below is one that arrives
    // together with the answer.
    monitor.clear();
    Feed(*line, "A02 TS 1\r\n");
    ASSERT_EQ(monitor.size(), 2u);
    EXPECT_EQ(monitor[0].text, "Request");
    EXPECT_EQ(monitor[0].data, "G02 TS 1 T00012,PV 5\r\n");
    EXPECT_EQ(monitor[1].text, "Response 0 ");
}

TEST_F(Receive, ACompletionThatClosesTheChannelEndsTheCall)
{
    DCB* first = TagRead();
    DCB* second = TagRead();
    // Closes the channel from inside the first completion, while the second answer is still unread
    // in the same buffer. The close ends the second read with 20, and handling the rest of the
    // buffer afterwards would complete it twice.
    onCompletion = [&](DCB* dcb) {
        if (dcb == first) Send(NewDcb(12, line->index));
    };
    Feed(*line, "A00 TG 1 1\r\nA01 TG 1 2\r\n");
    EXPECT_EQ(Completions(first), 1);
    EXPECT_EQ(Completions(second), 1);
    EXPECT_EQ(second->driverStatus, 20) << "ended by the close, not by the answer after it";
}
}  // namespace
