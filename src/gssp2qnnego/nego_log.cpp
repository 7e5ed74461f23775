// The negotiation log: one record per event of a negotiation context, kept
// in memory and rendered as plain text on request. A record holds the
// mechanism's OID, states, statuses and status text and a fixed event text;
// tokens, logon texts, names and keys never enter it.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "gssp2qnnego/nego_internal.h"
#include "qngss/gsspapi.h"

namespace qnnego {
namespace {

// Keeps a per-context list of negotiation events and turns it into one block of plain text on
// request. InitNegLog has to run first, because a zero m_uMaxCount makes both NegLogEntry and
// GetNegLog fail. NegLogEntry copies the context's current counters and states into a record, so
// later state changes do not alter what was logged. GetNegLog joins the banner and the formatted
// records into a malloc'd buffer, with each of these pieces held below kBlock bytes.
constexpr std::size_t kBlock = 4096;

#if defined(__APPLE__)
constexpr const char* kVersionText = "17.20.00.05";
#else
constexpr const char* kVersionText = "17.20.00.04";
#endif

// Indexed by state value minus one, so the order must follow the numeric values 1 to 3. A new
// state needs both an entry here and a wider range check in FormatOneNegLogRecord.
const char* const kStates[] = {"Available", "Selected", "Rejected"};
const char* const kReasons[] = {"Available",
                                "GSSAPI Error",
                                "Not Available at Client",
                                "Not Available at Server",
                                "Due to Policy",
                                "Due to Rank",
                                "Single Sign-On Required",
                                "Authentication ID not Available",
                                "Authorization Required"};
const char* const kNegStates[] = {"Completed", "Incomplete", "Reject", "Request MIC"};

// Adds a formatted line when it fits in the block whole; false when not.
bool AddLine(std::string& out, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the full line needs, even when it had to cut it. Testing n before
// the append therefore rejects an overlong line and also keeps the append from reading past sz.
// With 4000 bytes in out, a 95-byte line is added (4095), while a 96-byte line is refused and out
// stays as it was.
bool AddLine(std::string& out, const char* pszFormat, ...) {
    char sz[kBlock];
    va_list args;
    va_start(args, pszFormat);
    const int n = std::vsnprintf(sz, sizeof sz, pszFormat, args);
    va_end(args);
    if (n < 0 || out.size() + static_cast<std::size_t>(n) >= kBlock)
        return false;
    out.append(sz, static_cast<std::size_t>(n));
    return true;
}

// States 1 to 4 pick a name from kNegStates; other values are printed as a number, so a bad state
// shows up in the log and never indexes outside the table. Callers pad the label to 17 characters
// to keep the values in one column.
std::string NegStateText(const char* pszLabel, std::int32_t state) {
    char sz[96];
    if (state >= 1 && state <= 4)
        std::snprintf(sz, sizeof sz, "   %s %s\n", pszLabel, kNegStates[state - 1]);
    else
        std::snprintf(sz, sizeof sz, "   %s Invalid NegState (%d)\n", pszLabel, state);
    return sz;
}

}  // namespace

// Milliseconds of wall-clock time since base. A base of 0 yields the absolute time since the
// epoch, which is how InitNegLog obtains the start value that later calls subtract.
std::uint64_t GetElapsedTime(std::uint64_t base) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const std::uint64_t now = static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
                              static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
    return now - base;
}

OM_uint32 InitNegLog(OM_uint32* pMinor, NegContext* pCtx) {
    if (pCtx == nullptr)
        return Answer(pMinor, kMinorBadNegContext,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    try {
        // Calling this on a context that already has a log drops the old records and restarts the
        // clock.
        pCtx->m_log.m_aRecords.clear();
        pCtx->m_log.m_aRecords.reserve(kNegLogInitialRecords);
    } catch (const std::bad_alloc&) {
        return Answer(pMinor, kMinorListGrow, QNGSS_S_FAILURE);
    }
    // Set after the reserve succeeded: on a new context a failed allocation leaves the count at 0,
    // which the other functions read as no log started.
    pCtx->m_log.m_uMaxCount = kNegLogInitialRecords;
    pCtx->m_log.m_uBaseTime = GetElapsedTime(0);
    return Done(pMinor);
}

OM_uint32 NegLogEntry(OM_uint32* pMinor, const char* pszText, const NegMech* pMech,
                      const MechSlot* pSlot, NegContext* pCtx) {
    if (pCtx == nullptr)
        return Answer(pMinor, kMinorBadNegContext,
                      QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    NegLog& log = pCtx->m_log;
    if (log.m_uMaxCount == 0)
        return Answer(pMinor, kMinorNoNegLog, QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    // An empty OID is refused because FormatOneNegLogRecord takes it as the mark of a plain event
    // and would leave out the mechanism's lines.
    if (pMech != nullptr && pMech->m_abyMechOid.empty())
        return Answer(pMinor, kMinorBadMechOid, QNGSS_S_FAILURE);
    try {
        // The count grows in steps; the records' storage as a vector does (a
        // reserve per step would copy every record again each time).
        if (log.m_aRecords.size() >= log.m_uMaxCount)
            log.m_uMaxCount += kNegLogGrowth;
        // The record is built aside and appended last, so an allocation failure while copying
        // leaves the log without a half-filled entry.
        NegLogRecord rec;
        rec.m_bInitiator = pCtx->m_bInitiator;
        rec.m_uTokenNum = pCtx->m_uTokenNum;
        rec.m_nPolicyApplied = pCtx->m_nPolicyApplied;
        rec.m_nNegState = pCtx->m_nNegState;
        rec.m_nNegStateFromPeer = pCtx->m_nNegStateFromPeer;
        rec.m_uElapsedMs = GetElapsedTime(log.m_uBaseTime);
        if (pszText != nullptr) {
            rec.m_sText = pszText;
            rec.m_bHasText = true;
        }
        if (pMech != nullptr) {
            rec.m_abyMechOid = pMech->m_abyMechOid;
            rec.m_nMechState = pMech->m_nMechState;
            rec.m_nMechReason = pMech->m_nMechReason;
            rec.m_uGssMajorStatus = pMech->m_uGssMajorStatus;
            rec.m_uGssMinorStatus = pMech->m_uGssMinorStatus;
            // The status text is a byte vector with its own length, so it is copied by range and
            // needs no terminating zero.
            rec.m_sGssMinorStatusText.assign(pMech->m_abyGssMinorStatusText.begin(),
                                             pMech->m_abyGssMinorStatusText.end());
            // The slot is optional even when a mechanism is given; without it the index stays at
            // -1, the value for a mechanism the framework does not know.
            rec.m_nMechIndex = pSlot != nullptr ? pSlot->m_nMechIndex : -1;
            rec.m_bCtxEstablished = pMech->m_bEstablished;
        }
        // A call with neither text nor mechanism still leaves a record, so the context's state at
        // that moment is kept together with a warning.
        if (pszText == nullptr && pMech == nullptr) {
            rec.m_sText =
                "QNNEGO_INT_NegLogEntry: ***WARNING*** No information provided for logging.";
            rec.m_bHasText = true;
        }
        log.m_aRecords.push_back(std::move(rec));
    } catch (const std::bad_alloc&) {
        return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
    }
    return Done(pMinor);
}

// The index must be valid in both m_aMech and m_aSlot, which are aligned; it is not checked here.
// The status is dropped so that a logging failure does not change the outcome of the negotiation.
void LogMech(NegContext& ctx, const char* pszText, std::size_t i) {
    OM_uint32 ignored = 0;
    NegLogEntry(&ignored, pszText, &ctx.m_aMech[i], &ctx.m_aSlot[i], &ctx);
}

void LogEvent(NegContext& ctx, const char* pszText) {
    OM_uint32 ignored = 0;
    NegLogEntry(&ignored, pszText, nullptr, nullptr, &ctx);
}

void ReleaseNegLog(NegContext* pCtx) {
    if (pCtx == nullptr)
        return;
    // clear() alone keeps the vector's capacity; the shrink request that follows is what asks for
    // the storage back.
    pCtx->m_log.m_aRecords.clear();
    pCtx->m_log.m_aRecords.shrink_to_fit();
}

// Prints the raw OID bytes in hex, not the decoded arcs: bytes 2a 86 48 become "2a.86.48". The
// first byte takes two characters and later ones three, so the 127-character limit admits 42 bytes
// (125 characters) and drops the rest.
std::string OidToString(ByteView oid) {
    std::string out;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        // Room for a dot, two hex digits and the terminating zero.
        char sz[4];
        std::snprintf(sz, sizeof sz, "%s%02x", i == 0 ? "" : ".", oid[i]);
        if (out.size() + std::strlen(sz) > 127)
            break;
        out += sz;
    }
    return out;
}

std::string NegLogBanner() {
    std::string out = "\nQNNEGO Negotiation Log\n\n\n";
    auto add = [&](const char* pszFormat, const char* pszValue) {
        char sz[kBlock];
        std::snprintf(sz, sizeof sz, pszFormat, pszValue);
        out += sz;
        // Clipping to kBlock - 1 after each line keeps the banner within the one block GetNegLog
        // reserves for it.
        if (out.size() > kBlock - 1)
            out.resize(kBlock - 1);
    };
    add("Package: %s\n", "QuenGSS");
    add("Version: %s\n", kVersionText);
    // Zero-filled, with one byte withheld from gethostname, so the name stays terminated even if
    // it is cut. If the call fails, the line is left out.
    char host[260] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        add("Run on:  %s\n", host);
    const std::time_t now = std::time(nullptr);
    // ctime_r ends its text with a newline of its own, so together with the one in the format a
    // blank line follows the banner.
    char when[64] = {};
    if (now != static_cast<std::time_t>(-1) && ctime_r(&now, when) != nullptr)
        add("Run at:  %s\n", when);
    return out;
}

// Lines are added in order until one does not fit; the function then returns what it has, so an
// oversized record loses its tail but never ends in the middle of a line. Positions count from 0
// and calls from 1: the first record with m_uTokenNum 0 reads "Record 0: ... call 1".
std::string FormatOneNegLogRecord(const NegLogRecord& rec, std::size_t position) {
    std::string out;
    const bool ok =
        AddLine(out,
                rec.m_bInitiator ? "Record %d: QNNEGO_init_sec_context call %d\n"
                                 : "Record %d: QNNEGO_accept_sec_context call %d\n",
                static_cast<int>(position), static_cast<int>(rec.m_uTokenNum + 1)) &&
        (!rec.m_bHasText || AddLine(out, "   Text:             %s\n", rec.m_sText.c_str()));
    if (!ok)
        return out;
    // Records made by LogEvent carry no OID and skip the whole mechanism section.
    if (!rec.m_abyMechOid.empty()) {
        const std::string oid = OidToString(rec.m_abyMechOid);
        if (!AddLine(out, "   Mechanism OID:    %s\n",
                     oid.empty() ? "<Unable to print OID>" : oid.c_str()))
            return out;
        // The descriptor borrows the record's bytes for the lookup. The cast is needed because its
        // pointer member is not const.
        const qngss_OID_desc desc{static_cast<OM_uint32>(rec.m_abyMechOid.size()),
                                  const_cast<std::uint8_t*>(rec.m_abyMechOid.data())};
        const char* pszName = nullptr;
        OM_uint32 minor = 0;
        // The name is optional: if the lookup fails, the line is omitted and formatting goes on.
        // Only a found name that does not fit ends the record.
        if (gssp_oid_to_mechstr(&minor, &desc, &pszName) == QNGSS_S_COMPLETE &&
            pszName != nullptr && !AddLine(out, "   Mechanism:        %s\n", pszName))
            return out;
        const bool stateOk = rec.m_nMechState >= 1 && rec.m_nMechState <= 3;
        const bool reasonOk = rec.m_nMechReason >= 1 && rec.m_nMechReason <= 9;
        if (!(stateOk ? AddLine(out, "   MechState:        %s\n", kStates[rec.m_nMechState - 1])
                      : AddLine(out, "   MechState:        Invalid MechState (%d)\n",
                                rec.m_nMechState)))
            return out;
        if (!(reasonOk ? AddLine(out, "   MechReason:       %s\n", kReasons[rec.m_nMechReason - 1])
                       : AddLine(out, "   MechReason:       Invalid MechReason (%d)\n",
                                 rec.m_nMechReason)))
            return out;
        // The GSS statuses are printed for this reason alone; with other reasons they are left out
        // even if set.
        if (rec.m_nMechReason == kReasonGssError) {
            if (!AddLine(out, "   GSS MajorStatus:  %08X\n", rec.m_uGssMajorStatus) ||
                !AddLine(out, "   GSS MinorStatus:  %08X\n", rec.m_uGssMinorStatus))
                return out;
            if (!rec.m_sGssMinorStatusText.empty()) {
                const int n = static_cast<int>(rec.m_sGssMinorStatusText.size());
                // The precision n bounds how much of the text is read; the width n pads the output
                // back to n characters should a zero byte end the text early.
                if (!AddLine(out, "   GSS MinorStatusText:  %*.*s\n", n, n,
                             rec.m_sGssMinorStatusText.c_str()))
                    return out;
            }
        }
        if (!AddLine(out, "   IsCtxEstablished: %s\n", rec.m_bCtxEstablished ? "TRUE" : "FALSE"))
            return out;
    }
    if (!AddLine(out, "   IsPolicyApplied:  %s\n", rec.m_nPolicyApplied != 0 ? "TRUE" : "FALSE"))
        return out;
    for (const std::string& line : {NegStateText("NegState:        ", rec.m_nNegState),
                                    NegStateText("NegStateFromPeer:", rec.m_nNegStateFromPeer)}) {
        if (!AddLine(out, "%s", line.c_str()))
            return out;
    }
    // The blank line separates this record from the next one.
    if (AddLine(out, "   Elapsed Time:     %ld ms\n", static_cast<long>(rec.m_uElapsedMs)))
        AddLine(out, "\n");
    return out;
}

OM_uint32 GetNegLog(OM_uint32* pMinor, const NegContext* pCtx, int /*level*/, qngss_buffer_t pOut) {
    if (pOut == nullptr)
        return Answer(pMinor, kMinorNullBuffer, QNGSS_S_CALL_INACCESSIBLE_WRITE | QNGSS_S_FAILURE);
    // Cleared before the context is examined, so a caller that ignores a failure sees an empty
    // buffer instead of stale values.
    pOut->length = 0;
    pOut->value = nullptr;
    if (pCtx == nullptr)
        return Answer(pMinor, kMinorBadNegContext,
                      QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    if (pCtx->m_log.m_uMaxCount == 0)
        return Answer(pMinor, kMinorNoNegLog, QNGSS_S_CALL_INACCESSIBLE_READ | QNGSS_S_FAILURE);
    std::string text;
    try {
        // One block for the banner and one per record, so the appends need not reallocate: three
        // records reserve 16384 bytes.
        text.reserve((pCtx->m_log.m_aRecords.size() + 1) * kBlock);
        text += NegLogBanner();
        if (pCtx->m_log.m_aRecords.empty())
            text += "\nNo records found in Negotiation Log.\n\n";
        for (std::size_t i = 0; i < pCtx->m_log.m_aRecords.size(); ++i)
            text += FormatOneNegLogRecord(pCtx->m_log.m_aRecords[i], i);
    } catch (const std::bad_alloc&) {
        return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
    }
    // Allocated with malloc because the buffer is handed over to the caller, who must release it.
    // The text has no terminating zero; its end is given by length.
    auto* p = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
    if (p == nullptr)
        return Answer(pMinor, kMinorMalloc, QNGSS_S_FAILURE);
    std::memcpy(p, text.data(), text.size());
    pOut->value = p;
    pOut->length = text.size();
    return Done(pMinor);
}

}  // namespace qnnego
