// The lane of the automatic commit: sessions in ANSI mode with automatic commit, whose
// server holds every COMMIT for a moment (an Abort ends the hold). Each round is an INSERT
// of one row, with a cancel or a close of its connection at a random moment of the call:
// before it, in the INSERT, between the INSERT and its COMMIT, in the COMMIT's hold, or after
// the call. The answer must be the table's: after a success the row is there; after a 530
// it is not, also once the session committed its next request (a commit that never ran
// left nothing to commit later); after a 570 it may be; a call that began after the close
// (the unknown handle) or on a closed session sent nothing. The call and the close come
// back within the call bound.
//
// Included by test_cancel_storm_program.cpp after storm_lane_server.h.

struct AutoCommitTally {
    std::atomic<std::uint64_t> uRounds{0};
    std::atomic<std::uint64_t> uCommitted{0};
    std::atomic<std::uint64_t> uCanceled{0};  // 530 / 531
    std::atomic<std::uint64_t> uUnknown{0};   // 570
    std::atomic<std::uint64_t> uNothingSent{0};

    void report() const {
        std::printf("[ commits  ] %llu INSERTs with their automatic COMMIT interrupted: %s\n",
                    static_cast<unsigned long long>(uRounds.load()),
                    countsText({{&uCommitted, "committed"},
                                {&uCanceled, "530s"},
                                {&uUnknown, "570s"},
                                {&uNothingSent, "that sent nothing"}})
                        .c_str());
    }
};

class AutoCommitLane : public ServerLane {
public:
    AutoCommitLane(std::uint64_t uSeed, Faults& faults, AutoCommitTally& tally)
        : ServerLane("automatic commit", uSeed, faults,
                     {{{"rules", {e2e::heldReply("COMMIT", 150, true)}}},
                      "CREATE TABLE storm_commit (k BIGINT)",
                      {{"tmode", "ANSI"}}}),
          m_tally(tally) {}

private:
    void round(HostSession& check, const Interruption& at) override {
        const std::string sKey = std::to_string(++m_nSeq);
        const std::string sWhat = "an INSERT with " + at.text();
        std::string sError;
        callInterrupted(at, sWhat, [&](std::uint64_t uCon) {
            sError = runRequest(uCon, "INSERT INTO storm_commit VALUES (" + sKey + ")").sError;
            return sError;
        });
        ++m_tally.uRounds;
        // What the answer says of the row: there (1), not there (0), or either (none).
        std::optional<std::string> optWant;
        const Failure failure = classify(sError, false);
        if (sError.empty()) {
            optWant = "1";
            ++m_tally.uCommitted;
        } else if (isUnknownHandleText(sError) || failure == Failure::kClosed) {
            optWant = "0";
            ++m_tally.uNothingSent;
        } else if (failure == Failure::kCanceled || failure == Failure::kTimedOut) {
            optWant = "0";
            ++m_tally.uCanceled;
        } else if (firstLine(sError).find("[Error 570]") != std::string::npos) {
            ++m_tally.uUnknown;
        } else {
            fault("unexpected failure (" + sWhat + "): " + headlines(sError));
        }
        // After a cancel, the commit of the session's next request must find nothing of a
        // row the call reported not stored.
        afterCall(at, !sError.empty(), sWhat);
        const std::string sCount =
            countOf(check, "SELECT COUNT(*) FROM storm_commit WHERE k = " + sKey);
        if (optWant && sCount != *optWant)
            fault("an INSERT answered " +
                  (sError.empty() ? std::string("with success") : firstLine(sError)) + " left " +
                  sCount + " rows (" + sWhat + ")");
    }

    AutoCommitTally& m_tally;
};
