// The line watch on its own: resends told from first sends, the station's
// refusals from garbled answers, a lost port from a short write, noise
// counted, response times and the summary line.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/channel_data.h"
#include "entry/dcb.h"
#include "line_watch.h"

namespace zarpelt::client {
namespace {

// A channel record with one unit (station 3) and a DCB built into slot 0.
struct Line {
    ChannelData channel{};
    UnitEntry unit{};
    DCB dcb{};
    LineWatch& watch = LineWatch::instance();

    Line()
    {
        unit.station = 3;
        channel.unitTable = PtrToAddr(&unit);
        channel.unitCount = 1;
        watch.attach(&channel, false);
    }
    ~Line() { watch.detach(); }

    // The driver builds text into slot 0 for the DCB and hands it to the
    // monitor; the port then takes it.
    void build(int seq, const std::string& text)
    {
        MessageSlot& slot = channel.slots[0];
        slot.msgStatus = PENDING;
        slot.seq = static_cast<int16_t>(seq);
        slot.reqLen = static_cast<uint16_t>(text.size());
        std::memcpy(slot.reqText, text.c_str(), text.size() + 1);
        slot.slotDcb = PtrToAddr(&dcb);
        watch.forget(&dcb);
        watch.on_monitor("Request", slot.reqText, slot.reqLen);
    }
    void sent(const std::string& text) { watch.on_tap(1, text.data(), static_cast<int32_t>(text.size())); }
    void got(const std::string& text) { watch.on_tap(0, text.data(), static_cast<int32_t>(text.size())); }
    FailureKind complete(int32_t status, std::string& words)
    {
        FailureKind kind;
        watch.complete(&dcb, 3, status, kind, words);
        return kind;
    }
};

TEST(LineWatch, TellsResendsRefusalsGarbledAnswersAndNoiseApart)
{
    Line line;
    auto before = total_of(line.watch.health());
    std::string words;

    // A station's own refusal, sent twice: one retry, refused.
    line.build(1, "G01 DG 3 #1 LP9999PV\r\n");
    line.sent("G01 DG 3 #1 LP9999PV\r\n");
    line.got("A01 ER ");
    line.got("ADDR\r\n");  // in two pieces
    line.sent("G01 DG 3 #1 LP9999PV\r\n");
    EXPECT_EQ(line.complete(ST_GARBLED, words), FailureKind::refused);
    EXPECT_EQ(words, "refused by the station: A01 ER ADDR");

    // Noise, then a garbled answer.
    line.build(2, "G02 DG 3 #1 LP0020PV\r\n");
    line.sent("G02 DG 3 #1 LP0020PV\r\n");
    line.got("\x01\x02zz\r\n");
    line.got("A02 DG 3 #1 15x\r\n");
    EXPECT_EQ(line.complete(ST_GARBLED, words), FailureKind::garbled);

    // An answer in time.
    line.build(3, "G03 DG 3 #1 LP0020PV\r\n");
    line.sent("G03 DG 3 #1 LP0020PV\r\n");
    line.got("A03 DG 3 #1 150\r\n");
    EXPECT_EQ(line.complete(ST_OK, words), FailureKind::none);

    // A lost port: its short writes are the port's loss.
    line.watch.on_log("port 'tcp:127.0.0.1:9' (handle 1) lost: connection reset by peer; reopening in the background");
    line.build(4, "G04 DG 3 #1 LP0020PV\r\n");
    EXPECT_EQ(line.complete(ST_SHORT_WRITE, words), FailureKind::port_lost);
    EXPECT_EQ(words, "port lost: connection reset by peer");
    EXPECT_TRUE(line.watch.port().lost);
    line.watch.on_log("port 'tcp:127.0.0.1:9' (handle 1) is back");
    EXPECT_FALSE(line.watch.port().lost);

    // A DCB whose build failed is never sent and finds nothing left over.
    line.watch.forget(&line.dcb);
    EXPECT_EQ(line.complete(41, words), FailureKind::other);

    Health total = total_of(line.watch.health());
    EXPECT_EQ(total.requests - before.requests, 5u);
    EXPECT_EQ(total.good - before.good, 1u);
    EXPECT_EQ(total.retries - before.retries, 1u);
    EXPECT_GE(line.watch.noise_lines(), 1u);
    EXPECT_EQ(total.response_ms.size() - before.response_ms.size(), 2u) << "the answers of G02 and G03, not the refusal";
}

TEST(LineWatch, SummaryLineAndPercentiles)
{
    Health h;
    h.requests = 42;
    h.good = 40;
    h.failed[FailureKind::no_response] = 1;
    h.failed[FailureKind::garbled] = 1;
    h.retries = 3;
    EXPECT_EQ(summary_line(h), "42 requests, 40 ok, 2 failed (1 no response, 1 garbled), 4.8% loss, 3 retries");
    Health one;
    one.requests = 1;
    one.good = 1;
    one.retries = 1;
    EXPECT_EQ(summary_line(one, 2, 7), "7 rounds, 1 request, 1 ok, 0 failed, 0% loss, 1 retry, 2 late rounds skipped");
    for (int k = 1; k <= 100; ++k) h.response_ms.push_back(k);
    EXPECT_EQ(h.median_ms(), 50);
    EXPECT_EQ(h.p95_ms(), 95);
    EXPECT_EQ(summary_line(h, 0, 3), "3 rounds, 42 requests, 40 ok, 2 failed (1 no response, 1 garbled), 4.8% loss, "
                                     "3 retries, response min/avg/max/p95 1.0/50/100/95 ms");
    EXPECT_EQ(rfc3339(WallClock::time_point(std::chrono::milliseconds(1798092420123LL))), "2026-12-24T06:07:00.123Z");
}

}  // namespace
}  // namespace zarpelt::client
