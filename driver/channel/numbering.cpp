// Kept-out sequence numbers, per port.
#include "channel/numbering.h"

#include <cstdint>
#include <cstring>

#include "config/config.h"
#include "entry/driver_info.h"
#include "entry/entry.h"
#include "response/adaptive.h"

namespace {
// A book belongs to a port name, not to a channel entry, so the numbers kept out on a port survive
// a close and apply again when that port is opened on another entry.
struct PortBook {
    char    name[PORT_NAME_KEPT + 1];  // "" while the book is unused
    int     boundTo;                   // ChannelTable entry it is open on, -1 none
    int64_t closedUs;                  // when it was last closed
    int64_t longestLateUs;             // longest keeping-out an answer ended, 0 none
    bool    kept[SEQ_COUNT];
    int64_t keptUs[SEQ_COUNT];         // start of each number's keeping-out
};

PortBook books[PORT_BOOKS];
// Storing index + 1 lets the memset in NumberingStart mean "no book" for every entry.
int      bookOf[CHANNEL_COUNT];  // book index + 1 per entry; 0 none

PortBook* BookAt(int index)
{
    if (index < 0 || index >= CHANNEL_COUNT || bookOf[index] == 0) return nullptr;
    return &books[bookOf[index] - 1];
}

// The time-out times the sends, in microseconds.
int64_t SendsUs()
{
    int64_t timeout = DriverInfo.responseTimeout > 0 ? DriverInfo.responseTimeout : 0;
    // With a responseTimeout of 1000 ms and a retryLimit of 2 this gives 1000 * 1000 * 3 =
    // 3,000,000 us; the 64-bit operand keeps the product from overflowing an int.
    return timeout * 1000 * (DriverInfo.retryLimit + 1);
}

// The longest lateness seen is kept between one and LATE_COUNTED_MAX times SendsUs before it is
// scaled, so one extreme answer cannot stretch the hold without limit. With a time-out of 0 the
// hold is 0 too.
int64_t HoldUs(const PortBook& book)
{
    int64_t floor = SendsUs();
    int64_t longest = book.longestLateUs > floor ? book.longestLateUs : floor;
    if (longest > LATE_COUNTED_MAX * floor) longest = LATE_COUNTED_MAX * floor;
    return KEEP_OUT_FACTOR * longest;
}

// True while seq is kept out; a number whose keeping-out has lasted its
// hold is released here.
bool StillKept(PortBook& book, int seq, int64_t now)
{
    if (!book.kept[seq]) return false;
    if (now - book.keptUs[seq] < HoldUs(book)) return true;
    book.kept[seq] = false;
    return false;
}

bool HeldInFlight(const ChannelData* channel, int seq)
{
    for (const MessageSlot& slot : channel->slots)
        if (slot.msgStatus != IDLE && slot.seq == seq) return true;
    return false;
}

bool ValidSeq(int seq) { return seq >= 0 && seq < SEQ_COUNT; }

void Forget(PortBook& book, const char* name)
{
    memset(&book, 0, sizeof book);
    // The memset above supplies the terminator when the name fills all PORT_NAME_KEPT characters.
    strncpy(book.name, name, PORT_NAME_KEPT);
    book.boundTo = -1;
}
}  // namespace

void NumberingStart(void)
{
    // A zeroed boundTo would read as entry 0, but an empty name marks the book unused before
    // boundTo is looked at.
    memset(books, 0, sizeof books);
    memset(bookOf, 0, sizeof bookOf);
}

void NumberingOpened(int index, const char* portName)
{
    if (index < 0 || index >= CHANNEL_COUNT) return;
    // An empty name would make the book look unused, so "?" takes its place.
    const char* name = portName && portName[0] ? portName : "?";
    // The search reads and claims books across all ports, which a single channel's lock does not
    // cover.
    ConfigLock();
    int found = -1;
    int unused = -1;
    int oldest = -1;
    for (int b = 0; b < PORT_BOOKS; ++b) {
        PortBook& book = books[b];
        if (book.name[0] == '\0') {
            if (unused < 0) unused = b;
            continue;
        }
        if (book.boundTo >= 0) continue;  // open on another entry
        if (strncmp(book.name, name, PORT_NAME_KEPT) == 0) {
            found = b;
            break;
        }
        if (oldest < 0 || book.closedUs < books[oldest].closedUs) oldest = b;
    }
    if (found < 0) {
        // A book with the same name wins, then an unused one, then the one closed longest ago,
        // whose marks are lost.
        found = unused >= 0 ? unused : oldest;
        if (found >= 0) Forget(books[found], name);
    }
    if (found >= 0) books[found].boundTo = index;
    // When every book is open on another entry, found is -1 and this stores 0: the channel runs
    // with nothing kept out.
    bookOf[index] = found + 1;
    ConfigUnlock();
}

void NumberingClosed(int index)
{
    ConfigLock();
    if (PortBook* book = BookAt(index)) {
        book->boundTo = -1;
        // The marks stay and go on ageing while the port is closed.
        book->closedUs = NowMicros();
    }
    bookOf[index] = 0;
    ConfigUnlock();
}

void KeepOutSeq(int index, int seq)
{
    PortBook* book = BookAt(index);
    if (!book || !ValidSeq(seq)) return;
    book->kept[seq] = true;
    book->keptUs[seq] = NowMicros();
}

bool SeqKeptOut(int index, int seq)
{
    PortBook* book = BookAt(index);
    return book && ValidSeq(seq) && StillKept(*book, seq, NowMicros());
}

bool LateAnswer(int index, int seq)
{
    PortBook* book = BookAt(index);
    // A number released by time but not handed out since still tells of
    // its late answer.
    if (!book || !ValidSeq(seq) || !book->kept[seq]) return false;
    int64_t now = NowMicros();
    int64_t late = now - book->keptUs[seq];
    // HoldUs is worked out on demand, so a new maximum also lengthens the hold of numbers already
    // kept out.
    if (late > book->longestLateUs) book->longestLateUs = late;
    book->kept[seq] = true;
    // The hold starts afresh from this answer; the lateness had to be taken from the old start
    // first.
    book->keptUs[seq] = now;
    return true;
}

int ChooseSeq(int index, const ChannelData* channel)
{
    int start = channel->nextSeq >= 0 && channel->nextSeq < SEQ_COUNT ? channel->nextSeq : 0;
    PortBook* book = BookAt(index);
    int64_t now = NowMicros();
    for (int step = 0; step < SEQ_COUNT; ++step) {
        // From a nextSeq of 98 the search tries 98, 99, 0, 1 and so on.
        int seq = (start + step) % SEQ_COUNT;
        if (HeldInFlight(channel, seq)) continue;
        if (!book || !StillKept(*book, seq, now)) return seq;
    }
    return -1;
}

int16_t NextReleaseMs(int index, const ChannelData* channel)
{
    PortBook* book = BookAt(index);
    if (!book) return 1;
    int64_t now = NowMicros();
    int64_t hold = HoldUs(*book);
    int64_t first = -1;
    for (int seq = 0; seq < SEQ_COUNT; ++seq) {
        // A number still held by a slot would not become free when its hold ends.
        if (!book->kept[seq] || HeldInFlight(channel, seq)) continue;
        int64_t left = book->keptUs[seq] + hold - now;
        if (first < 0 || left < first) first = left;
    }
    // Rounded up so that the wait does not end before the release: 1500 us gives 2 ms.
    int64_t ms = first < 0 ? 1 : (first + 999) / 1000;
    return static_cast<int16_t>(ms < 1 ? 1 : ms > 32767 ? 32767 : ms);
}

void GiveOutSeq(int index, int seq)
{
    PortBook* book = BookAt(index);
    // Without this, LateAnswer would take the new request's own answer for a late one.
    if (book && ValidSeq(seq)) book->kept[seq] = false;
}
