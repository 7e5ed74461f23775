// The generic SQL access layer against a scripted fake driver: registry and
// lazy open, arguments, result sets, the rules by which rows close
// themselves, cancellation from other threads, connection close and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Context.h"
#include "platform/sql.h"

namespace {

using namespace platform;
using namespace platform::sql;
using namespace std::chrono_literals;

// Guard against hangs only; nothing here measures speed.
constexpr auto kGuard = 60s;

// Checks the predicate before it looks at the clock, so a condition that comes true during the
// last sleep still counts. It gives false once kGuard has passed, which lets a test fail through
// its ASSERT and not hang.
template <class Pred>
bool waitUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A one-shot gate: a driver call announces that it entered and waits until
// the test opens the gate.
class Gate {
public:
    // Marks the entry and then sleeps until open() was called. Both flags stay set afterwards, so
    // a gate left in the Probe lets later driver calls straight through.
    void enterAndWait() {
        std::unique_lock lock(m_mutex);
        m_bEntered = true;
        // One condition variable serves both sides, the test waiting for the entry and the driver
        // call waiting for the opening, so the waiters have to be woken together and recheck their
        // own flag.
        m_cv.notify_all();
        // The wait gives the mutex back, which is what lets open() and waitEntered() in. Its
        // result is ignored: after kGuard the driver call simply goes on. That bound matters when
        // an ASSERT leaves a test early with the gate shut, because the future from std::async
        // waits for its thread on destruction.
        m_cv.wait_for(lock, kGuard, [this] { return m_bOpen; });
    }
    // Returns at once if the entry happened before this call, since the flag is kept. False means
    // that no driver call arrived within kGuard.
    bool waitEntered() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kGuard, [this] { return m_bEntered; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bEntered = false;
    bool m_bOpen = false;
};

// One scripted result set. With the default arguments FakeSet{} has no columns, no rows and no
// failure. A row may hold fewer values than there are columns; FakeRows::Next fills the rest with
// Value().
struct FakeSet {
    FakeSet(std::vector<std::string> asColsIn = {}, std::vector<std::vector<Value>> aRowsIn = {},
            std::optional<std::string> sFail = std::nullopt)
        : asCols(std::move(asColsIn)),
          aRows(std::move(aRowsIn)),
          sFailAfterRows(std::move(sFail)) {}

    std::vector<std::string> asCols;
    std::vector<std::vector<Value>> aRows;
    std::optional<std::string> sFailAfterRows;  // Next fails instead of reporting the end
};

// What the fake driver does, and what it saw. Shared by the test and every
// object the driver makes.
struct Probe {
    // behaviour
    std::vector<FakeSet> aSets{FakeSet{{"a"}, {{Value(1)}, {Value(2)}}}};
    // Read by makeRows when a query makes its rows, so a change affects later queries and not rows
    // that are already open.
    bool bMultipleSets = true;  // rows offer RowsNextResultSet
    // Takes precedence over bNextResultSetEnds and over the sets still left, as NextResultSet
    // looks at it first.
    std::optional<std::string> sNextResultSetError;
    bool bNextResultSetEnds = false;  // NextResultSet reports the end at once
    std::optional<std::string> sRowsCloseError;
    std::optional<std::string> sConnCloseError;
    // Open counts the attempt before it returns this error, so nOpens includes the failed opens.
    std::optional<std::string> sOpenError;
    std::optional<std::string> sCheckError;
    std::shared_ptr<Gate> pNextGate;   // Next waits here (not watching its context)
    std::shared_ptr<Gate> pQueryGate;  // QueryContext announces entry here
    // The connections end the calls whose context ended before they ran
    // themselves, and make their own closed error (SettlingConn).
    bool bSettlingConns = false;
    bool bValid = true;
    std::optional<std::string> sResetError;
    // Stretches the calls that hold a CallScope, so that two overlapping ones would have time to
    // meet and show up in nMaxInCall.
    bool bSlowCalls = false;

    // observations
    std::atomic<int> nOpens{0};
    // The counters are atomic because driver calls come from the test's threads and from the
    // thread that closes cancelled rows, while the test reads them without taking the mutex.
    std::atomic<int> nConnCloses{0};
    std::atomic<int> nRowsCloses{0};
    std::atomic<int> nStmtCloses{0};
    std::atomic<int> nPings{0};
    std::atomic<int> nResets{0};
    std::atomic<int> nInCall{0};
    // Highest value nInCall has reached. A value of 1 means that no two calls holding a CallScope
    // overlapped. Connection opens, closes and resets and the statement calls hold none, so they
    // do not show here.
    std::atomic<int> nMaxInCall{0};
    // Guards aSeenArgs, asQueries and rowsCloseThread. FakeRows::Close and record() take it, so a
    // test must not hold it while it calls into the layer in a way that can reach them.
    std::mutex mutex;
    std::vector<driver::NamedValues> aSeenArgs;
    std::vector<std::string> asQueries;
    std::thread::id rowsCloseThread;

    // Adds to both vectors under one lock, so the same index in asQueries and aSeenArgs belongs to
    // the same call.
    void record(const std::string& sQuery, const driver::NamedValues& aArgs) {
        std::lock_guard lock(mutex);
        asQueries.push_back(sQuery);
        aSeenArgs.push_back(aArgs);
    }
};

// Counts how many driver calls run at once.
class CallScope {
public:
    // Counts the call in and raises the recorded maximum if this call set a new one.
    explicit CallScope(Probe& probe) : m_probe(probe) {
        const int n = ++m_probe.nInCall;
        int nMax = m_probe.nMaxInCall.load();
        // A failed exchange reloads nMax, and the loop ends once another thread has stored a value
        // at least as high. With n = 2 and a stored 1, this thread stores 2; if another thread
        // stores 3 first, nMax becomes 3 and nothing is written.
        while (n > nMax && !m_probe.nMaxInCall.compare_exchange_weak(nMax, n)) {
        }
        // The sleep comes after the count went up, so a concurrent call entering during it sees
        // this one.
        if (m_probe.bSlowCalls) {
            std::this_thread::sleep_for(200us);
        }
    }
    ~CallScope() { --m_probe.nInCall; }

private:
    Probe& m_probe;
};

// The tests compare the addresses of these two objects, so FakeRows has to hand out these very
// objects and not equal copies.
ScanTypeInfo g_scanInt{"int"};
ScanTypeInfo g_scanText{"text"};

// Plays the script in Probe::aSets through two positions, m_uSet and m_uRow. The script is read
// from the Probe at each call and not copied, so replacing aSets changes what open rows deliver.
// This class does not offer further result sets; FakeMultiRows adds that.
class FakeRows : public driver::Rows,
                 public driver::RowsColumnTypeScanType,
                 public driver::RowsColumnTypeDatabaseTypeName,
                 public driver::RowsColumnTypeLength,
                 public driver::RowsColumnTypeNullable,
                 public driver::RowsColumnTypePrecisionScale {
public:
    explicit FakeRows(std::shared_ptr<Probe> pProbe) : m_pProbe(std::move(pProbe)) {}

    std::vector<std::string> Columns() override {
        CallScope scope(*m_pProbe);
        return set() ? set()->asCols : std::vector<std::string>{};
    }
    Status Close() override {
        CallScope scope(*m_pProbe);
        // Counted before the scripted failure is looked at, so a close that fails counts as a
        // close too.
        ++m_pProbe->nRowsCloses;
        {
            std::lock_guard lock(m_pProbe->mutex);
            m_pProbe->rowsCloseThread = std::this_thread::get_id();
        }
        if (m_pProbe->sRowsCloseError) {
            return std::unexpected(Error(*m_pProbe->sRowsCloseError));
        }
        return {};
    }
    // Delivers the row at m_uRow and moves on. The default script gives 1, then 2, then EndOfRows;
    // m_uRow stays at 2, so further calls give the end again.
    CursorResult Next(std::vector<Value>& dest) override {
        CallScope scope(*m_pProbe);
        // The gate comes before the script is read, so a call held here has not yet moved the
        // position, and it still delivers its row after the gate opens.
        if (m_pProbe->pNextGate) {
            m_pProbe->pNextGate->enterAndWait();
        }
        const FakeSet* pSet = set();
        // A position past the last set reads as the end of rows, as does a set without rows. A
        // scripted failure takes the place of that end and is returned again on a repeated call.
        if (!pSet || m_uRow >= pSet->aRows.size()) {
            if (pSet && pSet->sFailAfterRows) {
                return std::unexpected(Error(*pSet->sFailAfterRows));
            }
            return Cursor::EndOfRows;
        }
        // The caller has to size dest to the column count beforehand; the loop below fills exactly
        // dest.size() places.
        EXPECT_EQ(dest.size(), pSet->asCols.size());
        const auto& row = pSet->aRows[m_uRow++];
        for (std::size_t i = 0; i < dest.size(); ++i) {
            dest[i] = i < row.size() ? row[i] : Value();
        }
        return Cursor::Advanced;
    }
    // The column descriptions depend on the index alone and not on the script: column 0 is an
    // integer with precision 10 and scale 2 and no length, and the later columns are text of
    // length 100.
    ScanType ColumnTypeScanType(std::size_t i) override {
        return i == 0 ? &g_scanInt : &g_scanText;
    }
    std::string ColumnTypeDatabaseTypeName(std::size_t i) override {
        return i == 0 ? "INTEGER" : "VARCHAR";
    }
    driver::ColumnLength ColumnTypeLength(std::size_t i) override {
        return i == 0 ? driver::ColumnLength{0, false} : driver::ColumnLength{100, true};
    }
    // The first member says whether the column is nullable, the second whether that is known.
    // Column 0 is thus known to be not nullable, which a test can tell apart from not known.
    driver::ColumnNullable ColumnTypeNullable(std::size_t i) override { return {i != 0, true}; }
    driver::ColumnPrecisionScale ColumnTypePrecisionScale(std::size_t i) override {
        return i == 0 ? driver::ColumnPrecisionScale{10, 2, true} : driver::ColumnPrecisionScale{};
    }

protected:
    // Points into the Probe's vector, so the result holds only until aSets is replaced. It is null
    // when m_uSet lies outside the script, for example when the script is empty.
    const FakeSet* set() const {
        return m_uSet < m_pProbe->aSets.size() ? &m_pProbe->aSets[m_uSet] : nullptr;
    }
    std::shared_ptr<Probe> m_pProbe;
    std::size_t m_uSet = 0;
    std::size_t m_uRow = 0;
};

class FakeMultiRows : public FakeRows, public driver::RowsNextResultSet {
public:
    using FakeRows::FakeRows;
    // Adding to the index, and not taking 1 from the size, keeps an empty script right: 1 < 0 is
    // false, while an unsigned 0 - 1 would wrap to a huge number.
    bool HasNextResultSet() override { return m_uSet + 1 < m_pProbe->aSets.size(); }
    CursorResult NextResultSet() override {
        CallScope scope(*m_pProbe);
        if (m_pProbe->sNextResultSetError) {
            return std::unexpected(Error(*m_pProbe->sNextResultSetError));
        }
        // The flag allows a driver that promised another set through HasNextResultSet and then
        // reports the end when it is asked to move there.
        if (m_pProbe->bNextResultSetEnds || !HasNextResultSet()) {
            return Cursor::EndOfRows;
        }
        ++m_uSet;
        // Without this the new set would start at the old row position: after a set of two rows, a
        // following set of one row would look empty.
        m_uRow = 0;
        return Cursor::Advanced;
    }
};

// The two kinds differ in whether the object implements driver::RowsNextResultSet at all, which is
// a different case from implementing it and having no further set.
std::shared_ptr<driver::Rows> makeRows(const std::shared_ptr<Probe>& pProbe) {
    if (pProbe->bMultipleSets) {
        return std::make_shared<FakeMultiRows>(pProbe);
    }
    return std::make_shared<FakeRows>(pProbe);
}

// Gives back the number it was made with. It overrides nothing for the last insert id, and
// ExecAndPing expects the text for an unsupported call there.
class FakeResult : public driver::Result {
public:
    explicit FakeResult(std::int64_t n) : m_n(n) {}
    std::expected<std::int64_t, Error> RowsAffected() override { return m_n; }

private:
    std::int64_t m_n;
};

// A connection that offers every optional interface the layer uses.
class FakeConn : public driver::Conn,
                 public driver::QueryerContext,
                 public driver::ExecerContext,
                 public driver::Pinger,
                 public driver::NamedValueChecker,
                 public driver::SessionResetter,
                 public driver::Validator {
public:
    explicit FakeConn(std::shared_ptr<Probe> pProbe) : m_pProbe(std::move(pProbe)) {}

    // This connection runs queries and execs directly. Failing here makes a test notice if the
    // layer took the way through a prepared statement instead.
    driver::PrepareResult Prepare(const std::string&) override {
        return std::unexpected(Error("fake: prepare not used"));
    }
    Status Close() override {
        // Counted before the scripted error, so failed closes count too.
        ++m_pProbe->nConnCloses;
        if (m_pProbe->sConnCloseError) {
            return std::unexpected(Error(*m_pProbe->sConnCloseError));
        }
        return {};
    }
    // The query text selects the behaviour: "block" waits for the end of the context, "fail"
    // returns an error with rows attached, and other texts return rows from the script. The call
    // is recorded first, so failing queries are noted as well.
    driver::QueryResult QueryContext(const ContextPtr& ctx, const std::string& sQuery,
                                     const driver::NamedValues& aArgs) override {
        CallScope scope(*m_pProbe);
        m_pProbe->record(sQuery, aArgs);
        if (sQuery == "block") {
            // Waits on the network until the context is done, as a request
            // with a cancel watcher does.
            if (m_pProbe->pQueryGate) {
                // The gate serves here to announce the entry and not to hold the call, so a helper
                // thread opens it. If the helper runs first, m_bOpen is already set and
                // enterAndWait returns at once. The lambda holds its own pointer, as the detached
                // thread may outlive this call.
                std::thread([g = m_pProbe->pQueryGate] { g->open(); }).detach();
                m_pProbe->pQueryGate->enterAndWait();
            }
            // The result is not looked at: the same error follows whether the context ended or
            // kGuard ran out.
            ctx->waitFor(kGuard);
            return std::unexpected(Error("[Error 530] The request was canceled."));
        }
        if (sQuery == "fail") {
            // The failure carries rows besides the error. The caller of the driver has to close
            // them, which FailedQueryRowsAreClosedByTheLayer checks through nRowsCloses.
            return std::unexpected(
                driver::QueryFailure(Error("[Error 3807] Object missing."), makeRows(m_pProbe)));
        }
        return makeRows(m_pProbe);
    }
    driver::ExecResult ExecContext(const ContextPtr&, const std::string& sQuery,
                                   const driver::NamedValues& aArgs) override {
        CallScope scope(*m_pProbe);
        m_pProbe->record(sQuery, aArgs);
        // Ten affected rows per argument, so the count shows that the arguments arrived: two
        // arguments give 20.
        return std::make_shared<FakeResult>(static_cast<std::int64_t>(aArgs.size()) * 10);
    }
    Status Ping(const ContextPtr&) override {
        CallScope scope(*m_pProbe);
        ++m_pProbe->nPings;
        return {};
    }
    // The argument comes by reference and could be converted here. Leaving it alone is what lets a
    // test see an int8 arrive as an int8; on PlainConn, which has no checker, an int16 arrives as
    // an int64.
    Status CheckNamedValue(driver::NamedValue&) override {
        if (m_pProbe->sCheckError) {
            return std::unexpected(Error(*m_pProbe->sCheckError));
        }
        return {};  // accepts every kind unchanged
    }
    bool IsValid() override { return m_pProbe->bValid; }
    Status ResetSession(const ContextPtr&) override {
        // Failed resets count too, as the error is returned after the count.
        ++m_pProbe->nResets;
        if (m_pProbe->sResetError) {
            return std::unexpected(Error(*m_pProbe->sResetError));
        }
        return {};
    }

private:
    std::shared_ptr<Probe> m_pProbe;
};

// A connection that takes the queries and execs whose context ended before
// they ran (it ends them with its own error and notes them, running nothing)
// and makes its own error for a call on a closed connection.
class SettlingConn : public FakeConn,
                     public driver::EndedContextTaker,
                     public driver::ClosedErrorMaker {
public:
    // Differs from kContextCanceled and from the text FakeConn uses for "block", so a test can
    // tell from the error alone who ended the call.
    static constexpr const char* kEnded = "[Error 530] The driver ended it.";
    static constexpr const char* kClosed = "[Session 7] [Quendral SQL Driver] Connection is closed";

    // The base is initialised first and takes a copy; the move into the own member comes after it.
    // FakeConn keeps its pointer private, hence a second one to the same Probe.
    explicit SettlingConn(std::shared_ptr<Probe> pProbe)
        : FakeConn(pProbe), m_pProbe(std::move(pProbe)) {}

    driver::QueryResult QueryContext(const ContextPtr& ctx, const std::string& sQuery,
                                     const driver::NamedValues& aArgs) override {
        // An ended call returns before FakeConn records it, so it appears in asQueries once, as
        // "ended <query>", and does not appear under its plain text.
        if (ended(ctx, sQuery, aArgs)) {
            return std::unexpected(Error(kEnded));
        }
        return FakeConn::QueryContext(ctx, sQuery, aArgs);
    }
    driver::ExecResult ExecContext(const ContextPtr& ctx, const std::string& sQuery,
                                   const driver::NamedValues& aArgs) override {
        if (ended(ctx, sQuery, aArgs)) {
            return std::unexpected(Error(kEnded));
        }
        return FakeConn::ExecContext(ctx, sQuery, aArgs);
    }
    Error ClosedError() override { return Error(kClosed); }

private:
    // Whether the call's context has ended (then noted as "ended <query>").
    bool ended(const ContextPtr& ctx, const std::string& sQuery, const driver::NamedValues& aArgs) {
        // A context that is still running leaves no trace here; the call then goes on to FakeConn,
        // which records it.
        if (!ctx->done()) {
            return false;
        }
        m_pProbe->record("ended " + sQuery, aArgs);
        return true;
    }

    std::shared_ptr<Probe> m_pProbe;
};

// A minimal connection: queries only through prepared statements.
class FakeStmt : public driver::Stmt {
public:
    // Keeps the query text because the arguments arrive later, in Exec or Query. Recording happens
    // there and not in Prepare, so a statement closed without being run shows up in nStmtCloses
    // but not in asQueries.
    FakeStmt(std::shared_ptr<Probe> pProbe, std::string sQuery, int nInputs)
        : m_pProbe(std::move(pProbe)), m_sQuery(std::move(sQuery)), m_nInputs(nInputs) {}
    Status Close() override {
        ++m_pProbe->nStmtCloses;
        return {};
    }
    int NumInput() override { return m_nInputs; }
    driver::ExecResult Exec(const driver::NamedValues& aArgs) override {
        m_pProbe->record(m_sQuery, aArgs);
        return std::make_shared<FakeResult>(1);
    }
    driver::QueryResult Query(const driver::NamedValues& aArgs) override {
        m_pProbe->record(m_sQuery, aArgs);
        return makeRows(m_pProbe);
    }

private:
    std::shared_ptr<Probe> m_pProbe;
    std::string m_sQuery;
    int m_nInputs;
};

class PlainConn : public driver::Conn {
public:
    explicit PlainConn(std::shared_ptr<Probe> pProbe) : m_pProbe(std::move(pProbe)) {}
    driver::PrepareResult Prepare(const std::string& sQuery) override {
        // The text "two args" makes a statement that reports 2 inputs. The -1 given for other
        // texts stands for a count the statement does not know, so no argument count is checked
        // for them.
        return std::make_shared<FakeStmt>(m_pProbe, sQuery, sQuery == "two args" ? 2 : -1);
    }
    Status Close() override {
        ++m_pProbe->nConnCloses;
        return {};
    }

private:
    std::shared_ptr<Probe> m_pProbe;
};

// Makes the connections for one test. The Probe is shared with them, so the test can change the
// behaviour of a connection after it was opened.
class FakeDriver : public driver::Driver {
public:
    FakeDriver(std::shared_ptr<Probe> pProbe, bool bPlain)
        : m_pProbe(std::move(pProbe)), m_bPlain(bPlain) {}
    std::expected<std::shared_ptr<driver::Conn>, Error> Open(const std::string& sName) override {
        ++m_pProbe->nOpens;
        // EXPECT_EQ does not leave the function, so a wrong name is reported and the open still
        // goes on.
        EXPECT_EQ(sName, "{\"host\":\"db\"}");
        if (m_pProbe->sOpenError) {
            return std::unexpected(Error(*m_pProbe->sOpenError));
        }
        // The connection class is chosen at the open, with bPlain before bSettlingConns. Setting
        // bSettlingConns later has no effect on a session that is already open.
        if (m_bPlain) {
            return std::make_shared<PlainConn>(m_pProbe);
        }
        if (m_pProbe->bSettlingConns) {
            return std::make_shared<SettlingConn>(m_pProbe);
        }
        return std::make_shared<FakeConn>(m_pProbe);
    }

private:
    std::shared_ptr<Probe> m_pProbe;
    bool m_bPlain;
};

// Each test files its own driver under a fresh name (the registry has no
// removal, as drivers stay for the life of the process).
class SqlLayer : public ::testing::Test {
protected:
    void SetUp() override { openDb(false); }

    // Builds a new Probe, driver and pDb for the test. The ASSERT macros return from this function
    // on failure, which is why it returns void.
    void openDb(bool bPlain) {
        // Static, so the number goes on counting across the tests of one process: fake-1, fake-2
        // and so on. A repeated name would be refused by registerDriver.
        static std::atomic<int> g_nDriver{0};
        pProbe = std::make_shared<Probe>();
        sDriver = "fake-" + std::to_string(++g_nDriver);
        ASSERT_TRUE(registerDriver(sDriver, std::make_shared<FakeDriver>(pProbe, bPlain)));
        auto r = DB::Open(sDriver, "{\"host\":\"db\"}");
        ASSERT_TRUE(r.has_value());
        pDb = *r;
    }

    // A failure is reported here and null is returned. The error text after << is evaluated only
    // when the check fails, so r.error() is not touched on a result that holds a value.
    std::shared_ptr<Conn> conn(const ContextPtr& ctx = Context::background()) {
        auto r = pDb->Conn(ctx);
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r ? *r : nullptr;
    }

    // Reports a failed query as a test failure, so a test that expects an error calls QueryContext
    // itself.
    std::shared_ptr<Rows> query(Conn& con, const ContextPtr& ctx, const std::string& sQuery = "q",
                                std::vector<Value> aArgs = {}) {
        auto r = con.QueryContext(ctx, sQuery, std::move(aArgs));
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r ? *r : nullptr;
    }

    // Reads the current result set to its end. If it is the last one, the rows close themselves on
    // the way, so the columns have to be fetched before the loop: afterwards Columns() gives an
    // error.
    std::vector<std::vector<Value>> readSet(Rows& rows) {
        std::vector<std::vector<Value>> aRows;
        auto cols = rows.Columns();
        EXPECT_TRUE(cols.has_value());
        while (rows.Next()) {
            // Scan refuses a destination whose size differs from the column count, so a row is
            // made to fit.
            std::vector<Value> row(cols->size());
            EXPECT_TRUE(rows.Scan(row));
            aRows.push_back(row);
        }
        return aRows;
    }

    std::shared_ptr<Probe> pProbe;
    std::string sDriver;
    std::shared_ptr<DB> pDb;
};

// ---- registry and open -------------------------------------------------------

TEST_F(SqlLayer, RegistryRefusesBadOrDuplicateNames) {
    auto pDriver = std::make_shared<FakeDriver>(pProbe, false);
    // Registering under a taken name fails even though the driver object is a different one.
    EXPECT_EQ(registerDriver(sDriver, pDriver).error().text(),
              "sql: driver \"" + sDriver + "\" is already registered");
    EXPECT_FALSE(registerDriver("", pDriver));
    EXPECT_FALSE(registerDriver("fake-null", nullptr));
    EXPECT_EQ(lookupDriver("fake-null"), nullptr);
    const auto asNames = drivers();
    // Looks for this test's name and not for an exact list, since the drivers of tests that ran
    // earlier in the process are still registered.
    EXPECT_NE(std::find(asNames.begin(), asNames.end(), sDriver), asNames.end());
    EXPECT_TRUE(std::is_sorted(asNames.begin(), asNames.end()));

    auto rUnknown = DB::Open("no-such-driver", "{}");
    ASSERT_FALSE(rUnknown);
    EXPECT_EQ(rUnknown.error().text(), "sql: unknown driver \"no-such-driver\"");
}

TEST_F(SqlLayer, OpenIsLazyAndEachConnIsOneSession) {
    EXPECT_EQ(pProbe->nOpens, 0);
    // Held to the end of the test: with this session in use, the next Conn() has to open a new one
    // and so meets the scripted open error.
    auto con = conn();
    EXPECT_EQ(pProbe->nOpens, 1);

    // The driver's open failure reaches the caller unchanged.
    pProbe->sOpenError = "[Version 1] [Session 0] [Quendral SQL Driver] [Error 544] No logon.";
    auto r = pDb->Conn(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *pProbe->sOpenError);

    // A done context takes no session.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto rDone = pDb->Conn(ctx);
    ASSERT_FALSE(rDone);
    EXPECT_EQ(rDone.error().text(), kContextCanceled);
    // The count of 2 is the first open plus the failed one. The call with the done context added
    // none, so it did not reach the driver's Open.
    EXPECT_EQ(pProbe->nOpens, 2);
}

// ---- arguments -----------------------------------------------------------------

TEST_F(SqlLayer, ArgumentsReachTheDriverUnchangedWithOrdinals) {
    auto con = conn();
    const TypedPtr pTyped = std::make_shared<TypedValue>();
    const Batch batch = makeBatch({{Value(1), Value("a")}, {Value(2), Value()}});
    auto rows = query(*con, Context::background(), "SELECT ?",
                      {Value(std::int8_t{-1}), Value(), Value(pTyped), Value("t")});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Close());
    auto rowsBatch = query(*con, Context::background(), "INSERT", {Value(batch)});
    ASSERT_TRUE(rowsBatch);

    // Declared after the rows and the connection, so it is released before they are destroyed.
    // FakeRows::Close takes the same mutex, and a close made while dropping them would otherwise
    // wait for this very lock.
    std::lock_guard lock(pProbe->mutex);
    ASSERT_EQ(pProbe->aSeenArgs.size(), 2u);
    const auto& a = pProbe->aSeenArgs[0];
    ASSERT_EQ(a.size(), 4u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Ordinals start at 1 while the index starts at 0, and arguments passed by position carry
        // an empty name.
        EXPECT_EQ(a[i].m_nOrdinal, static_cast<int>(i + 1));
        EXPECT_TRUE(a[i].m_sName.empty());
    }
    EXPECT_EQ(a[0].m_value, Value(std::int8_t{-1}));
    EXPECT_TRUE(a[1].m_value.isNull());
    EXPECT_EQ(a[2].m_value, Value(pTyped));  // the same object
    EXPECT_EQ(pProbe->aSeenArgs[1].size(), 1u);
    EXPECT_EQ(pProbe->aSeenArgs[1][0].m_value, Value(batch));
    EXPECT_EQ(pProbe->asQueries[0], "SELECT ?");
}

// Goes through three causes in turn: a failed argument check, a context that is already done and a
// closed connection.
TEST_F(SqlLayer, FailuresBeforeTheDriverRuns) {
    auto con = conn();
    // The driver's argument check fails with its own text.
    pProbe->sCheckError = "[Version 1] [Session 7] [Quendral SQL Driver] Connection is closed";
    // Passes one argument so that the driver's check has something to look at.
    auto r = con->QueryContext(Context::background(), "q", {Value(1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *pProbe->sCheckError);
    pProbe->sCheckError.reset();

    // A context that is already done runs nothing.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto rDone = con->QueryContext(ctx, "q");
    ASSERT_FALSE(rDone);
    EXPECT_EQ(rDone.error().text(), kContextCanceled);
    EXPECT_FALSE(con->ExecContext(ctx, "x"));
    EXPECT_FALSE(con->PingContext(ctx));
    // FakeConn records a query or exec as soon as it is called, so an empty list shows that
    // neither the failed check nor the done context let one through.
    EXPECT_TRUE(pProbe->asQueries.empty());

    // A closed connection refuses every call.
    ASSERT_TRUE(con->Close());
    EXPECT_EQ(con->QueryContext(Context::background(), "q").error().text(), kErrConnClosed);
    EXPECT_EQ(con->ExecContext(Context::background(), "q").error().text(), kErrConnClosed);
    EXPECT_EQ(con->PingContext(Context::background()).error().text(), kErrConnClosed);
    // A second close of a connection is an error, unlike a second close of rows, which succeeds.
    EXPECT_EQ(con->Close().error().text(), kErrConnClosed);
}

// A driver that ends the calls whose context ended before they ran itself is handed the
// queries and execs, ended before the call or while they waited for the session, and its
// error is the call's; a ping still ends in the layer. Its closed error is the one of a
// call on a closed connection.
TEST_F(SqlLayer, ADriverThatSettlesEndedCallsIsHandedThem) {
    // Has to come before conn(), because Open picks the connection class from it.
    pProbe->bSettlingConns = true;
    auto con = conn();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_EQ(con->QueryContext(ctx, "q").error().text(), SettlingConn::kEnded);
    EXPECT_EQ(con->ExecContext(ctx, "x").error().text(), SettlingConn::kEnded);
    EXPECT_EQ(con->PingContext(ctx).error().text(), kContextCanceled);
    EXPECT_EQ(pProbe->nPings, 0);

    // A query that waits for the session behind rows being read while its context ends.
    auto [ctxWaiting, cancelWaiting] = Context::withCancel(Context::background());
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);
    // Set after the query and before the reading thread starts: the query itself does not look at
    // this gate, and the new thread is sure to see it.
    pProbe->pNextGate = std::make_shared<Gate>();
    auto reading = std::async(std::launch::async, [&] { return rows->Next(); });
    // From here on the session is busy inside the driver's Next, so the query started below cannot
    // run until the gate opens.
    ASSERT_TRUE(pProbe->pNextGate->waitEntered());
    auto waiting = std::async(std::launch::async,
                              [&, c = ctxWaiting] { return con->QueryContext(c, "waited"); });
    // Whether the other thread is already waiting for the session or has not got that far makes no
    // difference: the context ends before the gate opens, so the query finds it ended when its
    // turn comes.
    cancelWaiting();
    pProbe->pNextGate->open();
    ASSERT_EQ(reading.wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(waiting.get().error().text(), SettlingConn::kEnded);
    {
        std::lock_guard lock(pProbe->mutex);
        // The plain "q" is the query that made the rows. There is no plain "x" or "waited", which
        // shows that the ended calls ran nothing.
        EXPECT_EQ(pProbe->asQueries,
                  (std::vector<std::string>{"ended q", "ended x", "q", "ended waited"}));
    }

    // Calls on the closed connection.
    ASSERT_TRUE(rows->Close());
    // The rows were closed just before; with open rows this call would wait.
    ASSERT_TRUE(con->Close());
    EXPECT_EQ(con->QueryContext(Context::background(), "q").error().text(), SettlingConn::kClosed);
    EXPECT_EQ(con->ExecContext(Context::background(), "x").error().text(), SettlingConn::kClosed);
    EXPECT_EQ(con->PingContext(Context::background()).error().text(), SettlingConn::kClosed);
}

// The caller gets an error and no rows, so it has nothing to close. The layer has to do it, or the
// connection would keep waiting for those rows.
TEST_F(SqlLayer, FailedQueryRowsAreClosedByTheLayer) {
    auto con = conn();
    auto r = con->QueryContext(Context::background(), "fail");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "[Error 3807] Object missing.");
    EXPECT_EQ(pProbe->nRowsCloses, 1);
    // Nothing is left open on the connection: Close does not wait.
    EXPECT_TRUE(con->Close());
}

// ---- result sets and scanning -------------------------------------------------------

TEST_F(SqlLayer, WalksSeveralResultSetsAndClosesAfterTheLast) {
    // Three sets, the middle one with neither columns nor rows. It must still be a stop of its own
    // in the walk and not be skipped.
    pProbe->aSets = {FakeSet{{"id", "name"}, {{Value(1), Value("a")}, {Value(2), Value()}}},
                     FakeSet{{}, {}}, FakeSet{{"n"}, {{Value(std::uint64_t{7})}}}};
    auto con = conn();
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);

    EXPECT_EQ(readSet(*rows),
              (std::vector<std::vector<Value>>{{Value(1), Value("a")}, {Value(2), Value()}}));
    // End of a set that has a successor: the rows stay open, no error.
    EXPECT_FALSE(rows->isClosed());
    EXPECT_FALSE(rows->Err());
    // Asking again after the end of a set neither runs on into the next set nor closes the rows;
    // moving on takes NextResultSet.
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->isClosed());

    ASSERT_TRUE(rows->NextResultSet());
    EXPECT_TRUE(rows->Columns()->empty());
    EXPECT_TRUE(readSet(*rows).empty());
    ASSERT_TRUE(rows->NextResultSet());
    EXPECT_EQ(*rows->Columns(), std::vector<std::string>{"n"});
    EXPECT_EQ(readSet(*rows), (std::vector<std::vector<Value>>{{Value(std::uint64_t{7})}}));

    // The end of the last set closes the rows without an error.
    EXPECT_TRUE(rows->isClosed());
    EXPECT_EQ(pProbe->nRowsCloses, 1);
    EXPECT_FALSE(rows->Err());
    // Once the rows ended cleanly, asking for another set gives false and leaves no error behind.
    EXPECT_FALSE(rows->NextResultSet());
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(rows->Columns().error().text(), kErrRowsClosed);
    EXPECT_TRUE(rows->Close());  // closing closed rows succeeds and does nothing
    EXPECT_EQ(pProbe->nRowsCloses, 1);
}

// The byte string in the script is built over a store the test keeps, so the test can check
// whether the scanned value still refers to that store.
TEST_F(SqlLayer, ScanCopiesTheCurrentRow) {
    auto pStore =
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 8, 7});
    const TypedPtr pTyped = std::make_shared<TypedValue>();
    pProbe->aSets = {FakeSet{{"b", "t"}, {{Value(Bytes(pStore, 0, 3)), Value(pTyped)}}}};
    auto con = conn();
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);

    std::vector<Value> row(2);
    // The rows start before the first row, so there is nothing to scan until Next has succeeded.
    EXPECT_EQ(rows->Scan(row).error().text(), kErrNoCurrentRow);
    ASSERT_TRUE(rows->Next());
    std::vector<Value> tooShort(1);
    // The refused scan does not use up the row: the next Scan, with two places, still gets it.
    EXPECT_EQ(rows->Scan(tooShort).error().text(), "sql: Scan expects 2 destination values, got 1");
    ASSERT_TRUE(rows->Scan(row));
    // Byte strings arrive as private copies; other values as delivered.
    ASSERT_NE(row[0].get<Bytes>(), nullptr);
    EXPECT_EQ(*row[0].get<Bytes>(), Bytes(std::vector<std::uint8_t>{9, 8, 7}));
    // The one-byte value is built over the original store just for this question. Equal contents
    // together with separate storage show a real copy.
    EXPECT_FALSE(row[0].get<Bytes>()->sharesStorageWith(Bytes(pStore, 0, 1)));
    EXPECT_EQ(row[1], Value(pTyped));
}

TEST_F(SqlLayer, ColumnTypesReportWhatTheDriverSays) {
    // A set without rows is enough, as the descriptions are available before the first Next.
    pProbe->aSets = {FakeSet{{"id", "name"}, {}}};
    auto con = conn();
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);
    auto types = rows->ColumnTypes();
    ASSERT_TRUE(types);
    ASSERT_EQ(types->size(), 2u);
    const ColumnType& id = (*types)[0];
    EXPECT_EQ(id.m_sName, "id");
    EXPECT_EQ(id.m_sDatabaseTypeName, "INTEGER");
    EXPECT_EQ(id.m_scanType, &g_scanInt);
    EXPECT_FALSE(id.m_bHasLength);
    EXPECT_TRUE(id.m_bHasPrecisionScale);
    EXPECT_EQ(id.m_nPrecision, 10);
    EXPECT_EQ(id.m_nScale, 2);
    EXPECT_TRUE(id.m_bHasNullable);
    EXPECT_FALSE(id.m_bNullable);
    const ColumnType& name = (*types)[1];
    EXPECT_EQ(name.m_scanType, &g_scanText);
    EXPECT_TRUE(name.m_bHasLength);
    EXPECT_EQ(name.m_nLength, 100);
    EXPECT_FALSE(name.m_bHasPrecisionScale);
    EXPECT_TRUE(name.m_bNullable);

    ASSERT_TRUE(rows->Close());
    EXPECT_EQ(rows->ColumnTypes().error().text(), kErrRowsClosed);
}

// ---- rows that close themselves --------------------------------------------------------

TEST_F(SqlLayer, RowsCloseThemselvesOnTheirEndOrAFailure) {
    const std::string sFail = "[Version 1] [Session 3] [Quendral Database] [Error 2616] Overflow.";
    // One way for rows to end. The first four settings go into the Probe or name the case, and
    // sErr is the error the rows must end with; empty means a clean end.
    struct Case {
        std::string sName;
        std::vector<FakeSet> aSets;
        bool bMultipleSets;
        std::optional<std::string> sNextResultSetError;
        bool bNextResultSetEnds;
        bool bCallNextResultSet;  // after the first set was read
        std::optional<std::string> sErr;
    };
    // Most cases have a second, empty FakeSet. With it the end of the first set does not close the
    // rows by itself, so the close comes from the event under test. In the last case that set is
    // in the script, but the rows cannot offer it, so they close at the end of the first.
    const std::vector<Case> aCases = {
        {"Next fails",
         {FakeSet{{"a"}, {{Value(1)}}, sFail}, FakeSet{}},
         true,
         {},
         false,
         false,
         sFail},
        {"NextResultSet fails", {FakeSet{{"a"}, {}}, FakeSet{}}, true, sFail, false, true, sFail},
        {"NextResultSet reports the end",
         {FakeSet{{"a"}, {}}, FakeSet{}},
         true,
         {},
         true,
         true,
         {}},
        {"last set ends", {FakeSet{{"a"}, {{Value(1)}}}}, true, {}, false, false, {}},
        {"rows without result sets end",
         {FakeSet{{"a"}, {}}, FakeSet{}},
         false,
         {},
         false,
         false,
         {}},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.sName);
        pProbe->aSets = c.aSets;
        pProbe->bMultipleSets = c.bMultipleSets;
        pProbe->sNextResultSetError = c.sNextResultSetError;
        pProbe->bNextResultSetEnds = c.bNextResultSetEnds;
        // Starts again from zero, so that the count of 1 expected below belongs to this case
        // alone.
        pProbe->nRowsCloses = 0;
        auto con = conn();
        auto rows = query(*con, Context::background());
        ASSERT_TRUE(rows);
        while (rows->Next()) {
        }
        if (c.bCallNextResultSet) {
            // Proves that the rows are still open before the call, so the close seen after it was
            // caused by NextResultSet.
            ASSERT_FALSE(rows->isClosed());
            EXPECT_FALSE(rows->NextResultSet());
        }
        EXPECT_TRUE(rows->isClosed());
        EXPECT_EQ(pProbe->nRowsCloses, 1);
        auto err = rows->Err();
        ASSERT_EQ(err.has_value(), c.sErr.has_value());
        if (err) {
            EXPECT_EQ(err->text(), *c.sErr);  // unchanged, and it stays
            EXPECT_EQ(rows->Columns().error().text(), *c.sErr);
            EXPECT_EQ(rows->ColumnTypes().error().text(), *c.sErr);
        }
        // After a clean end the last result set is still described, as an earlier one is
        // after its rows; until the owner closes the rows.
        const auto describedLast = [&] {
            // True while the column types can be had and show the single column "a", which the
            // first set has in each case. A refused ColumnTypes() gives false.
            auto types = rows->ColumnTypes();
            return types && types->size() == 1 && (*types)[0].m_sName == "a";
        };
        EXPECT_EQ(describedLast(), !c.sErr);
        EXPECT_FALSE(rows->Next());
        EXPECT_FALSE(rows->NextResultSet());
        // Asked a second time to show that Next and NextResultSet on closed rows do not throw the
        // description away.
        EXPECT_EQ(describedLast(), !c.sErr);
        EXPECT_TRUE(rows->Close());
        // The owner's Close ends the description even though the driver's rows were closed before,
        // and the count below shows that they are not closed again.
        EXPECT_FALSE(describedLast());
        EXPECT_EQ(pProbe->nRowsCloses, 1);
        EXPECT_TRUE(con->Close());  // nothing open: does not wait
    }
}

TEST_F(SqlLayer, CloseFailuresAreReportedNotSwallowed) {
    pProbe->sRowsCloseError = "[Error 9999] Cancel failed.";
    auto con = conn();
    // An explicit close returns the driver's failure once.
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Close().error().text(), *pProbe->sRowsCloseError);
    // The failure was handed out by the first close. The second finds the rows closed and has
    // nothing to report.
    EXPECT_TRUE(rows->Close());
    // A close the layer makes on its own at the end of the rows becomes
    // their error, as nobody else would hear of it.
    auto rowsAuto = query(*con, Context::background());
    ASSERT_TRUE(rowsAuto);
    // Reading to the end of the only set makes the layer close the rows, and the scripted close
    // error arises inside that last Next.
    while (rowsAuto->Next()) {
    }
    ASSERT_TRUE(rowsAuto->isClosed());
    ASSERT_TRUE(rowsAuto->Err());
    EXPECT_EQ(rowsAuto->Err()->text(), *pProbe->sRowsCloseError);
}

// ---- cancellation ------------------------------------------------------------------

TEST_F(SqlLayer, CancelClosesIdleRowsOffTheCancellingThread) {
    auto con = conn();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto rows = query(*con, ctx);
    ASSERT_TRUE(rows);
    // After this returns no driver call is running, so the close cannot be left to a thread that
    // is busy in Next.
    ASSERT_TRUE(rows->Next());

    cancel();
    // The close happens on another thread, so the test has to wait for it and cannot expect it
    // right after cancel().
    ASSERT_TRUE(waitUntil([&] { return pProbe->nRowsCloses.load() == 1; }));
    EXPECT_TRUE(rows->isClosed());
    {
        std::lock_guard lock(pProbe->mutex);
        EXPECT_NE(pProbe->rowsCloseThread, std::this_thread::get_id());
    }
    EXPECT_FALSE(rows->Next());
    ASSERT_TRUE(rows->Err());
    EXPECT_EQ(rows->Err()->text(), kContextCanceled);
    std::vector<Value> row(1);
    EXPECT_EQ(rows->Scan(row).error().text(), kContextCanceled);
    EXPECT_FALSE(rows->NextResultSet());
    // The refused calls after the cancel do not replace the error; the cause of the close stays
    // readable.
    EXPECT_EQ(rows->Err()->text(), kContextCanceled);
    EXPECT_TRUE(rows->Close());
    EXPECT_EQ(pProbe->nRowsCloses, 1);

    // A new context serves new requests on the same connection.
    auto rowsNew = query(*con, Context::background());
    ASSERT_TRUE(rowsNew);
    EXPECT_TRUE(rowsNew->Next());
}

TEST_F(SqlLayer, DeadlineClosesRowsWithItsOwnError) {
    auto con = conn();
    {
        // Deterministic: the context ends as a deadline does.
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto rows = query(*con, ctx);
        ASSERT_TRUE(rows);
        // Ends the context with the deadline state directly, so no timer is involved and the
        // outcome does not depend on the speed of the machine.
        ctx->finish(ContextState::DeadlineExceeded);
        ASSERT_TRUE(waitUntil([&] { return rows->isClosed(); }));
        ASSERT_TRUE(rows->Err());
        EXPECT_EQ(rows->Err()->text(), kContextDeadlineExceeded);
    }
    {
        // The real timer; on a slow machine it may expire before the query
        // runs, which the query then reports.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
        // Calls the connection directly and not through query(), which would count an early
        // deadline as a test failure.
        auto r = con->QueryContext(ctx, "q");
        if (!r) {
            EXPECT_EQ(r.error().text(), kContextDeadlineExceeded);
        } else {
            ASSERT_TRUE(waitUntil([&] { return (*r)->isClosed(); }));
            ASSERT_TRUE((*r)->Err());
            EXPECT_EQ((*r)->Err()->text(), kContextDeadlineExceeded);
        }
    }
}

TEST_F(SqlLayer, CancelReachesAQueryRunningInsideTheDriver) {
    // Has to be in place before the query starts, as the "block" branch looks at it once, on
    // entry.
    pProbe->pQueryGate = std::make_shared<Gate>();
    auto con = conn();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto fut = std::async(std::launch::async,
                          [&, c = ctx] { return con->QueryContext(c, "block", {Value(1)}); });
    // Cancelling before the query is inside the driver would test another path, where the layer
    // itself ends the call with kContextCanceled.
    ASSERT_TRUE(pProbe->pQueryGate->waitEntered());
    cancel();
    ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    // The text is the driver's own, so the layer passes it on and does not put its context error
    // in its place.
    EXPECT_EQ(r.error().text(), "[Error 530] The request was canceled.");
    EXPECT_TRUE(con->Close());
}

TEST_F(SqlLayer, CancelDuringADriverCallNeverBlocksTheCanceller) {
    // Next waits on the network without watching its context; the cancel
    // must come back at once and leave the close to the request thread.
    auto con = conn();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto rows = query(*con, ctx);
    ASSERT_TRUE(rows);
    pProbe->pNextGate = std::make_shared<Gate>();
    // Written by the thread that runs Next and read after fut.get(), which orders the two, so it
    // needs no lock.
    std::thread::id requestThread;
    auto fut = std::async(std::launch::async, [&] {
        requestThread = std::this_thread::get_id();
        return rows->Next();
    });
    ASSERT_TRUE(pProbe->pNextGate->waitEntered());

    // The cancel runs on a thread of its own, so that a cancel that blocks shows as a missed wait
    // and does not stop the test thread, which still has to open the gate.
    auto cancelled = std::async(std::launch::async, [c = cancel] { c(); });
    ASSERT_EQ(cancelled.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(pProbe->nRowsCloses, 0);  // the driver call is still running

    pProbe->pNextGate->open();
    ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
    // The fake does deliver its first row once the gate opens. Next still gives false, because the
    // context ended while the call was running.
    EXPECT_FALSE(fut.get());
    ASSERT_TRUE(waitUntil([&] { return pProbe->nRowsCloses.load() == 1; }));
    {
        std::lock_guard lock(pProbe->mutex);
        EXPECT_EQ(pProbe->rowsCloseThread, requestThread);
    }
    ASSERT_TRUE(rows->Err());
    EXPECT_EQ(rows->Err()->text(), kContextCanceled);
    // The close did not run alongside the held Next; it came after it, on the same thread.
    EXPECT_EQ(pProbe->nMaxInCall, 1);
}

// ---- connection close and the pool ---------------------------------------------------

TEST_F(SqlLayer, ConnCloseWaitsForOpenRows) {
    auto con = conn();
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);
    auto closing = std::async(std::launch::async, [&] { return con->Close(); });
    // Can show just that the close has not finished yet. A slow machine cannot make this fail,
    // since the close has to wait as long as the rows are open.
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pDb->idleCount(), 0u);

    ASSERT_TRUE(rows->Close());
    ASSERT_EQ(closing.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(closing.get());
    // The session went back to the pool; closing the pool ends it and
    // reports the driver's close failure unchanged.
    EXPECT_EQ(pDb->idleCount(), 1u);
    EXPECT_EQ(pProbe->nConnCloses, 0);
    // Set after the session went back to the pool, so it is the pool's own close that meets the
    // error.
    pProbe->sConnCloseError = "[Error 8018] Logoff failed.";
    EXPECT_EQ(pDb->Close().error().text(), *pProbe->sConnCloseError);
    EXPECT_EQ(pProbe->nConnCloses, 1);
    EXPECT_EQ(pDb->Conn(Context::background()).error().text(), kErrDatabaseClosed);
}

// The close of the connection waits for the rows, and the cancel has to close those rows. Both may
// start in either order, and the outcome must be the same.
TEST_F(SqlLayer, ConnCloseDoesNotDeadlockWhenACancelClosesTheRows) {
    auto con = conn();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto rows = query(*con, ctx);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    auto closing = std::async(std::launch::async, [&] { return con->Close(); });
    cancel();
    ASSERT_EQ(closing.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(rows->isClosed());
    EXPECT_EQ(rows->Err()->text(), kContextCanceled);
    // The cancel's error stays with Err(); a later explicit close succeeds.
    EXPECT_TRUE(rows->Close());
}

TEST_F(SqlLayer, DroppedConnGivesItsSessionBackWhenTheLastRowsClose) {
    auto con = conn();
    auto rows = query(*con, Context::background());
    ASSERT_TRUE(rows);
    // Drops the test's handle while rows are open. The session stays in use on their behalf, so
    // the idle count does not rise until they close.
    con.reset();
    EXPECT_EQ(pDb->idleCount(), 0u);
    ASSERT_TRUE(rows->Close());
    EXPECT_EQ(pDb->idleCount(), 1u);

    // The pooled session serves the next dedicated connection.
    auto again = conn();
    // Still one open in total, so this connection runs on the session that was given back.
    EXPECT_EQ(pProbe->nOpens, 1);
    EXPECT_EQ(pDb->idleCount(), 0u);
    ASSERT_TRUE(again->Close());

    // An invalid session is closed instead of pooled.
    pProbe->bValid = false;
    // The pooled session turned invalid while idle. Taking a connection and giving it back must
    // end with one driver close and an empty pool.
    auto third = conn();
    ASSERT_TRUE(third->Close());
    EXPECT_EQ(pDb->idleCount(), 0u);
    EXPECT_EQ(pProbe->nConnCloses, 1);
}

// Follows the counters through the whole test: the failed reset makes close 1 and open 2, the
// limit of 0 makes close 2, lowering the limit from 2 to 1 makes close 3, and closing the pool
// makes close 4.
TEST_F(SqlLayer, PoolResetsReusedSessionsAndKeepsItsIdleLimit) {
    auto first = conn();
    ASSERT_TRUE(first->Close());
    ASSERT_EQ(pDb->idleCount(), 1u);
    // A pooled session whose reset fails is closed and replaced.
    pProbe->sResetError = "reset failed";
    auto second = conn();
    EXPECT_EQ(pProbe->nResets, 1);
    EXPECT_EQ(pProbe->nConnCloses, 1);
    EXPECT_EQ(pProbe->nOpens, 2);
    // Cleared so that the sessions reused further down are not thrown away by the same failure,
    // which would upset the counts.
    pProbe->sResetError.reset();

    // With no idle sessions allowed, a returned session is closed at once.
    pDb->SetMaxIdleConns(0);
    ASSERT_TRUE(second->Close());
    EXPECT_EQ(pDb->idleCount(), 0u);
    EXPECT_EQ(pProbe->nConnCloses, 2);
    // Lowering the limit closes the surplus idle sessions.
    pDb->SetMaxIdleConns(2);
    auto a = conn();
    // Taken while the first is still held, so the two are separate sessions and both can become
    // idle.
    auto b = conn();
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(b->Close());
    ASSERT_EQ(pDb->idleCount(), 2u);
    pDb->SetMaxIdleConns(1);
    EXPECT_EQ(pDb->idleCount(), 1u);
    EXPECT_EQ(pProbe->nConnCloses, 3);
    EXPECT_TRUE(pDb->Close());
    EXPECT_EQ(pProbe->nConnCloses, 4);
    EXPECT_TRUE(pDb->Close());  // a second close does nothing
}

// Four threads share one connection and mix queries, reading and pings. The maximum of 1 call at a
// time shows that the layer lets their driver calls in one after another.
TEST_F(SqlLayer, CallsOnOneConnectionAreSerialised) {
    pProbe->bSlowCalls = true;
    pProbe->aSets = {FakeSet{{"a"}, {{Value(1)}, {Value(2)}, {Value(3)}}}};
    auto con = conn();
    std::vector<std::thread> aThreads;
    std::atomic<int> nRowsRead{0};
    for (int t = 0; t < 4; ++t) {
        aThreads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto r = con->QueryContext(Context::background(), "q");
                // Leaves just this thread's lambda on failure; the totals below then come out too
                // low as well.
                ASSERT_TRUE(r);
                while ((*r)->Next()) {
                    ++nRowsRead;
                }
                EXPECT_TRUE((*r)->Close());
                EXPECT_TRUE(con->PingContext(Context::background()));
            }
        });
    }
    for (auto& th : aThreads) {
        th.join();
    }
    // Four threads with ten rounds of three rows make 120. A lost or doubled row would change the
    // total.
    EXPECT_EQ(nRowsRead, 4 * 10 * 3);
    EXPECT_EQ(pProbe->nMaxInCall, 1);
    EXPECT_EQ(pProbe->nPings, 40);
}

TEST_F(SqlLayer, ExecAndPing) {
    auto con = conn();
    auto r = con->ExecContext(Context::background(), "UPDATE t", {Value(1), Value(2)});
    ASSERT_TRUE(r);
    // Two arguments at ten rows each, as FakeConn::ExecContext counts them.
    EXPECT_EQ(*r->RowsAffected(), 20);
    EXPECT_EQ(r->LastInsertId().error().text(),
              "sql: LastInsertId is not supported by this driver");
    EXPECT_TRUE(con->PingContext(Context::background()));
    // The test still holds the other connection. Both pings arrive at the same Probe, hence the
    // count of 2.
    EXPECT_TRUE(pDb->PingContext(Context::background()));
    EXPECT_EQ(pProbe->nPings, 2);
}

// ---- drivers that only prepare --------------------------------------------------------

class SqlLayerPrepared : public SqlLayer {
protected:
    // Takes the place of the base SetUp, so just one driver is registered for the test, the one
    // with plain connections.
    void SetUp() override { openDb(true); }
};

TEST_F(SqlLayerPrepared, QueriesGoThroughAStatementOwnedByTheRows) {
    auto con = conn();
    auto rows = query(*con, Context::background(), "SELECT ?", {Value(std::int16_t{5})});
    ASSERT_TRUE(rows);
    {
        // The inner scope gives the mutex back before rows->Close(), which ends in FakeRows::Close
        // and locks it again; holding it there would deadlock.
        std::lock_guard lock(pProbe->mutex);
        // Without a checker, arguments pass the layer's default converter.
        EXPECT_EQ(pProbe->aSeenArgs.at(0).at(0).m_value, Value(std::int64_t{5}));
    }
    EXPECT_EQ(pProbe->nStmtCloses, 0);
    ASSERT_TRUE(rows->Close());
    // Closing the rows also closes the statement behind them. It had to stay open until then, as
    // the rows still read from it.
    EXPECT_EQ(pProbe->nStmtCloses, 1);

    // Argument counts are checked when the statement knows them.
    auto rCount = con->QueryContext(Context::background(), "two args", {Value(1)});
    ASSERT_FALSE(rCount);
    EXPECT_EQ(rCount.error().text(), "sql: expected 2 arguments, got 1");
    // The statement had to be prepared to learn its count of 2. It is closed after the mismatch
    // although it was not run.
    EXPECT_EQ(pProbe->nStmtCloses, 2);
    // Refused argument kinds never reach the driver.
    auto rKind = con->QueryContext(Context::background(), "q", {Value(U16List{1})});
    ASSERT_FALSE(rKind);
    EXPECT_EQ(rKind.error().text(), "sql: unsupported argument type uint16 list");

    auto rExec = con->ExecContext(Context::background(), "DELETE", {});
    ASSERT_TRUE(rExec);
    EXPECT_EQ(*rExec->RowsAffected(), 1);
    // Four statements were prepared and closed: the first query, the one with the wrong count, the
    // one with the refused argument kind and the DELETE.
    EXPECT_EQ(pProbe->nStmtCloses, 4);
    // Without a Pinger a ping succeeds.
    EXPECT_TRUE(con->PingContext(Context::background()));
}

}  // namespace
