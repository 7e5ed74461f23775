// COP discovery against a table of names: which names are asked, what the
// result holds, the rotation between sessions and the failures.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendralsql/CopDiscovery.h"
#include "quendralsql/QuendralConnection.h"

using namespace quendralsql;

namespace {

// Resolves names from a table and records every name it was asked for.
struct TableResolver {
    // Copied into the resolver when fn() is called, so names added afterwards need a new fn() to
    // be seen.
    std::map<std::string, std::vector<std::string>> mapNames;
    // Held through a shared_ptr because the resolver outlives the call that makes it: both append
    // to and read the same list, even when HostResolver is copied.
    std::shared_ptr<std::vector<std::string>> asAsked =
        std::make_shared<std::vector<std::string>>();
    bool bWildcard = false;

    // Captures the names and the wildcard flag by value and only the list of asked names by
    // pointer. A name in the table wins over the wildcard, and without either the lookup fails.
    HostResolver fn() const {
        return [names = mapNames, asked = asAsked,
                wildcard = bWildcard](std::string_view sName) -> Result<std::vector<std::string>> {
            // Recorded before the table is searched, so that failed lookups show in asAsked too.
            asked->emplace_back(sName);
            auto it = names.find(std::string(sName));
            if (it != names.end())
                return it->second;
            if (wildcard)
                return std::vector<std::string>{"10.9.9.9"};
            // The Failures test looks for this text behind "Caused by", so the two must change
            // together.
            return fail(Error("lookup " + std::string(sName) + ": no such host"));
        };
    }
};

// Sets only the host and the two COP flags; the other parameters keep the defaults of ConParams.
// Nothing here opens the connection.
std::unique_ptr<quendralConnection> session(const std::string& sHost, bool bCop = true,
                                            bool bCopLast = false) {
    auto params = std::make_shared<ConParams>();
    params->M_sHostName = sHost;
    params->M_bCop = bCop;
    params->M_bCopLast = bCopLast;
    return std::make_unique<quendralConnection>(params);
}

// One entry per address, so a COP with two addresses gives its name twice.
std::vector<std::string> hostNames(const std::vector<nameAddress>& a) {
    std::vector<std::string> out;
    for (const auto& na : a)
        out.push_back(na.m_sHostName);
    return out;
}

std::vector<std::string> addresses(const std::vector<nameAddress>& a) {
    std::vector<std::string> out;
    for (const auto& na : a)
        out.push_back(na.m_sAddress);
    return out;
}

// The rotation a host starts with is random; rotate the expectation by the
// start the first element shows.
std::size_t startIndexOf(const std::vector<std::string>& asNames,
                         const std::vector<std::string>& asOrder) {
    // Returns asOrder.size() when the first name is not in the order, which callers must check
    // before they use the index. asNames must not be empty, since front() needs an element.
    for (std::size_t i = 0; i < asOrder.size(); ++i) {
        if (asOrder[i] == asNames.front())
            return i;
    }
    return asOrder.size();
}

}  // namespace

// The number goes before the first dot, not at the end: "dbs.region.example" with 12 gives
// "dbscop12.region.example". Number 0 stands for the "coplast" name.
TEST(CopNames, PrefixCopNumberSuffix) {
    struct Case {
        const char* sHost;
        std::size_t uNumber;
        const char* sExpected;
    } aCases[] = {
        {"dbs.region", 1, "dbscop1.region"},
        {"dbs.region.example", 12, "dbscop12.region.example"},
        {"dbs", 3, "dbscop3"},
        {"dbs.region", 0, "dbscoplast.region"},
        {"", 1, "cop1"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(copHostName(c.sHost, c.uNumber), c.sExpected) << c.sHost;
}

TEST(CopDiscovery, TableOfCases) {
    struct Case {
        const char* sName;
        std::string sHost;
        bool bCop;
        bool bCopLast;
        std::map<std::string, std::vector<std::string>> mapNames;
        std::vector<std::string> asExpectedNames;  // before rotation
        // Compared in the exact order of the calls and without rotation: the search goes by COP
        // number, and the rotation shows only in the result.
        std::vector<std::string> asExpectedAsked;
    };
    const std::vector<Case> aCases = {
        {"numeric IPv4 is not expanded",
         "10.1.2.3",
         true,
         false,
         {{"10.1.2.3", {"10.1.2.3"}}},
         {"10.1.2.3"},
         {"10.1.2.3"}},
        {"numeric IPv6 is not expanded",
         "fd00::7",
         true,
         false,
         {{"fd00::7", {"fd00::7"}}},
         {"fd00::7"},
         {"fd00::7"}},
        {"cop false resolves the host only",
         "dbs.region",
         false,
         false,
         {{"dbs.region", {"10.0.0.1"}}, {"dbscop1.region", {"10.0.0.2"}}},
         {"dbs.region"},
         {"dbs.region"}},
        {"no cop1 falls back to the host",
         "dbs.region",
         true,
         false,
         {{"dbs.region", {"10.0.0.1"}}},
         {"dbs.region"},
         {"dbscop1.region", "dbs.region"}},
        {"cop1..cop3, cop4 missing",
         "dbs.region",
         true,
         false,
         {{"dbscop1.region", {"10.0.0.1"}},
          {"dbscop2.region", {"10.0.0.2"}},
          {"dbscop3.region", {"10.0.0.3"}},
          {"dbs.region", {"10.0.0.9"}}},
         {"dbscop1.region", "dbscop2.region", "dbscop3.region"},
         {"dbscop1.region", "dbscop2.region", "dbscop3.region", "dbscop4.region"}},
        {"coplast stops at the matching cop",
         "dbs",
         true,
         true,
         {{"dbscoplast", {"10.0.0.2"}},
          {"dbscop1", {"10.0.0.1"}},
          {"dbscop2", {"10.0.0.2", "10.0.0.5"}},
          {"dbscop3", {"10.0.0.3"}}},
         {"dbscop1", "dbscop2"},
         {"dbscoplast", "dbscop1", "dbscop2"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        TableResolver table;
        table.mapNames = c.mapNames;
        auto con = session(c.sHost, c.bCop, c.bCopLast);
        auto r = discoverCops(*con, table.fn());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*table.asAsked, c.asExpectedAsked);
        std::vector<std::string> asNames = hostNames(*r);
        // dbscop2 has two addresses in the last case and so appears twice in a row. Only
        // neighbours are merged, which also checks that the addresses of one COP stay together.
        asNames.erase(std::unique(asNames.begin(), asNames.end()), asNames.end());
        std::vector<std::string> asExpected = c.asExpectedNames;
        // Turns the expected order to the start that was drawn: if the result begins with dbscop2
        // of three, uStart is 1 and the expectation becomes cop2, cop3, cop1.
        const std::size_t uStart = startIndexOf(asNames, asExpected);
        ASSERT_LT(uStart, asExpected.size());
        std::rotate(asExpected.begin(), asExpected.begin() + static_cast<long>(uStart),
                    asExpected.end());
        EXPECT_EQ(asNames, asExpected);
        // Two cases with a named host also expect just that host; the comparison with its address
        // leaves only the numeric ones. at() finds the host, because an expected name must have
        // resolved from the table.
        if (c.asExpectedNames.size() == 1 && c.asExpectedNames[0] == c.sHost &&
            c.mapNames.at(c.sHost).front() == c.sHost) {
            // A numeric host: both fields hold the address.
            EXPECT_EQ((*r)[0].m_sHostName, (*r)[0].m_sAddress);
        }
    }
}

// Every call gets a new connection, so the position can carry over only if it is kept per host
// outside the session. No other test uses this host name, which would move the position in
// between.
TEST(CopDiscovery, RotationMovesOneCopPerSession) {
    TableResolver table;
    table.mapNames = {{"rot.x", {"10.0.0.9"}},
                      {"rotcop1.x", {"10.0.1.1"}},
                      {"rotcop2.x", {"10.0.1.2"}},
                      {"rotcop3.x", {"10.0.1.3"}}};
    const std::vector<std::string> asOrder{"10.0.1.1", "10.0.1.2", "10.0.1.3"};
    auto first = discoverCops(*session("rot.x"), table.fn());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    const std::size_t uStart = startIndexOf(addresses(*first), asOrder);
    ASSERT_LT(uStart, 3u);
    // Four steps over three COPs pass the wrap whatever the random start was. With uStart 2 the
    // first addresses expected are those at 0, 1, 2 and 0.
    for (std::size_t k = 1; k <= 4; ++k) {
        auto next = discoverCops(*session("rot.x"), table.fn());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->front().m_sAddress, asOrder[(uStart + k) % 3]) << "session " << k;
        // The order after the start is the COP order, wrapping round.
        EXPECT_EQ((*next)[1].m_sAddress, asOrder[(uStart + k + 1) % 3]);
    }

    // The same host in other letters has a rotation of its own; the table
    // resolver answers both spellings.
    table.mapNames["ROTcop1.x"] = {"10.0.1.1"};
    table.mapNames["ROTcop2.x"] = {"10.0.1.2"};
    // Needs a new fn(), as the earlier resolvers hold copies of the table without these spellings.
    auto other = discoverCops(*session("ROT.x"), table.fn());
    ASSERT_TRUE(other);
    // The table compares names by case and has no ROTcop3.x, so the search ends after two COPs.
    EXPECT_EQ(other->size(), 2u);
}

TEST(CopDiscovery, SharedAddressListedOnceUnderFirstNameInRotatedOrder) {
    TableResolver table;
    table.mapNames = {{"shr.x", {"10.0.0.9"}},
                      {"shrcop1.x", {"10.0.2.1", "10.0.2.99"}},
                      {"shrcop2.x", {"10.0.2.99", "10.0.2.2"}}};
    auto r = discoverCops(*session("shr.x"), table.fn());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    const std::string sFirst = r->front().m_sHostName;
    for (const auto& na : *r) {
        if (na.m_sAddress == "10.0.2.99") {
            EXPECT_EQ(na.m_sHostName, sFirst);
        }
    }
}

TEST(CopDiscovery, Failures) {
    struct Case {
        const char* sName;
        std::string sHost;
        bool bCopLast;
        std::map<std::string, std::vector<std::string>> mapNames;
        std::string sFailedName;
    };
    // A missing "coplast" name is final: neither cop1 nor the plain host serves as a fallback,
    // though both resolve here. Without COP last, the error names the plain host, the last name
    // tried.
    const std::vector<Case> aCases = {
        {"host unknown", "nohost.x", false, {}, "nohost.x"},
        {"coplast unknown even though cop1 resolves",
         "lst.x",
         true,
         {{"lstcop1.x", {"10.0.0.1"}}, {"lst.x", {"10.0.0.2"}}},
         "lstcoplast.x"},
        {"empty host", "", false, {}, ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        TableResolver table;
        table.mapNames = c.mapNames;
        auto r = discoverCops(*session(c.sHost, true, c.bCopLast), table.fn());
        ASSERT_FALSE(r);
        const std::string& sText = r.error().text();
        // The line break in the searched text pins the end of the name, so a longer name with the
        // same beginning does not match.
        EXPECT_NE(
            sText.find("[Quendral SQL Driver] Hostname lookup failed for " + c.sFailedName + "\n"),
            std::string::npos)
            << sText;
        EXPECT_NE(sText.find("Caused by lookup " + c.sFailedName), std::string::npos) << sText;
    }
}

TEST(CopDiscovery, FailedDiscoveryDoesNotMoveTheRotation) {
    TableResolver table;
    table.mapNames = {
        {"frz.x", {"10.0.0.9"}}, {"frzcop1.x", {"10.0.3.1"}}, {"frzcop2.x", {"10.0.3.2"}}};
    auto first = discoverCops(*session("frz.x"), table.fn());
    ASSERT_TRUE(first);
    TableResolver broken;  // knows nothing: the host lookup fails
    ASSERT_FALSE(discoverCops(*session("frz.x"), broken.fn()));
    auto second = discoverCops(*session("frz.x"), table.fn());
    ASSERT_TRUE(second);
    // Two COPs make this check sharp: one step changes the first address, while a step counted for
    // the failed call would make two and lead back to the same one.
    EXPECT_NE(first->front().m_sAddress, second->front().m_sAddress);
}

TEST(CopDiscovery, WildcardNameServiceIsBounded) {
    TableResolver table;
    // Must be set before fn(), which copies the flag.
    table.bWildcard = true;  // every name resolves, always to the same address
    auto r = discoverCops(*session("wild.x"), table.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);  // one address, listed once
    // No lookup ever fails here, so only the limit on names can end the search. Finding no new
    // address does not end it earlier.
    EXPECT_EQ(table.asAsked->size(), kMaxCopNames);
}

TEST(CopDiscovery, SystemResolverForLoopback) {
    // Leaves out the resolver argument, so the default one is used.
    auto r = discoverCops(*session("127.0.0.1"));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], (nameAddress{"127.0.0.1", "127.0.0.1"}));
}

// Under the open's budget no lookup begins once it ended: a budget spent during the first
// COP name's lookup ends the discovery with the interrupt error, the host name never asked;
// one spent before anything asks nothing.
TEST(CopDiscovery, NoLookupBeginsOnceTheBudgetIsSpent) {
    for (const bool bSpentBefore : {false, true}) {
        SCOPED_TRACE(bSpentBefore ? "spent before" : "spent during the first lookup");
        auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
        TableResolver table;
        table.mapNames = {
            {"bud.x", {"10.0.0.1"}}, {"budcop1.x", {"10.0.0.2"}}, {"budcop2.x", {"10.0.0.3"}}};
        const HostResolver inner = table.fn();
        // Looks the name up first and cancels afterwards, so the first lookup is recorded and
        // succeeds, and the budget is already spent when the second would begin.
        const HostResolver spending = [&, cancel = cancel](std::string_view sName) {
            auto r = inner(sName);
            cancel();
            return r;
        };
        if (bSpentBefore)
            cancel();
        auto r = discoverCops(*session("bud.x"), spending, ctx);
        // The address found for budcop1.x is not returned as a partial result.
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("[Error 530]"), std::string::npos) << r.error().text();
        // The list ends at budcop1.x: neither the next COP nor the fallback to bud.x is tried.
        EXPECT_EQ(*table.asAsked, bSpentBefore ? std::vector<std::string>{}
                                               : std::vector<std::string>{"budcop1.x"});
    }
}
