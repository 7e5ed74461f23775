/*
 * Matches the replies of one socket to the messages that await them. The waiting messages and the
 * early replies sit in two vectors linked only by request number and position: the first reply
 * kept for a number belongs to the first waiting message of that number, the second to the second.
 * A caller notes a message with sent(), asks fateOf() or fateUnawaited() about an arriving reply,
 * then acts on the answer through keep(), answered() or dropped(), since the fate methods change
 * nothing themselves. Taking a kept reply must go with answered(), or the later pairs shift by
 * one.
 */
#include "quendralsql/PendingReplies.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace quendralsql {

void PendingReplies::sent(Request req) {
    m_aWaiting.push_back(req);
}

// Skips given-up messages but not those whose reply is already kept, so unlike next() it can
// return a request that takeKept() can serve at once.
std::optional<PendingReplies::Request> PendingReplies::oldest() const {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(),
                                 [](const Request& r) { return !r.bGivenUp; });
    if (it == m_aWaiting.end())
        return std::nullopt;
    return *it;
}

std::optional<PendingReplies::Request> PendingReplies::waiting(std::uint32_t uNumber) const {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(),
                                 [uNumber](const Request& r) { return r.uNumber == uNumber; });
    if (it == m_aWaiting.end())
        return std::nullopt;
    return *it;
}

// A message whose reply is kept still counts here until answered() removes it.
std::size_t PendingReplies::wantedCount() const {
    return static_cast<std::size_t>(
        std::count_if(m_aWaiting.begin(), m_aWaiting.end(),
                      [](const Request& r) { return !r.bGivenUp && !r.bFollower; }));
}

// Looks at the last entry alone, so it has to follow sent() before another message is noted; with
// another number at the back it does nothing.
void PendingReplies::markFollower(std::uint32_t uNumber) {
    if (!m_aWaiting.empty() && m_aWaiting.back().uNumber == uNumber)
        m_aWaiting.back().bFollower = true;
}

std::optional<PendingReplies::Request> PendingReplies::next() const {
    // One pass: each request's kept replies answer its first messages.
    std::unordered_map<std::uint32_t, std::size_t> mapKept;
    for (const Kept& k : m_aKept)
        ++mapKept[k.uNumber];
    // Each message uses up one kept reply of its number. With 5, 5, 7 waiting and one reply kept
    // for 5, the first 5 uses it and the second 5 is returned.
    for (const Request& r : m_aWaiting) {
        const auto it = mapKept.find(r.uNumber);
        if (it == mapKept.end() || it->second == 0)
            return r;
        --it->second;
    }
    return std::nullopt;
}

std::uint32_t PendingReplies::addressee(std::uint32_t uNamed) const {
    if (uNamed != 0)
        return uNamed;
    const auto first = next();
    return first ? first->uNumber : 0;
}

// With 5 and 7 waiting, nothing kept and 7 awaited, a reply naming 0 is addressed to 5 and so
// Kept, while one naming 7 is Taken.
PendingReplies::Fate PendingReplies::fateOf(std::uint32_t uNamed, std::uint32_t uAwaited) const {
    if (uAwaited == 0 || uNamed == uAwaited)
        return Fate::Taken;
    const std::uint32_t uFor = addressee(uNamed);
    // A reply naming none when nothing waits: the awaited one's, all there is to take.
    if (uFor == 0 || uFor == uAwaited)
        return Fate::Taken;
    return fateFor(uFor);
}

PendingReplies::Fate PendingReplies::fateUnawaited(std::uint32_t uNamed) const {
    const std::uint32_t uFor = addressee(uNamed);
    return uFor == 0 ? Fate::PassedOver : fateFor(uFor);
}

PendingReplies::Fate PendingReplies::fateFor(std::uint32_t uFor) const {
    const auto i = nextOf(uFor);
    if (!i)
        return Fate::PassedOver;
    // The flag is read from the message this reply would answer, which need not be the request's
    // first one.
    return m_aWaiting[*i].bGivenUp ? Fate::Dropped : Fate::Kept;
}

void PendingReplies::keep(std::uint32_t uFor, Reply reply) {
    // The size has to be added before the move below empties the message.
    m_uKeptBytes += reply.message.size();
    m_aKept.push_back({uFor, std::move(reply)});
}

std::optional<PendingReplies::Reply> PendingReplies::takeKept(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aKept.begin(), m_aKept.end(),
                                 [uNumber](const Kept& k) { return k.uNumber == uNumber; });
    if (it == m_aKept.end())
        return std::nullopt;
    return takeKeptAt(static_cast<std::size_t>(it - m_aKept.begin()));
}

PendingReplies::Reply PendingReplies::takeKeptAt(std::size_t i) {
    Reply reply = std::move(m_aKept[i].reply);
    // Subtracts what keep() added, read from the local copy because the stored reply has been
    // moved from.
    m_uKeptBytes -= reply.message.size();
    m_aKept.erase(m_aKept.begin() + static_cast<std::ptrdiff_t>(i));
    return reply;
}

void PendingReplies::answered(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(),
                                 [uNumber](const Request& r) { return r.uNumber == uNumber; });
    if (it != m_aWaiting.end())
        m_aWaiting.erase(it);
}

void PendingReplies::giveUpOldest() {
    if (const auto oldestRequest = oldest())
        giveUp(oldestRequest->uNumber);
}

void PendingReplies::giveUp(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(), [uNumber](const Request& r) {
        return r.uNumber == uNumber && !r.bGivenUp;
    });
    if (it == m_aWaiting.end())
        return;
    // With a single message 5 and nothing kept, both positions are 0 and the message is only
    // marked. With 5, 5 waiting and one reply kept, nextOf() gives 1 against 0, so that reply and
    // the first message go together.
    const auto i = nextOf(it->uNumber);
    if (i && *i == static_cast<std::size_t>(it - m_aWaiting.begin())) {
        // The entry stays in its place so that fateFor() can recognise the late reply, and next()
        // does not assign an unnamed one to a later message.
        it->bGivenUp = true;  // its reply is still to come
        return;
    }
    // A reply kept for it came already.
    (void)takeKept(it->uNumber);
    m_aWaiting.erase(it);
}

void PendingReplies::dropped(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(), [uNumber](const Request& r) {
        return r.uNumber == uNumber && r.bGivenUp;
    });
    if (it != m_aWaiting.end())
        m_aWaiting.erase(it);
}

void PendingReplies::withdraw(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aWaiting.rbegin(), m_aWaiting.rend(),
                                 [uNumber](const Request& r) { return r.uNumber == uNumber; });
    if (it == m_aWaiting.rend())
        return;
    // A reverse iterator's base() points one past its element, hence the step before converting.
    m_aWaiting.erase(std::next(it).base());
    const auto uWaiting = static_cast<std::size_t>(
        std::count_if(m_aWaiting.begin(), m_aWaiting.end(),
                      [uNumber](const Request& r) { return r.uNumber == uNumber; }));
    // With two messages of 5 and two replies kept, one message is left here for two replies, so
    // the last kept one goes and the first still pairs with the remaining message.
    if (keptCount(uNumber) <= uWaiting)
        return;
    const auto kept = std::find_if(m_aKept.rbegin(), m_aKept.rend(),
                                   [uNumber](const Kept& k) { return k.uNumber == uNumber; });
    (void)takeKeptAt(static_cast<std::size_t>(std::next(kept).base() - m_aKept.begin()));
}

std::size_t PendingReplies::keptCount(std::uint32_t uNumber) const {
    return static_cast<std::size_t>(std::count_if(
        m_aKept.begin(), m_aKept.end(), [uNumber](const Kept& k) { return k.uNumber == uNumber; }));
}

// Skips as many messages of the request as it has kept replies. With 5, 7, 5 waiting and one reply
// kept for 5, the result is 2 for 5 and 1 for 7.
std::optional<std::size_t> PendingReplies::nextOf(std::uint32_t uNumber) const {
    std::size_t uSkip = keptCount(uNumber);
    for (std::size_t i = 0; i < m_aWaiting.size(); ++i) {
        if (m_aWaiting[i].uNumber != uNumber)
            continue;
        if (uSkip == 0)
            return i;
        --uSkip;
    }
    return std::nullopt;
}

}  // namespace quendralsql
