// Error values: heads, stacks, chains, codes and the session constructors.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/Util.h"
#include "quendralsql/Version.h"

using namespace quendralsql;

namespace {

// Default origin for errors made outside a session; their heads show "[Session 0]".
const ErrorOrigin kNoSession{};

// Searching backwards from position 0 can match only at the start, so a long text is not scanned.
bool startsWith(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The text up to the first stack line.
std::string head(const Error& e) {
    // With no stack line, find gives npos and substr returns the whole text, so this also works
    // for errors that carry no stack.
    return e.text().substr(0, e.text().find("\n at "));
}

// Kept out of line so that it has a stack frame of its own, which the stack test looks for by
// name. The placeholder becomes 7, giving "boom 7".
__attribute__((noinline)) Error makeHere() {
    return makeDriverError(kNoSession, std::nullopt, "boom %v", 7);
}

}  // namespace

TEST(ErrorHeads, FormatsOfEachConstructor) {
    // The mechanism appears only where the message asks for it: "LDAP" shows up in the 1215 row
    // but not in the 1201 row, which shares this origin.
    const ErrorOrigin origin{42, "LDAP"};
    // Security rows print each status in decimal and in hex, such as 1215 as 0x4BF and 43981 as
    // 0xABCD. Status 1 has no message of its own and so no "[Error N]" tag. The bare form, from
    // formatError, has neither version nor session.
    struct Case {
        std::string sName;
        Error err;
        std::string sHead;
    } cases[] = {
        {"driver", makeDriverError(origin, std::nullopt, "Connection is closed"),
         "[Version 17.20.23] [Session 42] [Quendral SQL Driver] Connection is closed"},
        {"driver code",
         makeDriverErrorCode(origin, std::nullopt, 549, "status code %v for statement %v", 1, 2),
         "[Version 17.20.23] [Session 42] [Quendral SQL Driver] [Error 549] status code 1 for "
         "statement 2"},
        {"database", formatDatabaseError(origin, std::nullopt, 3807, "Object 'x' does not exist."),
         "[Version 17.20.23] [Session 42] [Quendral Database] [Error 3807] Object 'x' does not "
         "exist."},
        {"security 1201", makeSecurityError(origin, "gss_init", 1201, 0),
         "[Version 17.20.23] [Session 42] [Quendral Security] [Error 1201] Invalid parameter value "
         "from gss_init "
         "maj_stat=1201 (0x4B1) min_stat=0 (0x0)"},
        {"security 1215", makeSecurityError(origin, "gss_init", 1215, 0xABCD),
         "[Version 17.20.23] [Session 42] [Quendral Security] [Error 1215] Invalid logon mechanism "
         "LDAP from gss_init "
         "maj_stat=1215 (0x4BF) min_stat=43981 (0xABCD)"},
        {"security other", makeSecurityError(origin, "quensso_gss_wrap", 1, 2),
         "[Version 17.20.23] [Session 42] [Quendral Security] Error from quensso_gss_wrap "
         "maj_stat=1 (0x1) min_stat=2 "
         "(0x2)"},
        {"session 0", makeDriverError(kNoSession, std::nullopt, "x"),
         "[Version 17.20.23] [Session 0] [Quendral SQL Driver] x"},
        {"bare", formatError(std::nullopt, "Invalid argument %v was specified", "abc"),
         "Invalid argument abc was specified"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(head(c.err), c.sHead) << c.sName;
}

// Error texts are UTF-8 whatever bytes they repeat, and never grow with an input: a
// long version text or value is cut with its length said.
TEST(ErrorHeads, TextsAreUTF8AndLongInputsAreCut) {
    const ErrorOrigin origin{42, ""};
    // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, which is the three bytes EF
    // BF BD.
    EXPECT_EQ(head(formatDatabaseError(origin, std::nullopt, 3807, "no such table: t\xff")),
              "[Version 17.20.23] [Session 42] [Quendral Database] [Error 3807] no such table: "
              "t\xEF\xBF\xBD");
    // C3 opens a two-byte character whose second byte is missing; the lone lead byte also becomes
    // one U+FFFD.
    EXPECT_EQ(head(makeDriverError(origin, std::nullopt, "bad %v", "\xC3")),
              "[Version 17.20.23] [Session 42] [Quendral SQL Driver] bad \xEF\xBF\xBD");
    EXPECT_EQ(quotedInError("abc"), "abc");
    // The euro sign fills bytes 255 to 257, so cutting inside it would leave a broken character.
    // The expected text stops before it, at 255 bytes, and still reports the full length: 255 + 3
    // + 1000 = 1258.
    const std::string sLong = std::string(255, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b');
    EXPECT_EQ(quotedInError(sLong), std::string(255, 'a') + "... (1258 bytes in all)");
    // The version is shared by the whole process, so it is saved here and put back once the head
    // has been read; other tests expect the usual version in their heads.
    const std::string sSaved = G_sVersionNumber.get();
    G_sVersionNumber.set(std::string(4 << 20, 'v'));
    const std::string sHead = head(makeDriverError(origin, std::nullopt, "x"));
    G_sVersionNumber.set(sSaved);
    // The version alone is 4 << 20 = 4194304 bytes, so a head under 400 bytes shows that it was
    // cut before it went in. The next check makes sure the session still follows the cut text.
    EXPECT_LT(sHead.size(), 400u);
    EXPECT_NE(sHead.find("... (4194304 bytes in all)] [Session 42]"), std::string::npos);
}

TEST(ErrorHeads, SecurityStatusMessages) {
    EXPECT_EQ(securityStatusMessage(1200, "QN2"), "[Error 1200] Memory allocation failure");
    EXPECT_EQ(securityStatusMessage(1206, "QN2"),
              "[Error 1206] Gateway does not support logon mechanism QN2");
    EXPECT_EQ(securityStatusMessage(1216, "JWT"),
              "[Error 1216] Character set not supported by logon mechanism JWT");
    // A status without an entry gives the bare word "Error" and no code, which is how heads such
    // as "Error from quensso_gss_wrap" come about.
    EXPECT_EQ(securityStatusMessage(0x10000, "JWT"), "Error");
}

TEST(ErrorHeads, WarningsCarryNoStack) {
    // Both checks compare the complete text, so a single stack line would fail them. The database
    // warning takes no origin and shows no version or session, while the driver's warning shows
    // both.
    EXPECT_EQ(formatDatabaseWarning(3514, "User-generated transaction ABORT."),
              "[Quendral Database] [Warning 3514] User-generated transaction ABORT.");
    EXPECT_EQ(formatDriverWarning({9, ""}, 520, "no bulk load"),
              "[Version 17.20.23] [Session 9] [Quendral SQL Driver] [Warning 520] no bulk load");
}

TEST(ErrorStack, LinesNameTheCallerAndEndTheTextWithoutCause) {
    Error e = makeHere();
    // The stack lines start right after the head and name this file's function.
    EXPECT_TRUE(
        startsWith(e.text(), "[Version 17.20.23] [Session 0] [Quendral SQL Driver] boom 7\n at "))
        << e.text();
    // Stack lines name their module by file name, and for code linked into the test program that
    // is the running executable. The path is the one Linux provides.
    const std::string sProgram = std::filesystem::read_symlink("/proc/self/exe").filename();
    EXPECT_NE(e.text().find("\n at (anonymous namespace)::makeHere " + sProgram + ":0x"),
              std::string::npos)
        << e.text();
    EXPECT_EQ(e.text().find("Caused by"), std::string::npos);
    // No frame of the stack capture itself.
    EXPECT_EQ(e.text().find("CallStack::capture"), std::string::npos) << e.text();
    // The functions that build the error must be skipped, so that the stack starts at the code
    // that raised it.
    EXPECT_EQ(e.text().find("newErrorWithStack"), std::string::npos) << e.text();
    // Every line has the "<function> <module>:0x<offset>" form.
    std::size_t i = 0;
    while ((i = e.text().find("\n at ", i)) != std::string::npos) {
        // The line ends at the next newline, or at the end of the text when it is the last one.
        std::size_t j = e.text().find('\n', i + 1);
        // Five is the length of the newline plus " at ", so the piece kept starts with the
        // function name.
        std::string sLine =
            e.text().substr(i + 5, j == std::string::npos ? std::string::npos : j - i - 5);
        EXPECT_NE(sLine.find(' '), std::string::npos) << sLine;
        // The offset is looked for after the last space, since a function name can itself hold
        // spaces, as "(anonymous namespace)::makeHere" does.
        EXPECT_NE(sLine.find(":0x", sLine.rfind(' ')), std::string::npos) << sLine;
        // Steps past this marker; otherwise the next search would find the same line again and the
        // loop would not end.
        i += 5;
    }
}

TEST(ErrorStack, CauseIsAppendedUnlessEmpty) {
    // This cause is plain text without a stack, so it must be the very end of the outer error's
    // text.
    Error cause("dial tcp 127.0.0.1:1025: connection refused");
    Error withCause = makeDriverError(kNoSession, cause, "Failure");
    EXPECT_TRUE(
        withCause.text().ends_with("\nCaused by dial tcp 127.0.0.1:1025: connection refused"));

    // A cause that is present but has an empty text is treated as no cause, so no dangling "Caused
    // by" line appears.
    Error emptyCause = makeDriverError(kNoSession, Error(""), "Failure");
    EXPECT_EQ(emptyCause.text().find("Caused by"), std::string::npos);

    // The inner trace is the first argument although it is printed last.
    std::string sTrace = formatStackTrace("inner", "outer");
    EXPECT_TRUE(startsWith(sTrace, "outer"));
    EXPECT_TRUE(sTrace.ends_with("\nCaused by inner"));
}

namespace probe {
// Kept out of line, like its caller below, so that the stack can hold two frames whose shortened
// name is the same, "probe".
__attribute__((noinline)) std::string inner() {
    return simpleCallStack(" ");
}
__attribute__((noinline)) std::string outer() {
    return inner();
}
}  // namespace probe

TEST(ErrorStack, SimpleCallStackListsModulesOnce) {
    std::string s = probe::outer();
    // Two frames of one module give one name, innermost first.
    EXPECT_TRUE(startsWith(s, "probe")) << s;
    std::vector<std::string> aWords;
    // Splits at single spaces. Allowing i to equal the size covers an empty last word; after the
    // last word j is the size and i becomes size + 1, which ends the loop.
    for (std::size_t i = 0; i <= s.size();) {
        std::size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        aWords.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    // Compares all pairs, not just neighbours, so a name that comes back later in the list is
    // caught too.
    for (std::size_t a = 0; a < aWords.size(); ++a)
        for (std::size_t b = a + 1; b < aWords.size(); ++b)
            EXPECT_NE(aWords[a], aWords[b]) << s;
}

TEST(ErrorStack, OneTextReadFromManyThreadsAtOnce) {
    // The stack is written on the first read, from whichever thread reads first.
    for (int nRound = 0; nRound < 20; ++nRound) {
        // A new error each round makes its first read happen again, so the threads get twenty
        // chances to collide on it.
        const Error e = makeDriverError(kNoSession, Error("cause"), "round %v", nRound);
        std::vector<std::string> aTexts(6);
        std::vector<std::thread> aThreads;
        // Each thread writes only its own string, and they share nothing but the error. The vector
        // was sized beforehand, so these references stay valid until the joins.
        for (std::string& s : aTexts)
            aThreads.emplace_back([&e, &s] { s = e.text(); });
        for (std::thread& t : aThreads)
            t.join();
        for (const std::string& s : aTexts)
            EXPECT_EQ(s, aTexts[0]);
        EXPECT_NE(aTexts[0].find("\n at "), std::string::npos) << aTexts[0];
        EXPECT_TRUE(aTexts[0].ends_with("\nCaused by cause")) << aTexts[0];
        // Equal addresses show that later reads return the stored string instead of building
        // another.
        EXPECT_EQ(&e.text(), &e.text());  // written once
    }
}

TEST(ErrorStack, CopiesShareTheTextAndEqualityComparesTexts) {
    const Error e = makeHere();
    const Error copy = e;
    // Compares addresses, not contents: a copy refers to the same stored text instead of holding
    // its own.
    EXPECT_EQ(&copy.text(), &e.text());
    EXPECT_EQ(copy, e);
    // This error is built afresh from the text and shares no state with e, so the equality must
    // come from the characters.
    EXPECT_EQ(Error(e.text()), e);
    // The left side carries a head and stack lines around "boom 7", so the whole texts differ.
    EXPECT_FALSE(makeHere() == Error("boom 7"));
}

TEST(ErrorChains, DeepCausesAndLongChainsAreWholeTexts) {
    // Causes inside causes, deeper than errors are kept unwritten.
    MaybeError cause = Error("[Error 7] root");
    // Each round wraps the previous error, so "level 199" ends up outermost and the root lies 200
    // causes down.
    for (int i = 0; i < 200; ++i)
        cause = formatError(cause, "level %v", i);
    // None of the levels has a code, so the lookup has to go through all of them to reach the
    // root's 7.
    EXPECT_EQ(getErrorCode(cause), 7);
    const std::string& sText = cause->text();
    EXPECT_TRUE(sText.starts_with("level 199\n at ")) << sText.substr(0, 200);
    EXPECT_TRUE(sText.ends_with("\nCaused by [Error 7] root"));
    std::size_t uAt = 0;
    for (int i = 199; i >= 0; --i) {
        // The newline keeps "level 1" from matching inside "level 19". Starting each search at the
        // previous hit proves the order from 199 down to 0, with no level missing.
        const std::size_t uNext = sText.find("level " + std::to_string(i) + "\n", uAt);
        // An ASSERT, because going on would use npos as the start of the next search.
        ASSERT_NE(uNext, std::string::npos) << i;
        uAt = uNext;
    }

    // A chain grown one error at a time.
    MaybeError chain;
    std::string sExpected;
    for (int i = 0; i < 5000; ++i) {
        // The expected text grows beside the chain: "e0", then "e0\ne1", and so on. Only the
        // result after 5000 steps is compared.
        chain = chainErrors(chain, Error("e" + std::to_string(i)));
        sExpected += (i ? "\ne" : "e") + std::to_string(i);
    }
    EXPECT_EQ(chain->text(), sExpected);
    EXPECT_EQ(getErrorCode(chain), 0);
    // The code sits in the last link, after 5000 links without one, and must still be found.
    EXPECT_EQ(getErrorCode(chainError(chain, Error("[Error 12] late"))), 12);
}

namespace {
__attribute__((noinline)) std::string compactStackHere() {
    std::string s = simpleCallStack(" ");
    // This emits no instruction, but it has to stay after the call. The call therefore cannot
    // become a final jump that would drop this function's frame from the stack.
    asm volatile("" ::: "memory");
    return s;
}
}  // namespace

TEST(ErrorStack, SimpleCallStackNamesFileLocalFunctionsByTheirFile) {
    const std::string s = compactStackHere();
    // A function in an unnamed namespace has no class or namespace name to show, so the file name
    // stands in for it. The second word is the class GoogleTest makes from the suite and test
    // names, whose method is the caller.
    EXPECT_TRUE(startsWith(
        s,
        "test_error_util.cpp ErrorStack_SimpleCallStackNamesFileLocalFunctionsByTheirFile_Test "))
        << s;
}

TEST(ErrorChains, ChainErrorAndChainErrors) {
    Error a("first");
    Error b("second");
    // The two joiners differ only in the separator: chainError writes "Followed by" before the
    // second text, while chainErrors puts a bare newline. An absent side is left out with its
    // separator, and two absent sides give no error.
    EXPECT_EQ(chainError(a, b)->text(), "first\nFollowed by second");
    EXPECT_EQ(chainError(std::nullopt, b)->text(), "second");
    EXPECT_EQ(chainError(a, std::nullopt)->text(), "first");
    EXPECT_FALSE(chainError(std::nullopt, std::nullopt));
    EXPECT_EQ(chainErrors(a, b)->text(), "first\nsecond");
    EXPECT_EQ(chainErrors(std::nullopt, b)->text(), "second");
    EXPECT_FALSE(chainErrors(std::nullopt, std::nullopt));
}

TEST(ErrorChains, EnumerateErrors) {
    std::vector<MaybeError> a{Error("bad date"), Error("bad name")};
    EXPECT_EQ(enumerateErrors(a).text(), "Error 1 of 2: bad date\nError 2 of 2: bad name");
    // An absent entry is still numbered and counted, shown as "<nil>". An empty list gives an
    // error with an empty text, not an absent one.
    std::vector<MaybeError> b{std::nullopt};
    EXPECT_EQ(enumerateErrors(b).text(), "Error 1 of 1: <nil>");
    EXPECT_EQ(enumerateErrors({}).text(), "");
}

TEST(ErrorCodes, GetErrorCode) {
    // Used below both as a cause and as a chained error, to show that its 503 is found from an
    // outer text that has no code.
    const Error lost = makeDriverErrorCode(kNoSession, std::nullopt, 503, kMsgLostConnection);
    // The dereference relies on this context text being one that makeInterruptError recognises;
    // for an unknown text it returns nothing.
    const Error timeout = *makeInterruptError(kNoSession, "context deadline exceeded", true);
    // The first usable code from the left is taken, so 530 wrapped around 503 gives 530, while a
    // wrapper without a code gives 503. Tags without digits, or with a number too large for 64
    // bits, give 0 rather than a wrong code.
    struct Case {
        std::string sName;
        MaybeError err;
        std::int64_t nCode;
    } cases[] = {
        {"absent", std::nullopt, 0},
        {"no code", makeDriverError(kNoSession, std::nullopt, "x"), 0},
        {"coded", lost, 503},
        {"uncoded wrapper of 503",
         makeDriverError(kNoSession, lost, "Failure sending Start message"), 503},
        {"uncoded wrapper of 531", makeDriverError(kNoSession, timeout, "x"), 531},
        {"outermost wins", makeDriverErrorCode(kNoSession, lost, 530, "x"), 530},
        {"chained first wins", chainError(Error("plain"), lost), 503},
        {"security 1201", makeSecurityError(kNoSession, "gss_init", 1201, 0), 1201},
        {"security 1", makeSecurityError(kNoSession, "gss_init", 1, 0), 0},
        {"text", Error("[Version 1] [Session 0] [Quendral SQL Driver] [Error 1234] x"), 1234},
        {"no digits", Error("[Error ] x [Error abc]"), 0},
        {"too long", Error("[Error 99999999999999999999999]"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getErrorCode(c.err), c.nCode) << c.sName;
}

TEST(ErrorInterrupt, ContextErrors) {
    // Only the two context texts below count as interruptions. No text, or another text, gives no
    // error, so a caller can pass on whatever it has.
    EXPECT_FALSE(makeInterruptError(kNoSession, std::nullopt, true));
    EXPECT_FALSE(makeInterruptError(kNoSession, std::string("something else"), true));

    MaybeError canceled = makeInterruptError(kNoSession, std::string("context canceled"), true);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(getErrorCode(canceled), 530);
    EXPECT_NE(canceled->text().find(kMsgRequestCanceled), std::string::npos);
    EXPECT_TRUE(canceled->text().ends_with("\nCaused by context canceled"));

    MaybeError abortSent =
        makeInterruptError(kNoSession, std::string("context deadline exceeded"), true);
    MaybeError noAbort =
        makeInterruptError(kNoSession, std::string("context deadline exceeded"), false);
    EXPECT_EQ(getErrorCode(abortSent), 531);
    EXPECT_NE(abortSent->text().find(kMsgRequestTimeoutAbortSent), std::string::npos);
    // The newline straight after the message shows that the line ends there, without the addition
    // about an abort.
    EXPECT_NE(noAbort->text().find(std::string(kMsgRequestTimeout) + "\n"), std::string::npos);
    EXPECT_TRUE(noAbort->text().ends_with("\nCaused by context deadline exceeded"));
}

// What an error means is read from its first line alone: an error made in place of an
// interruption (570 over it, a plain text whose cause it is) is not one, whatever its
// later lines hold; an interruption followed by other failures is one.
TEST(ErrorInterrupt, MeaningIsTheFirstLines) {
    const Error canceled = *makeInterruptError(kNoSession, std::string("context canceled"), true);
    const Error timeout =
        *makeInterruptError(kNoSession, std::string("context deadline exceeded"), false);
    // Puts the "outcome unknown" error over the cancellation, which leaves the cancellation's text
    // on a later "Caused by" line.
    const Error unknown = makeDriverErrorCode(kNoSession, canceled, kErrOutcomeUnknown, "unknown");
    // The order of the errors decides: a timeout followed by 3807 is an interruption, while 3807
    // followed by a cancellation is not, though both texts hold the same kinds of lines.
    const struct {
        const char* sName;
        Error err;
        ErrorMeaning meaning;
    } aCases[] = {
        {"cancelled", canceled, ErrorMeaning::Interrupted},
        {"timed out", timeout, ErrorMeaning::Interrupted},
        {"followed by another", *chainError(timeout, Error("[Error 3807] gone")),
         ErrorMeaning::Interrupted},
        {"570 over it", unknown, ErrorMeaning::OutcomeUnknown},
        {"a plain text over it", formatError(canceled, "Connection is closed"),
         ErrorMeaning::Other},
        {"after another", *chainError(Error("[Error 3807] gone"), canceled), ErrorMeaning::Other},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(errorMeaning(c.err), c.meaning) << c.sName;
        // Ties the yes-or-no helper to the wider classification, so the two cannot drift apart for
        // these rows.
        EXPECT_EQ(isInterruption(c.err), c.meaning == ErrorMeaning::Interrupted) << c.sName;
    }
}

TEST(ErrorDatabase, ParcelForms) {
    // Failure parcel (flavor 9): statement 1, info 0, code 3807, message "No".
    const std::vector<std::uint8_t> shortForm{0x00, 0x09, 0x00, 0x0E, 0,    1,   0,
                                              0,    0x0E, 0xDF, 0x00, 0x02, 'N', 'o'};
    // The high bit of the first byte marks the long header, where the length takes four bytes at
    // offset 4. Here it is 8 + 8 + 2 = 18, or 0x12, and the body is the same as in the short form.
    const std::vector<std::uint8_t> longForm{0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0,
                                             1,    0,    0,    0x0E, 0xDF, 0x00, 0x02, 'N',  'o'};
    for (const auto& parcel : {shortForm, longForm}) {
        Error e = makeDatabaseError(kNoSession, parcel);
        EXPECT_EQ(head(e), "[Version 17.20.23] [Session 0] [Quendral Database] [Error 3807] No");
        EXPECT_EQ(getErrorCode(e), 3807);
    }
    // A view that runs on past the parcel reads only the parcel.
    std::vector<std::uint8_t> withTrailer = shortForm;
    // Four bytes shaped like the header of a following parcel. The first parcel's own length, 14,
    // must stop the reader before them.
    withTrailer.insert(withTrailer.end(), {0x00, 0x0C, 0x00, 0x04});
    EXPECT_EQ(readDatabaseErrorParcel(withTrailer)->sMessage, "No");

    // The database error becomes the outer one, and the error passed in is kept as its cause.
    Error chained = makeChainedDatabaseError(kNoSession, Error("abort failed"), shortForm);
    EXPECT_TRUE(chained.text().ends_with("\nCaused by abort failed"));
}

TEST(ErrorDatabase, MalformedParcelsAreReportedNotOverRead) {
    // Each row breaks one length rule. A length of 0x0A leaves 10 - 4 = 6 body bytes where 8 are
    // needed; 0x20 claims 32 bytes in a view of 8; and a message length of 9 has only two bytes
    // behind it.
    const std::vector<std::vector<std::uint8_t>> cases{
        {},
        {0x00, 0x09},
        {0x00, 0x09, 0x00, 0x02},                          // length below the header
        {0x00, 0x09, 0x00, 0x20, 0, 1, 0, 0},              // length past the view
        {0x00, 0x09, 0x00, 0x0A, 0, 1, 0, 0, 0x0E, 0xDF},  // body shorter than 8
        {0x00, 0x09, 0x00, 0x0E, 0, 1, 0, 0, 0x0E, 0xDF, 0, 9, 'N',
         'o'},                                 // message runs past the body
        {0x80, 0x09, 0x00, 0x00, 0x00, 0x00},  // long header cut short
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The reader answers with nothing for a malformed parcel, while makeDatabaseError must
        // still return an error, since its caller already knows that something failed.
        EXPECT_FALSE(readDatabaseErrorParcel(cases[i])) << i;
        Error e = makeDatabaseError(kNoSession, cases[i]);
        EXPECT_NE(e.text().find("Malformed database error parcel"), std::string::npos) << i;
    }
}

TEST(ErrorValue, CopiesShareTheText) {
    Error a("text");
    Error b = a;
    EXPECT_EQ(&a.text(), &b.text());
    // Turns an error into a failed Result; the lookups below accept the Result directly and read
    // the same text.
    Result<int> r = fail(a);
    EXPECT_EQ(getErrorCode(r), 0);
    EXPECT_EQ(errorOf(r)->text(), "text");
    // The truth values are opposite: no error gives a status that tests true, and an error gives
    // one that tests false.
    EXPECT_TRUE(toStatus(std::nullopt));
    EXPECT_FALSE(toStatus(a));
}

TEST(ErrorSession, ConnectionConstructorsUseItsSessionAndMechanism) {
    auto params = std::make_shared<ConParams>();
    // The mechanism comes from the parameters and shows up later in the text of security error
    // 1206.
    params->M_sLogMech = "JWT";
    quendralConnection con(params);
    EXPECT_TRUE(startsWith(con.makeDriverError(std::nullopt, "a %v", 1).text(),
                           "[Version 17.20.23] [Session 0] [Quendral SQL Driver] a 1"));
    // Set by hand, since no logon takes place. The same connection reported session 0 just before,
    // so the number must be read each time an error is made.
    con.m_uSessionNumber = 1234;
    EXPECT_TRUE(
        startsWith(con.makeDriverErrorCode(std::nullopt, 545, "x").text(),
                   "[Version 17.20.23] [Session 1234] [Quendral SQL Driver] [Error 545] x"));
    EXPECT_TRUE(startsWith(
        con.makeSecurityError("gss_init", 1206, 0).text(),
        "[Version 17.20.23] [Session 1234] [Quendral Security] [Error 1206] Gateway does not "
        "support logon mechanism JWT from gss_init"));
    EXPECT_EQ(con.getErrorCode(con.makeInterruptError(std::string("context canceled"), false)),
              530);
}

TEST(ErrorVersion, VersionTextIsReplaceable) {
    // Saved and put back below because the version is shared by the process and other tests
    // compare heads with it.
    const std::string sOld = G_sVersionNumber.get();
    G_sVersionNumber.set("1.2.3");
    EXPECT_TRUE(
        startsWith(makeDriverError(kNoSession, std::nullopt, "x").text(), "[Version 1.2.3] "));
    G_sVersionNumber.set(sOld);
    // Confirms both that the old text is back and that it is the version the other tests spell
    // out.
    EXPECT_EQ(G_sVersionNumber.get(), "17.20.23");
}
