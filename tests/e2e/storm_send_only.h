// The lane of batches sent ahead: a batch INSERT of some hundred rows in several segments
// sent in send-only scope, then the receive-only request that reads its answers, with a
// cancel or a close of the connection at a random moment of the two calls; a row of half
// of the batches fails on its own (a duplicate key). Each row is checked against what the
// answers say of it: the batch's 528 when the send failed, else the receive's answer (its
// success, its 528: the error list while the session is open, the rows' outcomes in the
// 528 itself once it is closed or the close ended the call). A row said executed is in the
// table, one said failed or not executed is not, one of unknown outcome may be; a call
// that ended before anything went out (its 530, the unknown handle of a call after the
// close, a closed session) left no row. A receive that succeeded reports every row of the
// batch as affected; one that follows a batch with a failing row never succeeds.
//
// Included by test_cancel_storm_program.cpp after storm_lane_server.h.

struct SendOnlyTally {
    std::atomic<std::uint64_t> uRounds{0};
    std::atomic<std::uint64_t> uReceived{0};  // the receive answered success
    std::atomic<std::uint64_t> uBatchFailed{0};
    std::atomic<std::uint64_t> uSendFailed{0};
    std::atomic<std::uint64_t> uNothingSent{0};
    std::atomic<std::uint64_t> uRowsChecked{0};

    void report() const {
        std::printf("[ ahead    ] %llu batches sent ahead and received under interruptions: %s\n",
                    static_cast<unsigned long long>(uRounds.load()),
                    countsText({{&uReceived, "received whole"},
                                {&uBatchFailed, "receives that failed with 528"},
                                {&uSendFailed, "sends that failed"},
                                {&uNothingSent, "that sent nothing"},
                                {&uRowsChecked, "rows checked"}})
                        .c_str());
    }
};

class SendOnlyLane : public ServerLane {
public:
    SendOnlyLane(std::uint64_t uSeed, Faults& faults, SendOnlyTally& tally)
        : ServerLane("send-only", uSeed, faults,
                     {nlohmann::json::object(),
                      "CREATE TABLE storm_ahead (b BIGINT, r INTEGER, u BIGINT UNIQUE)",
                      // Segments of some 60 rows.
                      {{"max_message_body", "3000"}}}),
          m_tally(tally) {}

private:
    static constexpr const char* kSendOnly = "{fn quendral_provide(request_scope_send_only)}";
    static constexpr const char* kReceiveOnly = "{fn quendral_provide(request_scope_receive_only)}";

    void round(HostSession& check, const Interruption& placed) override {
        const std::int64_t nBatch = ++m_nSeq;
        const auto uRows = static_cast<std::uint32_t>(100 + m_rng() % 200);
        // Half of the batches repeat the key of the row before one of their rows.
        const std::uint32_t uDuplicate = m_rng() % 2 == 0 ? 2 + m_rng() % (uRows - 1) : 0;
        HostBindBuffer bind;
        for (std::uint32_t r = 1; r <= uRows; ++r) {
            const std::int64_t nKey = nBatch * 100000 + (r == uDuplicate ? r - 1 : r);
            bind.row({HostValue::bigint(nBatch), HostValue::integer(static_cast<std::int32_t>(r)),
                      HostValue::bigint(nKey)});
        }
        // Its own text, so that the error list read is this batch's.
        const std::string sInsert =
            "INSERT INTO storm_ahead VALUES (?, ?, ?) /*b" + std::to_string(nBatch) + "*/";
        Interruption at = placed;
        // A third of them land among the first milliseconds, while the segments go out.
        if (m_rng() % 3 == 0)
            at.at = std::chrono::microseconds(m_rng() % 3000);
        const std::string sWhat =
            "a batch of " + std::to_string(uRows) + " rows" +
            (uDuplicate ? " failing at row " + std::to_string(uDuplicate) : std::string()) +
            " with " + at.text();
        RequestAnswer sent;
        RequestAnswer received;
        bool bReceived = false;
        callInterrupted(
            at, sWhat,
            [&](std::uint64_t uCon) {
                sent = runRequest(uCon, kSendOnly + sInsert, bind.bytes());
                if (!sent.sError.empty())
                    return sent.sError;
                received = runRequest(uCon, kReceiveOnly);
                bReceived = true;
                return received.sError;
            },
            uDuplicate != 0);
        ++m_tally.uRounds;
        const RequestAnswer& last = bReceived ? received : sent;
        const std::optional<std::vector<testsupport::RowClaim>> claims =
            claimsOf(last, bReceived, at.bClose, uRows, uDuplicate, sInsert, sWhat);
        afterCall(at, !last.sError.empty(), sWhat);
        if (claims)
            checkRows(check, nBatch, *claims, sWhat);
    }

    // What the answers say of each row; none when they say nothing the table can be checked
    // against (a fault was reported when they said something wrong).
    std::optional<std::vector<testsupport::RowClaim>> claimsOf(
        const RequestAnswer& last, bool bReceived, bool bClose, std::uint32_t uRows,
        std::uint32_t uDuplicate, const std::string& sInsert, const std::string& sWhat) {
        using testsupport::RowClaim;
        if (last.sError.empty()) {
            if (!bReceived)
                return std::nullopt;  // cannot happen: a send that succeeded is received
            ++m_tally.uReceived;
            if (uDuplicate)
                fault("the receive of a batch with a failing row succeeded (" + sWhat + ")");
            if (last.optActivityCount && *last.optActivityCount != uRows)
                fault("the receive of a batch of " + std::to_string(uRows) + " rows reported " +
                      std::to_string(*last.optActivityCount) + " rows (" + sWhat + ")");
            return std::vector<RowClaim>(uRows + 1, RowClaim::Executed);
        }
        if (!bReceived)
            ++m_tally.uSendFailed;
        const std::string sFirst = firstLine(last.sError);
        const Failure failure = classify(last.sError, false);
        const bool b528 = sFirst.find("[Error 528]") != std::string::npos;
        if (!b528 && (isUnknownHandleText(last.sError) || failure == Failure::kClosed ||
                      failure == Failure::kCanceled || failure == Failure::kTimedOut)) {
            // A send that ended so sent nothing of the batch; a receive that ended so, or
            // that began after the close, read nothing: the rows went out, their fate
            // unknown.
            if (bReceived)
                return std::nullopt;
            ++m_tally.uNothingSent;
            return std::vector<RowClaim>(uRows + 1, RowClaim::Failed);
        }
        if (!b528) {
            fault("unexpected failure (" + sWhat + "): " + headlines(last.sError));
            return std::nullopt;
        }
        if (bReceived)
            ++m_tally.uBatchFailed;
        const std::string sOutcomes = testsupport::outcomesOf(last.sError);
        if (!sOutcomes.empty()) {
            auto claims = testsupport::claimsOfOutcomes(sOutcomes, uRows);
            if (!claims)
                fault("a 528 whose outcomes cannot be read (" + sWhat + "): " + sFirst);
            return claims;
        }
        if (bClose) {
            // Its list went with the connection; a close that ended the call made the 528
            // say it all.
            if (last.sError.find("[Error 530]") != std::string::npos)
                fault("a 528 that a close ended refers to an error list that cannot be read (" +
                      sWhat + "): " + sFirst);
            return std::nullopt;
        }
        const HostSession::Outcome list =
            con().run("{fn quendral_nativesql}{fn quendral_get_errors}" + sInsert);
        if (!list.sError.empty() || list.aRows.size() != 1 || list.aRows[0].empty()) {
            fault("the error list of a batch could not be read (" + sWhat +
                  "): " + headlines(list.sError));
            return std::nullopt;
        }
        return testsupport::claimsOfErrorList(list.aRows[0][0].value_or(""), uRows);
    }

    void checkRows(HostSession& check, std::int64_t nBatch,
                   const std::vector<testsupport::RowClaim>& claims, const std::string& sWhat) {
        const HostSession::Outcome rows = check.run(
            "SELECT r FROM storm_ahead WHERE b = " + std::to_string(nBatch) + " ORDER BY r");
        if (!rows.sError.empty()) {
            fault("the rows of a batch could not be read: " + headlines(rows.sError));
            return;
        }
        std::vector<bool> abThere(claims.size(), false);
        for (const auto& row : rows.aRows) {
            const std::size_t r = row.empty() ? 0 : std::stoul(row[0].value_or("0"));
            if (r == 0 || r >= claims.size()) {
                fault("a batch left a row it did not hold (" + sWhat + ")");
                return;
            }
            abThere[r] = true;
        }
        for (std::size_t r = 1; r < claims.size(); ++r) {
            ++m_tally.uRowsChecked;
            const testsupport::RowClaim claim = claims[r];
            if (claim == testsupport::RowClaim::Executed && !abThere[r])
                fault("row " + std::to_string(r) + " is said executed but not in the table (" +
                      sWhat + ")");
            else if (claim == testsupport::RowClaim::Failed && abThere[r])
                fault("row " + std::to_string(r) +
                      " is said failed or not executed but in the table (" + sWhat + ")");
            else
                continue;
            return;
        }
    }

    SendOnlyTally& m_tally;
};
