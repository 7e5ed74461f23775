// The requests of one socket whose replies have not been taken yet, in the
// order they were sent, and the replies that arrived ahead of their turn.
//
// Every message the database answers is noted when it goes out (an Abort
// is not: the database answers it in the reply of the request it names). A
// reply names the request it answers (header bytes 32-35). 0 names none: a
// database names so what it could not unprotect, and, answering in the order
// it receives, such a reply answers the oldest message whose reply has not
// arrived yet. A wait is for one request; a reply that arrives during it is
//   - taken, when it answers that request, or when the wait is for request 0
//     (the logon messages, whose replies are not matched);
//   - kept for its own request, when it answers another request that is
//     still waiting for a reply (a request sent ahead in send-only scope
//     whose reply comes before the Continue of an earlier one, or before the
//     reply of a later request awaited now): its wait later takes it from
//     here, in the order such replies arrived;
//   - dropped, when it answers a request whose reply was given up (a
//     receive alone that ended before it read anything);
//   - passed over otherwise: the late reply of a request whose wait ended
//     without it (a failure in the clear took its place), or one that
//     answers nothing sent.
// A request's noting goes when a reply is taken or dropped for it, so at
// most as many replies are kept for a request as it has messages waiting.
//
// While a message is written, and no wait runs, a reply that arrives is kept
// for the request it answers, dropped when that request's reply was given up,
// or passed over (fateUnawaited).
//
// What is kept is bounded (SentAheadBound): a send-only request goes out only
// while fewer requests than the bound wait for their replies and the replies
// kept take less than its bytes (see quendralsql/NetworkIO.h, "Requests sent
// ahead").
//
// It never touches a socket; it lives on the socket it describes and dies
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quendralsql/WireProtocol.h"

namespace quendralsql {

// What one session holds for its requests sent ahead (send-only scope): at most
// uRequests requests waiting for their replies, and uBytes of replies kept for
// them when a send-only request goes out. While a message is written the replies
// that arrive are read even past uBytes (a message begun cannot be taken back:
// the database may wait for as many replies to be read as the sockets between
// them buffer), up to kReadWhileWritingBytes more.
struct SentAheadBound {
    static constexpr std::size_t kReadWhileWritingBytes = std::size_t{256} * 1024 * 1024;

    std::size_t uRequests = 4096;
    std::size_t uBytes = std::size_t{256} * 1024 * 1024;

    // What the reads while a message is written keep at most.
    std::size_t readingLimit() const { return uBytes + kReadWhileWritingBytes; }
};

class PendingReplies {
public:
    struct Request {
        std::uint32_t uNumber = 0;
        std::uint8_t uKind = 0;  // of the message sent: how its reply must come
        bool bGivenUp = false;   // its reply is dropped when it comes
        // A message that goes with a request sent ahead (its automatic commit): not
        // counted against the bound of requests sent ahead.
        bool bFollower = false;
    };

    enum class Fate { Taken, Kept, Dropped, PassedOver };

    // A reply as it arrived: in the clear now, and whether it came protected.
    struct Reply {
        Bytes message;
        bool bProtected = false;
    };

    // A message of the request went out and waits for its reply.
    void sent(Request req);
    // The request sent first whose reply has not been taken yet nor given up:
    // what a receive-only request waits for. None when nothing waits.
    std::optional<Request> oldest() const;
    // The first message of the request still waiting (none: nothing of it waits).
    std::optional<Request> waiting(std::uint32_t uNumber) const;
    // The message sent first whose reply has not arrived (taken or kept): the
    // one the next reply from the database answers. None when nothing waits.
    std::optional<Request> next() const;
    bool empty() const { return m_aWaiting.empty(); }
    // The requests whose replies are still wanted: sent, not taken, not given up; the
    // messages that follow a request are not counted.
    std::size_t wantedCount() const;
    // The last message noted as sent, request uNumber's, follows a request sent ahead.
    void markFollower(std::uint32_t uNumber);

    // The request a reply naming uNamed answers: uNamed, or for 0 that of
    // next() (0 when nothing waits).
    std::uint32_t addressee(std::uint32_t uNamed) const;
    // What becomes of a reply naming uNamed while request uAwaited is waited for.
    Fate fateOf(std::uint32_t uNamed, std::uint32_t uAwaited) const;
    // What becomes of a reply naming uNamed when no wait runs (a message is
    // written): never Taken.
    Fate fateUnawaited(std::uint32_t uNamed) const;
    // Keeps a reply for the request it answers (fateOf said Kept).
    void keep(std::uint32_t uFor, Reply reply);
    // The first reply kept for the request, taken out; none when none is kept.
    std::optional<Reply> takeKept(std::uint32_t uNumber);
    std::size_t keptCount() const { return m_aKept.size(); }
    // The bytes of the replies kept.
    std::size_t keptBytes() const { return m_uKeptBytes; }

    // A reply of the request was taken: its first message still waiting is
    // no longer (nothing happens when none waits).
    void answered(std::uint32_t uNumber);
    // The reply of oldest() is not wanted any more: one kept for it goes at
    // once, one still to come is dropped when it comes (fateOf says Dropped;
    // then dropped() notes it).
    void giveUpOldest();
    // The same for the first message of request uNumber whose reply is still
    // wanted (nothing happens when none is).
    void giveUp(std::uint32_t uNumber);
    // The reply a request that was given up waited for came and was dropped.
    void dropped(std::uint32_t uNumber);
    // The last message of request uNumber noted as sent did not go out whole (its
    // write failed): its noting goes, and a reply kept for it beyond what its
    // other messages wait for.
    void withdraw(std::uint32_t uNumber);

private:
    std::size_t keptCount(std::uint32_t uNumber) const;
    // The index in m_aWaiting of the message of the request whose reply comes
    // next: the first one that no kept reply answers. None when all have one.
    std::optional<std::size_t> nextOf(std::uint32_t uNumber) const;
    // The fate of a reply for request uFor (not the awaited one).
    Fate fateFor(std::uint32_t uFor) const;
    // The kept reply at it, taken out.
    Reply takeKeptAt(std::size_t i);

    struct Kept {
        std::uint32_t uNumber = 0;
        Reply reply;
    };
    // Kept in order in vectors, whose storage stays; SentAheadBound bounds them.
    std::vector<Request> m_aWaiting;
    std::vector<Kept> m_aKept;
    std::size_t m_uKeptBytes = 0;
};

}  // namespace quendralsql
