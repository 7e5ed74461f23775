// What the lanes of the cancel storm that run on a server of their own share: the server,
// whose rules hold what the lane's interruptions are to land in and touch no other lane,
// and the interruption of a call from another thread of the host (a cancel of the
// connection's request or a close of the connection) at a placed moment.
//
// Included by test_cancel_storm_program.cpp inside its anonymous namespace, after its
// helpers (kUser, Clock, Faults, classify, isUnknownHandleText, ...).

// A lane's server; it lives as long as the lane runs.
class LaneServer {
public:
    LaneServer(const std::string& sName, const nlohmann::json& config)
        : m_sConfig(std::string(QSQL_BINARY_DIR) + "/e2e_storm_" + fileNamePart(sName) + "_" +
                    std::to_string(::getpid()) + ".config") {
        std::ofstream(m_sConfig) << config.dump();
        m_pServer = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{
            "--user", std::string(kUser) + ":" + kPassword, "--config", m_sConfig});
    }
    ~LaneServer() {
        m_pServer.reset();
        std::filesystem::remove(m_sConfig);
    }
    LaneServer(const LaneServer&) = delete;
    LaneServer& operator=(const LaneServer&) = delete;

    bool started() const { return m_pServer->dbsPort() != 0; }
    std::string params(testsupport::ParamMap extra = {}) const {
        extra.emplace("logon_timeout", testsupport::kLogonTimeout);
        extra.emplace("connect_timeout", testsupport::kConnectTimeout);
        return testsupport::hostTestdbParams(m_pServer->dbsPort(), kUser, kPassword,
                                             std::move(extra));
    }

private:
    static std::string fileNamePart(std::string s) {
        std::replace_if(
            s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
        return s;
    }

    const std::string m_sConfig;
    std::unique_ptr<e2e::ServerProcess> m_pServer;
};

// Where an interruption lands: a cancel or a close, at a moment after the call began, or
// after the call's end.
struct Interruption {
    bool bClose = false;
    bool bAfter = false;
    std::chrono::microseconds at{0};

    std::string text() const {
        return std::string(bClose ? "a close" : "a cancel") +
               (bAfter ? " after the call" : " at " + std::to_string(at.count()) + " us");
    }
};

// The usual length of a call of a kind, learnt from the calls interrupted after their end,
// and moments within a little more than it.
class CallLength {
public:
    void learn(Clock::duration took) {
        m_nMeanUs =
            (m_nMeanUs * 7 + std::chrono::duration_cast<std::chrono::microseconds>(took).count()) /
            8;
    }
    Interruption place(std::mt19937_64& rng, bool bClose) const {
        Interruption at;
        at.bClose = bClose;
        at.bAfter = rng() % 5 == 0;
        at.at =
            std::chrono::microseconds(rng() % static_cast<std::uint64_t>(m_nMeanUs * 13 / 10 + 1));
        return at;
    }

private:
    std::int64_t m_nMeanUs = 20000;
};

// What came of the interruption: the close's error text and how long it took.
struct InterruptionOutcome {
    std::string sCloseError;
    Clock::duration closing{};
};

// Runs fnCall on this thread while another thread interrupts the connection uCon as
// placed (after fnCall's end for at.bAfter).
inline InterruptionOutcome runInterrupted(std::uint64_t uCon, const Interruption& at,
                                          const std::function<void()>& fnCall) {
    InterruptionOutcome out;
    auto interrupt = [&] {
        char* pcError = nullptr;
        const auto tStart = Clock::now();
        if (at.bClose)
            goCloseConnection(0, uCon, &pcError);
        else
            goCancelRequest(0, uCon, &pcError);
        out.closing = Clock::now() - tStart;
        const std::string sError = testsupport::takeHostError(pcError).value_or("");
        if (at.bClose)
            out.sCloseError = sError;
    };
    if (at.bAfter) {
        fnCall();
        interrupt();
        return out;
    }
    std::thread interrupter([&] {
        std::this_thread::sleep_for(at.at);
        interrupt();
    });
    fnCall();
    interrupter.join();
    return out;
}

// A request's answer: what goCreateRows said, and the activity count when its rows could
// still be read (an interruption may close them, a close of the connection sweep them
// away, before they are).
struct RequestAnswer {
    std::string sError;
    std::optional<std::uint64_t> optActivityCount;
};
inline RequestAnswer runRequest(std::uint64_t uCon, const std::string& sText,
                                const std::vector<std::uint8_t>& abyBind = {}) {
    HostSession con(uCon);
    RequestAnswer a;
    const std::uint64_t uRows = con.open(sText, a.sError, abyBind);
    if (a.sError.empty() && uRows != 0) {
        HostSession::Outcome read;
        if (con.read(uRows, read, 0).empty())
            a.optActivityCount = read.uActivityCount;
        (void)con.closeRows(uRows);
    }
    (void)con.release();
    return a;
}

// The count of rows a query counts, on the check session; its error text in place of the
// count when it failed.
inline std::string countOf(HostSession& check, const std::string& sSQL) {
    const HostSession::Outcome out = check.run(sSQL);
    if (!out.sError.empty())
        return "(" + firstLine(out.sError) + ")";
    return out.aRows.size() == 1 && !out.aRows[0].empty() ? out.aRows[0][0].value_or("NULL")
                                                          : "(no count)";
}

// "N what, M what" of the counts, for a lane's summary line.
inline std::string countsText(
    std::initializer_list<std::pair<const std::atomic<std::uint64_t>*, const char*>> aCounts) {
    std::string s;
    for (const auto& [pCount, pcWhat] : aCounts)
        s += (s.empty() ? "" : ", ") + std::to_string(pCount->load()) + " " + pcWhat;
    return s;
}

// A lane on a server of its own: rounds of a call on a connection kept from round to round
// (opened anew after a close of it, or once its session is closed), each call with a cancel
// or a close placed at a random moment, and the checks every interrupted call must pass.
class ServerLane {
public:
    // The server's configuration, the statement that makes the lane's table, and the
    // connection parameters of the lane's calls besides the user's.
    struct Setup {
        nlohmann::json config = nlohmann::json::object();
        std::string sCreateTable;
        testsupport::ParamMap params;
    };

    void run(Clock::time_point tEnd) {
        const LaneServer server(m_sName, m_setup.config);
        if (!server.started()) {
            fault("the lane's server did not start");
            return;
        }
        // In Quendral mode, with no COMMIT of its own that a rule of the server would hold.
        HostSession check(server.params());
        if (!check.connected() || !check.run(m_setup.sCreateTable).sError.empty()) {
            fault("the lane's table could not be made: " + check.error());
            return;
        }
        const std::string sParams = server.params(m_setup.params);
        while (Clock::now() < tEnd) {
            if (!m_pCon) {
                m_pCon = std::make_unique<HostSession>(sParams);
                if (!m_pCon->connected()) {
                    fault("connect: " + m_pCon->error());
                    return;
                }
            }
            round(check, m_length.place(m_rng, m_rng() % 3 == 0));
        }
    }

protected:
    ServerLane(std::string sName, std::uint64_t uSeed, Faults& faults, Setup setup)
        : m_rng(uSeed), m_sName(std::move(sName)), m_faults(faults), m_setup(std::move(setup)) {}
    virtual ~ServerLane() = default;

    // One call under the interruption at, and its checks.
    virtual void round(HostSession& check, const Interruption& at) = 0;

    void fault(const std::string& sWhat) { m_faults.add(sWhat + " [" + m_sName + " lane]"); }

    // Runs fnCall on the lane's connection under the interruption, and checks what every
    // interrupted call must do: it and the close come back within the call bound, the close
    // succeeds, a call with no interruption about fails only when bMayFail. The connection a
    // close ended is let go of.
    void callInterrupted(const Interruption& at, const std::string& sWhat,
                         const std::function<std::string(std::uint64_t uCon)>& fnCall,
                         bool bMayFail = false) {
        std::string sError;
        const auto tStart = Clock::now();
        const std::uint64_t uCon = m_pCon->handle();
        const InterruptionOutcome interruption =
            runInterrupted(uCon, at, [&] { sError = fnCall(uCon); });
        const Clock::duration took = Clock::now() - tStart;
        if (at.bAfter)
            m_length.learn(took);
        if (took > kCallBound || interruption.closing > kCallBound)
            fault("a call or its interruption came back after the call bound (" + sWhat + ")");
        if (!interruption.sCloseError.empty())
            fault("the close failed (" + sWhat + "): " + interruption.sCloseError);
        if (at.bAfter && !sError.empty() && !bMayFail)
            fault("a call with no interruption about failed (" + sWhat + "): " + sError);
        if (at.bClose)
            (void)m_pCon->release();
    }

    // After a call that failed: the session goes on with its next request, with no
    // interruption about, or says it is closed; the connection of a closed session, or one
    // a close ended, is opened anew in the next round.
    void afterCall(const Interruption& at, bool bFailed, const std::string& sWhat) {
        if (at.bClose) {
            m_pCon.reset();
            return;
        }
        if (!bFailed)
            return;
        const HostSession::Outcome next = m_pCon->run("SELECT 1");
        if (classify(next.sError, true) == Failure::kClosed)
            m_pCon.reset();
        else if (!next.sError.empty())
            fault("the request after an interrupted one failed (" + sWhat +
                  "): " + headlines(next.sError));
    }

    HostSession& con() { return *m_pCon; }

    std::mt19937_64 m_rng;
    std::int64_t m_nSeq = 0;

private:
    const std::string m_sName;
    Faults& m_faults;
    const Setup m_setup;
    CallLength m_length;
    std::unique_ptr<HostSession> m_pCon;
};
