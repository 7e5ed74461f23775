// What of a request stands when the automatic commit after it did not run: the part a commit
// of its own made stand, from what each statement did.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quendralsql/QuendralRowsOutcome.h"
#include "quendralsql/QuendralRowsResponse.h"

namespace quendralsql {
namespace {

using E = StatementEffect;

TEST(CommittedPart, IsWhatACommitOfTheRequestsOwnCommittedOfItsWork) {
    // bAnsi tells the two transaction modes apart, "A" and "T" in the names. uRead is how many
    // statements have had their outcome read; the effects after them come from the SQL text. In
    // the result uThrough counts statements from the start, and no value means that no work was
    // committed.
    struct Case {
        const char* sName;
        bool bAnsi;
        std::vector<E> aEffects;
        std::size_t uRead;
        std::optional<CommittedPart> expected;
    };
    // In T mode, work outside BT ... ET commits by itself once a transaction has ended: in Begin,
    // Work, Commit, Work, Begin, Work the fourth statement stands, hence 4. Nested BTs need as
    // many ETs, so one ET after two BTs commits nothing. A commit beyond uRead still counts, but
    // bSure is then false.
    const std::vector<Case> aCases = {
        {"A, work, COMMIT, work", true, {E::Work, E::Commit, E::Work}, 3, {{2, true}}},
        {"A, two commits: up to the last", true,
         {E::Work, E::Commit, E::Work, E::Commit, E::Work}, 5, {{4, true}}},
        {"A, no commit", true, {E::Work, E::Work}, 2, std::nullopt},
        {"A, the commit first", true, {E::Commit, E::Work, E::Work}, 3, std::nullopt},
        {"A, a query before the commit", true, {E::None, E::Commit, E::Work}, 3, std::nullopt},
        {"T, BT work ET BT work", false, {E::Begin, E::Work, E::Commit, E::Begin, E::Work}, 5,
         {{3, true}}},
        {"T, work outside BT ... ET is a transaction of its own", false,
         {E::Begin, E::Work, E::Commit, E::Work, E::Begin, E::Work}, 6, {{4, true}}},
        {"T, work before the first BT joins its transaction", false,
         {E::Work, E::Begin, E::Work}, 3, std::nullopt},
        {"T, work before the first BT stands with its ET", false,
         {E::Work, E::Work, E::Begin, E::Work, E::Commit, E::Work, E::Begin, E::Work}, 8,
         {{6, true}}},
        {"T, an empty BT ... ET", false, {E::Begin, E::Commit, E::Begin, E::Work}, 4,
         std::nullopt},
        {"T, nested BTs left open", false, {E::Begin, E::Begin, E::Work, E::Commit, E::Work}, 5,
         std::nullopt},
        {"A, the commit told by the text", true, {E::Work, E::None, E::Commit, E::Work}, 2,
         {{3, false}}},
        {"A, work told by the text", true, {E::None, E::MaybeWork, E::Commit, E::Work}, 1,
         {{3, false}}},
        {"A, a query told by the text", true, {E::None, E::None, E::Commit, E::Work}, 1,
         std::nullopt},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const auto part = committedPart(c.aEffects, c.uRead, false, c.bAnsi);
        // Both sides must agree on having a value before either is dereferenced below.
        ASSERT_EQ(part.has_value(), c.expected.has_value());
        if (part) {
            EXPECT_EQ(part->uThrough, c.expected->uThrough);
            EXPECT_EQ(part->bSure, c.expected->bSure);
        }
    }
    // statements of which nothing is known may have committed anything
    for (const bool bAnsi : {true, false}) {
        // A lone None would give no part. The third argument, true, overrides that and yields an
        // unsure part through statement 0.
        const auto part = committedPart(std::vector<E>{E::None}, 1, true, bAnsi);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->uThrough, 0u);
        EXPECT_FALSE(part->bSure);
    }
}

TEST(CommittedPart, AStatementsEffectFollowsFromItsActivity) {
    struct Case {
        std::uint16_t uType;
        std::uint64_t uCount;
        E expected;
    };
    // For an INSERT the row count decides: 0 rows is no effect, 1 row is work. CREATE TABLE is
    // work although its count is 0, and a query stays None with 5 rows.
    const Case aCases[] = {
        {1, 5, E::None},     // a query
        {2, 0, E::None},     // an INSERT of no row
        {2, 1, E::Work},     // an INSERT
        {3, 0, E::None},     // an UPDATE of no row
        {5, 7, E::Work},     // a DELETE
        {6, 0, E::Work},     // CREATE TABLE
        {26, 0, E::Begin},   // BT
        {27, 0, E::Commit},  // ET
        {90, 0, E::Commit},  // COMMIT
        {49, 0, E::None},    // SHOW
    };
    for (const Case& c : aCases)
        EXPECT_EQ(effectOfStatement(c.uType, c.uCount), c.expected) << c.uType << " " << c.uCount;
}

}  // namespace
}  // namespace quendralsql
