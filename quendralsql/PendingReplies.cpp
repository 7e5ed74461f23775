#include "quendralsql/PendingReplies.h"

#include <algorithm>
#include <utility>

namespace quendralsql {

void PendingReplies::sent(Request req) {
    m_aWaiting.push_back(req);
}

std::optional<PendingReplies::Request> PendingReplies::oldest() const {
    if (m_aWaiting.empty())
        return std::nullopt;
    return m_aWaiting.front();
}

std::optional<PendingReplies::Request> PendingReplies::waiting(std::uint32_t uNumber) const {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(),
                                 [uNumber](const Request& r) { return r.uNumber == uNumber; });
    if (it == m_aWaiting.end())
        return std::nullopt;
    return *it;
}

PendingReplies::Fate PendingReplies::fateOf(std::uint32_t uNamed, std::uint32_t uAwaited) const {
    if (uAwaited == 0 || uNamed == 0 || uNamed == uAwaited)
        return Fate::Taken;
    return waitingCount(uNamed) > keptCount(uNamed) ? Fate::Kept : Fate::PassedOver;
}

void PendingReplies::keep(std::uint32_t uNamed, Reply reply) {
    m_aKept.push_back({uNamed, std::move(reply)});
}

std::optional<PendingReplies::Reply> PendingReplies::takeKept(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aKept.begin(), m_aKept.end(),
                                 [uNumber](const Kept& k) { return k.uNumber == uNumber; });
    if (it == m_aKept.end())
        return std::nullopt;
    Reply reply = std::move(it->reply);
    m_aKept.erase(it);
    return reply;
}

void PendingReplies::answered(std::uint32_t uNumber) {
    const auto it = std::find_if(m_aWaiting.begin(), m_aWaiting.end(),
                                 [uNumber](const Request& r) { return r.uNumber == uNumber; });
    if (it != m_aWaiting.end())
        m_aWaiting.erase(it);
}

std::size_t PendingReplies::waitingCount(std::uint32_t uNumber) const {
    return static_cast<std::size_t>(
        std::count_if(m_aWaiting.begin(), m_aWaiting.end(),
                      [uNumber](const Request& r) { return r.uNumber == uNumber; }));
}

std::size_t PendingReplies::keptCount(std::uint32_t uNumber) const {
    return static_cast<std::size_t>(std::count_if(
        m_aKept.begin(), m_aKept.end(), [uNumber](const Kept& k) { return k.uNumber == uNumber; }));
}

}  // namespace quendralsql
