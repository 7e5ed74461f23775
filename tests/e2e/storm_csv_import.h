// The lane of CSV imports: {fn quendral_read_csv(...)}INSERT of a file of some hundred
// records in several segments, whose server holds the reply of each segment for a moment
// (an Abort ends the hold), with a cancel or a close of the connection at a random moment
// of the import. The rows are checked against the import's answer: all of them after a
// success; after a 528, the records before the one it names first are there, those it
// calls failed or not executed are not, and those whose outcome it calls unknown (570)
// may be; no record is called failed that is in the table. An import that sent nothing
// (its 530, the unknown handle of a call after the close) left no row.
//
// Included by test_cancel_storm_program.cpp after storm_lane_server.h.

// The texts of an import's answers; compiled before any lane starts, as those of
// support/BatchAnswers.h (and why).
const std::regex kReImportReadStopped("was stopped; rows ([0-9]+) and after were not inserted");
const std::regex kReImportRest(
    "executing rows? ([0-9]+)(?: through ([0-9]+))?(?: and the remaining rows in the batch "
    "request failed| of a batch request and the remaining batch request failed\\.)");
const std::regex kReImportUnknown(
    "executing rows ([0-9]+) through ([0-9]+) of a batch request: whether these rows were "
    "executed is unknown \\(Quendral SQL Driver error 570\\), and the remaining rows in "
    "the batch request were not executed\\.");

struct CsvImportTally {
    std::atomic<std::uint64_t> uRounds{0};
    std::atomic<std::uint64_t> uImported{0};
    std::atomic<std::uint64_t> uRestFailed{0};
    std::atomic<std::uint64_t> uUnknown{0};
    std::atomic<std::uint64_t> uNothingSent{0};

    void report() const {
        std::printf("[ imports  ] %llu CSV imports interrupted: %s\n",
                    static_cast<unsigned long long>(uRounds.load()),
                    countsText({{&uImported, "imported whole"},
                                {&uRestFailed, "with the rest failed"},
                                {&uUnknown, "with records of unknown outcome"},
                                {&uNothingSent, "that sent nothing"}})
                        .c_str());
    }
};

class CsvImportLane : public ServerLane {
public:
    CsvImportLane(std::uint64_t uSeed, Faults& faults, CsvImportTally& tally)
        : ServerLane("CSV import", uSeed, faults,
                     {{{"rules", {e2e::heldReply("INSERT INTO storm_csv", 20, true)}}},
                      "CREATE TABLE storm_csv (b BIGINT, r INTEGER)",
                      // Segments of some 150 records.
                      {{"max_message_body", "3000"}}}),
          m_tally(tally) {}
    ~CsvImportLane() override { std::filesystem::remove(filePath()); }

private:
    static std::string filePath() {
        return std::string(QSQL_BINARY_DIR) + "/e2e_storm_csv_" + std::to_string(::getpid()) +
               ".csv";
    }

    void round(HostSession& check, const Interruption& at) override {
        const std::int64_t nBatch = ++m_nSeq;
        const auto uRecords = static_cast<std::uint32_t>(150 + m_rng() % 450);
        {
            std::ofstream out(filePath(), std::ios::trunc);
            out << "b,r\n";
            for (std::uint32_t r = 1; r <= uRecords; ++r)
                out << nBatch << ',' << r << '\n';
        }
        const std::string sWhat =
            "an import of " + std::to_string(uRecords) + " records with " + at.text();
        std::string sError;
        callInterrupted(at, sWhat, [&](std::uint64_t uCon) {
            sError = runRequest(uCon, "{fn quendral_read_csv(" + filePath() +
                                          ")}INSERT INTO storm_csv VALUES (?, ?)")
                         .sError;
            return sError;
        });
        ++m_tally.uRounds;
        const auto claims = claimsOf(sError, uRecords, sWhat);
        afterCall(at, !sError.empty(), sWhat);
        if (claims)
            checkRows(check, nBatch, *claims,
                      sWhat + (sError.empty() ? "" : "; answered: " + headlines(sError)));
    }

    // Per record (1-based), what the answer says of it.
    std::optional<std::vector<testsupport::RowClaim>> claimsOf(const std::string& sError,
                                                               std::uint32_t uRecords,
                                                               const std::string& sWhat) {
        using testsupport::RowClaim;
        std::vector<RowClaim> a(uRecords + 1, RowClaim::Executed);
        if (sError.empty()) {
            ++m_tally.uImported;
            return a;
        }
        const std::string sFirst = firstLine(sError);
        const Failure failure = classify(sError, false);
        // A read of the file that the interruption stopped: the records before the one it
        // names went to the database.
        std::smatch mStopped;
        if (sFirst.find("[Error 528]") == std::string::npos &&
            std::regex_search(sError, mStopped, kReImportReadStopped)) {
            ++m_tally.uRestFailed;
            for (auto r = static_cast<std::uint32_t>(std::stoul(mStopped[1].str())); r <= uRecords;
                 ++r)
                a[r] = RowClaim::Failed;
            return a;
        }
        if (sFirst.find("[Error 528]") == std::string::npos) {
            if (isUnknownHandleText(sError) || failure == Failure::kClosed ||
                failure == Failure::kCanceled) {
                ++m_tally.uNothingSent;
                return std::vector<RowClaim>(uRecords + 1, RowClaim::Failed);
            }
            fault("unexpected failure (" + sWhat + "): " + headlines(sError));
            return std::nullopt;
        }
        // With its session closed, the 528 names each record's fate itself.
        if (const std::string sOutcomes = testsupport::outcomesOf(sError); !sOutcomes.empty()) {
            auto named = testsupport::claimsOfOutcomes(sOutcomes, uRecords);
            if (!named) {
                fault("an import's 528 names what it should not (" + sWhat +
                      "): " + headlines(sError));
                return std::nullopt;
            }
            if (std::ranges::count(*named, RowClaim::Unknown) != 0)
                ++m_tally.uUnknown;
            else
                ++m_tally.uRestFailed;
            return named;
        }
        std::smatch m;
        if (std::regex_search(sFirst, m, kReImportUnknown)) {
            ++m_tally.uUnknown;
            const auto uFirst = static_cast<std::uint32_t>(std::stoul(m[1].str()));
            const auto uLast = static_cast<std::uint32_t>(std::stoul(m[2].str()));
            for (std::uint32_t r = uFirst; r <= uRecords; ++r)
                a[r] = r <= uLast ? RowClaim::Unknown : RowClaim::Failed;
            return a;
        }
        if (std::regex_search(sFirst, m, kReImportRest)) {
            ++m_tally.uRestFailed;
            for (auto r = static_cast<std::uint32_t>(std::stoul(m[1].str())); r <= uRecords; ++r)
                a[r] = RowClaim::Failed;
            return a;
        }
        fault("an import's 528 says what it should not (" + sWhat + "): " + headlines(sError));
        return std::nullopt;
    }

    void checkRows(HostSession& check, std::int64_t nBatch,
                   const std::vector<testsupport::RowClaim>& claims, const std::string& sWhat) {
        using testsupport::RowClaim;
        const std::string sBatch = std::to_string(nBatch);
        for (std::uint32_t r = 1; r < claims.size(); ++r) {
            if (claims[r] == RowClaim::Unknown)
                continue;
            // The first record of each run of one claim is checked, and the count of the run.
            const std::uint32_t uFirst = r;
            while (r + 1 < claims.size() && claims[r + 1] == claims[uFirst])
                ++r;
            const std::string sCount = countOf(
                check, "SELECT COUNT(*) FROM storm_csv WHERE b = " + sBatch + " AND r BETWEEN " +
                           std::to_string(uFirst) + " AND " + std::to_string(r));
            const std::string sWant =
                claims[uFirst] == RowClaim::Executed ? std::to_string(r - uFirst + 1) : "0";
            if (sCount != sWant) {
                fault("records " + std::to_string(uFirst) + " through " + std::to_string(r) +
                      ", said " + (claims[uFirst] == RowClaim::Executed ? "imported" : "failed") +
                      ", left " + sCount + " rows (" + sWhat + ")");
                return;
            }
        }
    }

    CsvImportTally& m_tally;
};
