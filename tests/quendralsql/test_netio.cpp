// Socket send and receive against a scripted loopback server: exchanges, end
// of stream, cancellation and deadlines, the body-length bound and message
// protection through the shim.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/NetworkIO.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralConnectionParcels.h"
#include "support/ScriptedDatabase.h"
#include "support/ShimDouble.h"
#include "support/StalledTimer.h"
#include "support/WriteHookShim.h"

namespace quendralsql {
namespace {

using namespace std::chrono_literals;
using testsupport::Peer;
using testsupport::ScriptedServer;

using testsupport::failureParcel;

Bytes okParcel() {
    return testsupport::parcel(PCLSUCCESS, Bytes(14, 0));
}

// A reply of the scripted server to session 5.
Bytes response(std::uint8_t uKind, const std::vector<Bytes>& aParcels) {
    return testsupport::response(uKind, 5, aParcels);
}

// The abort of the session core as far as these tests need it: an Abort
// message on the session's socket and the reply's first parcel as result.
Result<Bytes> testAbort(quendralConnection& con, std::uint32_t uRequestNumber,
                        bool bUnconditional) {
    auto reply = sendAndReceive(con, makeAbortMessage(con, uRequestNumber, bUnconditional));
    if (!reply)
        return reply;
    if (auto st = processMessageSuccessOrError(con, *reply, false); !st)
        return fail(st.error());
    return reply;
}

class NetIO : public ::testing::Test {
protected:
    void SetUp() override { m_previousAbort = setAsynchronousAbortHandler(testAbort); }
    void TearDown() override { setAsynchronousAbortHandler(m_previousAbort); }

    AsyncAbortHandler m_previousAbort;

    Bytes startRequest() {
        const Bytes parcels[] = {makeParcel(1, {ByteView(Bytes{'S', 'E', 'L'})})};
        return makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, parcels);
    }

    // Two Start requests, numbered on from 11, and the replies that answer them.
    struct TwoRequests {
        Bytes aRequests[2];
        Bytes aReplies[2];
    };
    TwoRequests twoRequests() {
        con.m_uCurrentRequestNumber = 11;
        TwoRequests two;
        for (int i = 0; i < 2; ++i) {
            two.aRequests[i] = startRequest();
            two.aReplies[i] = testsupport::response(kKindStart, 5, {okParcel()}, 0,
                                                    messageRequestNumber(two.aRequests[i]));
        }
        return two;
    }

    // The replies the next receives alone read, in order; then none is awaited.
    void expectReceived(std::span<const Bytes> aReplies) {
        for (const Bytes& reply : aReplies) {
            ExchangeResult r = receiveContext(con, platform::Context::background(), true);
            ASSERT_FALSE(r.err) << r.err->text();
            EXPECT_EQ(r.reply, reply);
        }
        EXPECT_FALSE(oldestWaitingRequest(con.m_socket.get()));
    }

    std::shared_ptr<ConParams> params = std::make_shared<ConParams>();
    quendralConnection con{params};
};

TEST_F(NetIO, ExchangeCarriesOneMessageEachWay) {
    Bytes seen;
    const Bytes answer = response(kKindStart, {okParcel()});
    ScriptedServer server([&](Peer& peer) {
        if (auto m = testsupport::readMessage(peer))
            seen = *m;
        peer.writeAll(answer);
    });
    con.m_socket = server.connect();
    ASSERT_TRUE(con.m_socket);
    const Bytes request = startRequest();
    auto reply = sendAndReceive(con, request);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(*reply, answer);
    server.join();
    EXPECT_EQ(seen, request);  // not protected: no security policy
}

TEST_F(NetIO, InTransactionFlagOnlyAfterLogon) {
    const Bytes answer = testsupport::response(kKindStart, 5, {okParcel()}, 1);
    ScriptedServer server([&](Peer& peer) {
        for (int i = 0; i < 2; ++i) {
            if (!testsupport::readMessage(peer))
                return;
            peer.writeAll(answer);
        }
    });
    con.m_socket = server.connect();
    ASSERT_TRUE(sendAndReceive(con, startRequest()));
    EXPECT_FALSE(con.m_bInTransaction);
    con.m_bLoggedOn = true;
    ASSERT_TRUE(sendAndReceive(con, startRequest()));
    EXPECT_TRUE(con.m_bInTransaction);
}

TEST_F(NetIO, EndOfStreamGivesLostConnection) {
    ScriptedServer server([](Peer& peer) { (void)testsupport::readMessage(peer); });
    con.m_socket = server.connect();
    auto reply = sendAndReceive(con, startRequest());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(getErrorCode(reply.error()), 503);
    EXPECT_NE(reply.error().text().find("Lost connection to the Quendral Database"),
              std::string::npos);
    EXPECT_NE(reply.error().text().find("Failure receiving message header"), std::string::npos);
    EXPECT_FALSE(con.m_socket->isOpen());

    auto again = sendMessage(con, startRequest());
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().text().find("Connection is closed"), std::string::npos);
}

TEST_F(NetIO, BodyCutShortGivesLostConnection) {
    ScriptedServer server([](Peer& peer) {
        (void)testsupport::readMessage(peer);
        Bytes partial = response(kKindStart, {okParcel()});
        partial.resize(60);
        peer.writeAll(partial);
    });
    con.m_socket = server.connect();
    auto reply = sendAndReceive(con, startRequest());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(getErrorCode(reply.error()), 503);
    EXPECT_NE(reply.error().text().find("Failure receiving Start Response message body"),
              std::string::npos);
}

TEST_F(NetIO, CancelFromAnotherThreadReturns530) {
    bool bAbortSeen = false;
    ScriptedServer server([&](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;  // the request: never answered
        auto abort = testsupport::readMessage(peer);
        if (!abort)
            return;
        const auto flavors = testsupport::flavorsOf(*abort);
        bAbortSeen =
            testsupport::kindOf(*abort) == kKindAbort && !flavors.empty() && flavors[0] == PCLABORT;
        peer.writeAll(response(kKindAbort, {failureParcel(3110, "The transaction was aborted")}));
    });
    con.m_socket = server.connect();
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    const auto tStart = std::chrono::steady_clock::now();
    ExchangeResult r = sendAndReceiveContext(con, ctx, startRequest());
    const auto elapsed = std::chrono::steady_clock::now() - tStart;
    canceller.join();
    server.join();
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(getErrorCode(r.err), 530) << r.err->text();
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_TRUE(bAbortSeen);
    EXPECT_LT(elapsed, 60s);                                 // guard against a hang only
    EXPECT_FALSE(con.m_socket->readDeadline().has_value());  // cleared after the exchange
}

TEST_F(NetIO, ExpiredDeadline) {
    struct Case {
        bool bAbortable;
        std::int64_t nCode;
        const char* sText;
    };
    const Case cases[] = {
        {true, 531, "an Abort Request was sent"},
        {false, 0, "Failure receiving message header"},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](Peer& peer) {
            if (!testsupport::readMessage(peer))
                return;
            if (!c.bAbortable) {
                // Stay silent until the client gives up and closes.
                std::uint8_t by;
                (void)peer.readExact(&by, 1);
                return;
            }
            if (!testsupport::readMessage(peer))
                return;
            peer.writeAll(response(kKindAbort, {failureParcel(3110, "aborted")}));
        });
        con.m_socket = server.connect();
        auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 150ms);
        ExchangeResult r = socketSendAndReceiveContext(con, con.m_socket.get(), ctx, startRequest(),
                                                       c.bAbortable, false);
        con.m_socket->close();
        server.join();
        cancel();
        ASSERT_TRUE(r.err.has_value());
        EXPECT_EQ(getErrorCode(r.err), c.nCode) << r.err->text();
        EXPECT_NE(r.err->text().find(c.sText), std::string::npos) << r.err->text();
        EXPECT_EQ(r.bAbortSent, c.bAbortable);
    }
}

// The Continue of an earlier request times out while later requests have been numbered: the
// Abort names the request of the Continue, not the one numbered last.
TEST_F(NetIO, AbortNamesTheRequestOfTheUnansweredMessage) {
    std::uint32_t uAborted = 0;
    ScriptedServer server([&](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;
        auto abort = testsupport::readMessage(peer);
        if (!abort)
            return;
        uAborted = messageRequestNumber(*abort);
        peer.writeAll(response(kKindContinue, {failureParcel(3110, "aborted")}));
    });
    con.m_socket = server.connect();
    con.m_uCurrentRequestNumber = 9;
    const Bytes parcels[] = {makeParcel(PCLBIGRESP, {ByteView(Bytes{0, 0, 0x10, 0})})};
    const Bytes message = makeMessage(con, kClassRequest, kKindContinue, 3, parcels);
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 150ms);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, message, true, false);
    server.join();
    cancel();
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(getErrorCode(r.err), 531) << r.err->text();
    EXPECT_EQ(uAborted, 3u);
}

TEST_F(NetIO, AbortThatFindsTheRequestFinishedReturnsItsReply) {
    const Bytes late = response(kKindStart, {okParcel()});
    ScriptedServer server([&](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;
        if (!testsupport::readMessage(peer))
            return;
        peer.writeAll(late);
    });
    con.m_socket = server.connect();
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    ExchangeResult r = sendAndReceiveContext(con, ctx, startRequest());
    canceller.join();
    EXPECT_FALSE(r.err.has_value());
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_EQ(r.reply, late);
}

TEST_F(NetIO, ContextEndedBeforeSendingWritesNothing) {
    std::size_t uReceived = 0;
    ScriptedServer server([&](Peer& peer) {
        std::uint8_t by;
        while (peer.readExact(&by, 1))
            ++uReceived;
    });
    con.m_socket = server.connect();
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    cancel();
    ExchangeResult r = sendAndReceiveContext(con, ctx, startRequest());
    con.m_socket->close();
    server.join();
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(getErrorCode(r.err), 530);
    EXPECT_FALSE(r.bAbortSent);
    EXPECT_EQ(uReceived, 0u);
}

// Two messages sent ahead, then a receive alone whose context ended before it waited: it
// ends with 530 and gives up the reply it would have read, which is dropped when it comes;
// the next receive reads the second message's reply.
TEST_F(NetIO, AReceiveEndedBeforeItWaitsGivesUpItsReply) {
    const TwoRequests two = twoRequests();
    const Bytes& first = two.aRequests[0];
    const Bytes& second = two.aRequests[1];
    const auto& answers = two.aReplies;
    std::size_t uAborts = 0;
    ScriptedServer server([&](Peer& peer) {
        for (int i = 0; i < 2; ++i)
            if (!testsupport::readMessage(peer))
                return;
        peer.writeAll(answers[0]);
        peer.writeAll(answers[1]);
        while (auto m = testsupport::readMessage(peer))
            uAborts += testsupport::kindOf(*m) == kKindAbort ? 1 : 0;
    });
    con.m_socket = server.connect();
    ASSERT_TRUE(sendMessage(con, first));
    ASSERT_TRUE(sendMessage(con, second));
    auto [ctx, cancel] = platform::Context::withCancel(platform::Context::background());
    cancel();
    ExchangeResult ended = receiveContext(con, ctx, true);
    EXPECT_EQ(getErrorCode(ended.err), 530);
    EXPECT_FALSE(ended.bAbortSent);
    EXPECT_EQ(oldestWaitingRequest(con.m_socket.get()), messageRequestNumber(second));
    ExchangeResult next = receiveContext(con, platform::Context::background(), true);
    ASSERT_FALSE(next.err) << next.err->text();
    EXPECT_EQ(next.reply, answers[1]);
    EXPECT_FALSE(oldestWaitingRequest(con.m_socket.get()));
    con.m_socket->close();
    server.join();
    EXPECT_EQ(uAborts, 0u);
}

// An unconditional Abort during the upload of a request sent behind another one sent ahead:
// the database acknowledges the chunk in flight first, then answers the Abort (3110). That
// answer is the aborted request's; the reply of the request sent ahead, which came before
// both, stays kept for that request's own receive.
TEST_F(NetIO, TheAbortsAnswerAfterAnAcknowledgedChunkIsItsRequestsOwn) {
    const TwoRequests two = twoRequests();
    const Bytes& ahead = two.aRequests[0];
    const Bytes& uploading = two.aRequests[1];
    const std::uint32_t uUploading = messageRequestNumber(uploading);
    const Bytes& aheadReply = two.aReplies[0];
    const Bytes acknowledgement = testsupport::response(
        kKindStart, 5, {testsupport::parcel(PCLELICITDATARECEIVED, Bytes(4, 0))}, 0, uUploading);
    const Bytes aborted = testsupport::response(
        kKindAbort, 5, {failureParcel(3110, "The request was aborted")}, 0, uUploading);
    ScriptedServer server([&](Peer& peer) {
        for (int i = 0; i < 3; ++i)  // the two requests and the Abort
            if (!testsupport::readMessage(peer))
                return;
        peer.writeAll(aheadReply);
        peer.writeAll(acknowledgement);
        peer.writeAll(aborted);
        while (testsupport::readMessage(peer)) {
        }
    });
    con.m_socket = server.connect();
    ASSERT_TRUE(sendMessage(con, ahead));
    ASSERT_TRUE(sendMessage(con, uploading));
    auto answer = executeAsynchronousAbort(con, uUploading, true);
    ASSERT_FALSE(answer.has_value()) << "the Abort was answered by a success";
    EXPECT_EQ(getErrorCode(answer.error()), kDatabaseCodeRequestAborted) << answer.error().text();
    expectReceived(std::span(&aheadReply, 1));
    con.m_socket->close();
    server.join();
}

// A cancel while the body of the reply is read: the body is read on within the bounded wait.
// When it comes, it is the answer (no Abort, the session goes on); when it does not, the
// socket is closed and the exchange ends with 530, the read's failure its cause.
TEST_F(NetIO, ACancelInAReplyBodyReadsItOnWithinABoundedWait) {
    struct Case {
        const char* sName;
        bool bBodyComes;
    };
    for (const Case& c : {Case{"the body comes", true}, Case{"it does not", false}}) {
        SCOPED_TRACE(c.sName);
        const Bytes answer = response(kKindStart, {okParcel()});
        std::promise<void> released;
        std::shared_future<void> release = released.get_future().share();
        std::promise<void> headerWritten;
        std::shared_future<void> header = headerWritten.get_future().share();
        std::size_t uAborts = 0;
        ScriptedServer server([&](Peer& peer) {
            if (!testsupport::readMessage(peer)) {
                headerWritten.set_value();
                return;
            }
            peer.writeAll(ByteView(answer).first(60));
            headerWritten.set_value();
            release.wait();
            if (c.bBodyComes)
                peer.writeAll(ByteView(answer).subspan(60));
            while (auto m = testsupport::readMessage(peer))
                uAborts += testsupport::kindOf(*m) == kKindAbort ? 1 : 0;
        });
        con.m_socket = server.connect();
        auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 5s);
        // the cancel comes once the header is out, so that it finds the body being read (a
        // loaded machine may take long to send the request and write the header)
        std::thread canceller([cancel = cancel, &released, header] {
            header.wait();
            std::this_thread::sleep_for(200ms);
            cancel();
            std::this_thread::sleep_for(300ms);
            released.set_value();
        });
        const auto tStart = std::chrono::steady_clock::now();
        ExchangeResult r = sendAndReceiveContext(con, ctx, startRequest());
        const auto elapsed = std::chrono::steady_clock::now() - tStart;
        canceller.join();
        EXPECT_FALSE(r.bAbortSent);
        if (c.bBodyComes) {
            ASSERT_FALSE(r.err) << r.err->text();
            EXPECT_EQ(r.reply, answer);
            EXPECT_TRUE(con.m_socket->isOpen());
            con.m_socket->close();
        } else {
            EXPECT_EQ(getErrorCode(r.err), 530);
            EXPECT_NE(r.err->text().find("Failure receiving Start Response message body"),
                      std::string::npos)
                << r.err->text();
            EXPECT_FALSE(con.m_socket->isOpen());
            // loose: the wait after a cancel lasts at most until the request's deadline of 5 s
            EXPECT_LT(elapsed, 20s);
        }
        server.join();
        EXPECT_EQ(uAborts, 0u);
    }
}

// A cancel that lands right before the request's write (as it is wrapped: the socket is set
// up for the exchange) or right after it (as its token is given back: the wait for the reply
// has not begun): the wait for the reply is interrupted at once, with or without a request
// time-out, and the Abort ends the request (530). The database holds the request until an
// Abort comes, else for 20 s, then answers it.
TEST_F(NetIO, ACancelRightBeforeOrAfterTheWriteStands) {
    testsupport::ScopedShim shim;
    params->M_bEncryptData = true;
    struct Case {
        const char* sName;
        bool bAfterWrite;
        std::optional<std::chrono::seconds> timeout;  // the request's
    };
    const Case aCases[] = {
        {"before the write, request time-out 30 s", false, 30s},
        {"after the write, request time-out 30 s", true, 30s},
        {"before the write, no time-out", false, std::nullopt},
        {"after the write, no time-out", true, std::nullopt},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto [ctx, cancel] =
            c.timeout ? platform::Context::withTimeout(platform::Context::background(), *c.timeout)
                      : platform::Context::withCancel(platform::Context::background());
        std::atomic<bool> bPlaced{false};
        // The request's write only: the Abort's goes out as it is.
        testsupport::ScopedWriteHook hook([&, cancel = cancel](std::span<const std::uint8_t>)
                                              -> testsupport::ScopedWriteHook::AfterWrite {
            if (bPlaced.exchange(true))
                return {};
            if (c.bAfterWrite)
                return cancel;
            cancel();
            return {};
        });
        std::atomic<bool> bAbortSeen{false};
        ScriptedServer server([&](Peer& peer) {
            if (!testsupport::readMessage(peer))
                return;
            pollfd pfd{peer.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 20000) != 1) {
                peer.writeAll(testsupport::protectedMessage(response(kKindStart, {okParcel()})));
                return;
            }
            auto abort = testsupport::readMessage(peer);
            bAbortSeen = abort && testsupport::kindOf(*abort) == kKindAbort;
            peer.writeAll(testsupport::protectedMessage(
                response(kKindAbort, {failureParcel(3110, "The transaction was aborted")})));
        });
        con.m_socket = server.connect();
        ExchangeResult r = sendAndReceiveContext(con, ctx, startRequest());
        server.join();
        cancel();
        EXPECT_TRUE(bPlaced);
        EXPECT_EQ(getErrorCode(r.err), 530) << (r.err ? r.err->text() : "the request's reply came");
        EXPECT_TRUE(r.bAbortSent);
        EXPECT_TRUE(bAbortSeen);
        EXPECT_TRUE(con.m_socket->isOpen());
        EXPECT_FALSE(con.m_socket->readDeadline().has_value());
        con.m_socket->close();
    }
}

// The timer that ends a context at its deadline runs late (a starved timer thread): a wait
// that reached the deadline is the context's time-out all the same, told by the clock. An
// abortable wait for the header sends its Abort and ends with 531; one that is not abortable
// reports the context's error with the read's failure (its caller gives the session up with
// 531); a body or a write the deadline cut closes the socket with 531.
TEST_F(NetIO, AWaitThatReachedTheDeadlineIsTheTimeOutWhileTheTimerLags) {
    enum class Database { AnswersOnlyTheAbort, Silent, SendsAHeaderOnly, ReadsNothing };
    struct Case {
        const char* sName;
        Database database;
        bool bAbortable;
        bool bLargeRequest;  // one that fills the socket's buffers
        std::int64_t nCode;  // of the exchange's error
        const char* sText;   // in it
        bool bContextError;  // the context's error goes with the read's failure
        bool bSocketOpen;
    };
    const Case aCases[] = {
        {"the header, abortable", Database::AnswersOnlyTheAbort, true, false, 531,
         "an Abort Request was sent", false, true},
        {"the header, not abortable", Database::Silent, false, false, 0,
         "Failure receiving message header", true, true},
        {"the body", Database::SendsAHeaderOnly, true, false, 531,
         "Failure receiving Start Response message body", false, false},
        {"the write", Database::ReadsNothing, true, true, 531,
         "Failure sending Start Request message", false, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        testsupport::StalledTimer stalled;
        ASSERT_TRUE(stalled.holding());
        std::atomic<bool> bExchangeOver{false};
        ScriptedServer server([&](Peer& peer) {
            if (c.database == Database::ReadsNothing) {
                while (!bExchangeOver)
                    std::this_thread::sleep_for(5ms);
                return;
            }
            if (!testsupport::readMessage(peer))
                return;
            if (c.database == Database::SendsAHeaderOnly)
                peer.writeAll(ByteView(response(kKindStart, {okParcel()})).first(60));
            if (c.database != Database::AnswersOnlyTheAbort) {
                peer.drain();
                return;
            }
            if (testsupport::readMessage(peer))
                peer.writeAll(response(kKindAbort, {failureParcel(3110, "aborted")}));
        });
        con.m_socket = server.connect();
        Bytes request = startRequest();
        if (c.bLargeRequest) {
            std::vector<Bytes> aParcels(600, makeParcel(1, {ByteView(Bytes(60000, 'x'))}));
            request = makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, aParcels);
        }
        auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 200ms);
        ExchangeResult r =
            socketSendAndReceiveContext(con, con.m_socket.get(), ctx, request, c.bAbortable, false);
        bExchangeOver = true;
        const bool bOpen = con.m_socket->isOpen();
        con.m_socket->close();
        server.join();
        ASSERT_TRUE(r.err.has_value());
        EXPECT_EQ(getErrorCode(r.err), c.nCode) << r.err->text();
        EXPECT_NE(r.err->text().find(c.sText), std::string::npos) << r.err->text();
        EXPECT_EQ(r.bAbortSent, c.database == Database::AnswersOnlyTheAbort);
        if (c.bContextError) {
            EXPECT_TRUE(r.bNoReply);
            EXPECT_EQ(r.optContextError, platform::kContextDeadlineExceeded);
        }
        EXPECT_EQ(bOpen, c.bSocketOpen);
        cancel();
    }
}

TEST_F(NetIO, OversizedBodyIsRefusedBeforeAllocation) {
    ScriptedServer server([](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;
        Bytes header = response(kKindStart, {});
        setMessageBodyLength(header, 0xFFFFFFF0u);
        peer.writeAll(header);
    });
    con.m_socket = server.connect();
    auto reply = sendAndReceive(con, startRequest());
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().text().find("exceeds the limit"), std::string::npos)
        << reply.error().text();
    EXPECT_FALSE(con.m_socket->isOpen());
}

TEST_F(NetIO, MessageProtectionThroughTheShim) {
    testsupport::ScopedShim shim;
    struct Case {
        std::uint8_t uKind;
        bool bEncryptData;
        std::uint8_t uSecurityRequired;
        bool bWrapped;
        int nConfidential;
    };
    const Case cases[] = {
        {kKindConfig, true, 1, false, -1}, {kKindAssign, true, 1, false, -1},
        {kKindSSO, true, 1, false, -1},    {kKindConnect, false, 0, true, 1},
        {kKindStart, true, 0, true, 1},    {kKindStart, false, 1, true, 0},
        {kKindStart, false, 0, false, -1}, {kKindLogoff, false, 1, true, 0},
    };
    for (const Case& c : cases) {
        params->M_bEncryptData = c.bEncryptData;
        con.m_uSecurityRequired = c.uSecurityRequired;
        con.m_uConfidentialityRequired = 0;
        con.m_uSecurityLevel = 3;
        shim->m_anWrapConfidentiality.clear();
        Bytes seen;
        const Bytes clearReply = response(c.uKind, {okParcel()});
        ScriptedServer server([&](Peer& peer) {
            if (auto m = testsupport::readMessage(peer))
                seen = *m;
            // The reply comes back protected; the client must unwrap it.
            peer.writeAll(testsupport::protectedMessage(clearReply));
        });
        con.m_socket = server.connect();
        const Bytes parcels[] = {makeParcel(1, {ByteView(Bytes{'x'})})};
        const Bytes request = makeMessage(con, kClassRequest, c.uKind, 0, parcels);
        auto reply = sendAndReceive(con, request);
        server.join();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(*reply, clearReply) << int(c.uKind);
        if (c.bWrapped) {
            ASSERT_EQ(shim->m_anWrapConfidentiality.size(), 1u) << int(c.uKind);
            EXPECT_EQ(shim->m_anWrapConfidentiality[0], c.nConfidential);
            EXPECT_EQ(shim->m_auWrapQOP.back(), 3u);
            EXPECT_EQ(seen[1], 0x81);
            // Bytes 0-23 stay in the clear apart from the body length.
            EXPECT_TRUE(std::equal(seen.begin() + 10, seen.begin() + 24, request.begin() + 10));
            EXPECT_EQ(seen[2], request[2]);
            EXPECT_EQ(MessageBodyLength(seen), seen.size() - 52);
            EXPECT_EQ(testsupport::ShimDouble::unprotect(Bytes(seen.begin() + 24, seen.end())),
                      Bytes(request.begin() + 24, request.end()));
        } else {
            EXPECT_TRUE(shim->m_anWrapConfidentiality.empty()) << int(c.uKind);
            EXPECT_EQ(seen, request);
        }
    }
    EXPECT_EQ(shim->m_nOutstandingBuffers, 0);  // every output buffer given back
}

// Sizes around the joined-write limit: a large protected request goes out as
// its clear header and the token (two writes), a small one joined; replies
// of every size are unwrapped in the buffer they were received in.
TEST_F(NetIO, ProtectedMessagesOfEverySize) {
    testsupport::ScopedShim shim;
    params->M_bEncryptData = true;
    for (std::size_t uSize :
         {std::size_t{100}, kJoinedWriteLimit - 40, kJoinedWriteLimit + 1, std::size_t{300000}}) {
        SCOPED_TRACE(uSize);
        Bytes body(uSize);
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<std::uint8_t>(i * 13 + 1);
        std::vector<Bytes> aParcels;
        for (std::size_t uAt = 0; uAt < body.size(); uAt += 60000) {
            const std::size_t uPart = std::min<std::size_t>(60000, body.size() - uAt);
            aParcels.push_back(makeParcel(1, {ByteView(body).subspan(uAt, uPart)}));
        }
        const Bytes request = makeMessage(con, kClassRequest, kKindStart, 0, aParcels);
        const Bytes clearReply = response(kKindStart, aParcels);
        Bytes seen;
        ScriptedServer server([&](Peer& peer) {
            if (auto m = testsupport::readMessage(peer))
                seen = *m;
            peer.writeAll(testsupport::protectedMessage(clearReply));
        });
        con.m_socket = server.connect();
        auto reply = sendAndReceive(con, request);
        server.join();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(*reply, clearReply);
        ASSERT_GT(seen.size(), 24u);
        EXPECT_EQ(seen[1], 0x81);
        EXPECT_EQ(MessageBodyLength(seen), seen.size() - 52);
        EXPECT_TRUE(std::equal(seen.begin() + 10, seen.begin() + 24, request.begin() + 10));
        EXPECT_EQ(testsupport::ShimDouble::unprotect(Bytes(seen.begin() + 24, seen.end())),
                  Bytes(request.begin() + 24, request.end()));
    }
    EXPECT_EQ(shim->m_nOutstandingBuffers, 0);  // every output buffer given back
}

// A reply in the clear to a message that went out protected: passed on only when it carries
// nothing but a failure; anything else is refused and the socket closed. Replies to messages
// that go out in the clear are taken as they come.
// A reply in the clear to a protected message is never an answer: rows or a success close
// the session; a failure alone fails the request with that failure as its cause. Neither
// says whether the session is in a transaction. A plain Connect reply is taken where no
// protection is required.
TEST_F(NetIO, UnprotectedReplyToAProtectedMessage) {
    testsupport::ScopedShim shim;
    const Bytes endRequest = makeParcel(PCLENDREQUEST, {});
    const Bytes failure = failureParcel(8019, "The message could not be unprotected");
    const Bytes warning = failureParcel(3514, "User-generated transaction ABORT.");
    const Bytes record = makeParcel(PCLRECORD, {ByteView(Bytes{0, 'x'})});
    auto policy = [](std::uint8_t uRequired, std::uint8_t uConfidential) {
        return makeParcel(PCLSECURITYPOLICY,
                          {ByteView(Bytes{uRequired, uConfidential, 0, 0, 0, 0, 0, 0})});
    };
    enum class Outcome { Refused, Failed, Taken };
    struct Case {
        const char* sName;
        std::uint8_t uKind;  // of the message sent
        bool bEncryptData;
        std::uint8_t uSecurityRequired;
        std::vector<Bytes> aReply;  // its parcels, sent in the clear
        Outcome outcome;
        std::int64_t nCode = 0;  // of the failure the reply carried
    };
    const std::vector<Case> aCases = {
        {"success under encryptdata",
         kKindStart,
         true,
         0,
         {okParcel(), endRequest},
         Outcome::Refused},
        {"rows under the policy", kKindContinue, false, 1, {record, endRequest}, Outcome::Refused},
        {"failure alone", kKindStart, true, 0, {failure, endRequest}, Outcome::Failed, 8019},
        {"failure without its end", kKindStart, false, 1, {failure}, Outcome::Failed, 8019},
        {"3514 alone to a Start",
         kKindStart,
         true,
         0,
         {warning, endRequest},
         Outcome::Failed,
         3514},
        {"3514 alone to a Continue",
         kKindContinue,
         false,
         1,
         {warning, endRequest},
         Outcome::Failed,
         3514},
        {"3514 alone to an Elicit",
         kKindElicit,
         true,
         0,
         {warning, endRequest},
         Outcome::Failed,
         3514},
        {"failure followed by rows",
         kKindStart,
         true,
         0,
         {failure, record, endRequest},
         Outcome::Refused},
        {"rows, then a failure",
         kKindStart,
         true,
         0,
         {record, failure, endRequest},
         Outcome::Refused},
        {"no parcel", kKindStart, true, 0, {}, Outcome::Refused},
        {"success to the Connect, nothing required",
         kKindConnect,
         false,
         0,
         {okParcel(), policy(0, 0), endRequest},
         Outcome::Taken},
        {"success to the Connect under encryptdata",
         kKindConnect,
         true,
         0,
         {okParcel(), endRequest},
         Outcome::Refused},
        {"success to the Connect under the session's policy",
         kKindReconnect,
         false,
         1,
         {okParcel(), endRequest},
         Outcome::Refused},
        {"success to the Connect naming a policy that requires integrity",
         kKindConnect,
         false,
         0,
         {okParcel(), policy(1, 0), endRequest},
         Outcome::Refused},
        {"success to the Connect naming a policy that requires confidentiality",
         kKindConnect,
         false,
         0,
         {okParcel(), policy(0, 1), endRequest},
         Outcome::Refused},
        {"failure to the Connect, nothing required",
         kKindConnect,
         false,
         0,
         {failure, endRequest},
         Outcome::Taken},
        {"failure to the Connect under encryptdata",
         kKindConnect,
         true,
         0,
         {failure, endRequest},
         Outcome::Failed,
         8019},
        {"Config is never protected", kKindConfig, true, 1, {okParcel()}, Outcome::Taken},
        {"SSO is never protected", kKindSSO, true, 1, {okParcel()}, Outcome::Taken},
        {"no protection asked for", kKindStart, false, 0, {okParcel(), endRequest}, Outcome::Taken},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        params->M_bEncryptData = c.bEncryptData;
        con.m_uSecurityRequired = c.uSecurityRequired;
        // The reply's header says "in a transaction"; the session is not in one.
        con.m_bLoggedOn = c.uKind != kKindConnect && c.uKind != kKindReconnect;
        con.m_bInTransaction = false;
        const Bytes clearReply = testsupport::response(c.uKind, 5, c.aReply, 1);
        ScriptedServer server([&](Peer& peer) {
            if (testsupport::readMessage(peer))
                peer.writeAll(clearReply);
        });
        con.m_socket = server.connect();
        const Bytes parcels[] = {makeParcel(1, {ByteView(Bytes{'x'})})};
        auto reply = sendAndReceive(con, makeMessage(con, kClassRequest, c.uKind, 3, parcels));
        server.join();
        if (c.outcome == Outcome::Taken) {
            ASSERT_TRUE(reply.has_value()) << reply.error().text();
            EXPECT_EQ(*reply, clearReply);
            EXPECT_TRUE(con.m_socket->isOpen());
            EXPECT_EQ(con.m_bInTransaction, con.m_bLoggedOn);
            continue;
        }
        ASSERT_FALSE(reply.has_value());
        const std::string sError = reply.error().text();
        EXPECT_NE(sError.find("came unprotected in reply to a protected"), std::string::npos)
            << sError;
        EXPECT_FALSE(con.m_bInTransaction) << "the flag was taken from a plain reply";
        if (c.outcome == Outcome::Refused) {
            EXPECT_NE(sError.find("it is refused and the session is closed"), std::string::npos)
                << sError;
            EXPECT_FALSE(con.m_socket->isOpen());
        } else {
            EXPECT_EQ(getErrorCode(reply.error()), c.nCode) << sError;
            EXPECT_TRUE(con.m_socket->isOpen());
        }
    }
    EXPECT_EQ(shim->m_nOutstandingBuffers, 0);
}

// A protected message went out whole, and then the security library failed to give back the
// buffer of its token: the request is on its way all the same, so its send succeeds, and its
// reply is the one the first receive reads, as the caller who sent it expects.
TEST_F(NetIO, AMessageThatWentOutWholeIsSentWhateverItsTokenRelease) {
    testsupport::ScopedShim shim;
    params->M_bEncryptData = true;
    const TwoRequests two = twoRequests();
    const auto& answers = two.aReplies;
    ScriptedServer server([&](Peer& peer) {
        for (int i = 0; i < 2; ++i)
            if (!testsupport::readMessage(peer))
                return;
        for (const Bytes& answer : answers)
            peer.writeAll(testsupport::protectedMessage(answer));
        while (testsupport::readMessage(peer)) {
        }
    });
    con.m_socket = server.connect();
    shim->m_nFailingReleases = 1;
    ExchangeResult sent = sendContext(con, platform::Context::background(), two.aRequests[0]);
    EXPECT_FALSE(sent.err) << sent.err->text();
    ASSERT_FALSE(sendContext(con, platform::Context::background(), two.aRequests[1]).err);
    expectReceived(answers);
    con.m_socket->close();
    server.join();
    EXPECT_EQ(shim->m_nOutstandingBuffers, 0);
}

TEST_F(NetIO, ShimFailuresAreSecurityErrors) {
    testsupport::ScopedShim shim;
    shim->m_uWrapStatus = 0xD0000;
    shim->m_uMinor = 7;
    ScriptedServer server([](Peer&) {});
    con.m_socket = server.connect();
    const Bytes parcels[] = {makeParcel(1, {})};
    auto sent = sendMessage(con, makeMessage(con, kClassRequest, kKindConnect, 0, parcels));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().text().find("[Quendral Security]"), std::string::npos)
        << sent.error().text();
    EXPECT_NE(sent.error().text().find("quensso_gss_wrap"), std::string::npos);

    // Without an installed shim nothing can be wrapped.
    shim->m_uWrapStatus = 0;
}

TEST_F(NetIO, ProtectedReplyThatCannotBeUnwrapped) {
    testsupport::ScopedShim shim;
    shim->m_uUnwrapStatus = 0xD0000;
    ScriptedServer server([](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;
        peer.writeAll(testsupport::markProtected(response(kKindStart, {okParcel()})));
    });
    con.m_socket = server.connect();
    auto reply = sendAndReceive(con, startRequest());
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().text().find("quensso_gss_unwrap"), std::string::npos)
        << reply.error().text();
}

TEST_F(NetIO, DumpsNeverShowTheLogonSecret) {
    testsupport::ScopedShim shim;
    params->M_uLog = 4;  // DUMP
    const std::string sSecret = "pw=Tr0ub4dor&3";
    ScriptedServer server([&](Peer& peer) {
        // The plain Start is answered in the clear, the protected Connect protected.
        for (const std::uint8_t uKind : {kKindStart, kKindConnect}) {
            if (!testsupport::readMessage(peer))
                return;
            const Bytes reply = response(uKind, {okParcel()});
            peer.writeAll(uKind == kKindStart ? reply : testsupport::protectedMessage(reply));
        }
    });
    con.m_socket = server.connect();
    const Bytes parcels[] = {makeParcel(
        PCLLOGON,
        {ByteView(reinterpret_cast<const std::uint8_t*>(sSecret.data()), sSecret.size())})};
    testing::internal::CaptureStdout();
    // In the clear, and wrapped (dumped before and after protection).
    auto plain = sendAndReceive(con, makeMessage(con, kClassRequest, kKindStart, 0, parcels));
    auto wrapped = sendAndReceive(con, makeMessage(con, kClassRequest, kKindConnect, 0, parcels));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text();
    EXPECT_NE(sOut.find("Start Request message dump = "), std::string::npos);
    EXPECT_NE(sOut.find("Connect Request message dump = "), std::string::npos);
    // The dump's text column shows printable bytes; neither the secret nor a
    // piece of it may appear.
    EXPECT_EQ(sOut.find("Tr0ub"), std::string::npos);
    EXPECT_EQ(sOut.find("dor&3"), std::string::npos);
    EXPECT_NE(sOut.find("********"), std::string::npos);
}

TEST_F(NetIO, HeaderReadInterruptedPartWayLosesNoBytes) {
    std::promise<void> go;
    auto goFuture = go.get_future();
    const Bytes answer = response(kKindStart, {okParcel()});
    ScriptedServer server([&](Peer& peer) {
        if (!testsupport::readMessage(peer))
            return;
        if (!peer.writeAll(ByteView(answer).first(20)))
            return;
        if (goFuture.wait_for(10s) != std::future_status::ready)
            return;
        peer.writeAll(ByteView(answer).subspan(20));
    });
    con.m_socket = server.connect();
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 150ms);
    ExchangeResult r =
        socketSendAndReceiveContext(con, con.m_socket.get(), ctx, startRequest(), false, false);
    cancel();
    ASSERT_TRUE(r.err.has_value());
    EXPECT_NE(r.err->text().find("Failure receiving message header"), std::string::npos);

    go.set_value();
    auto reply = receiveMessage(con);
    server.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(*reply, answer);
}

// A database as it answers requests sent ahead: it reads a message, writes its whole reply
// (of uReplyBytes, naming the request) before it reads the next, and counts the bytes it
// read. It stops when the driver closes the socket.
class AnsweringDatabase {
public:
    explicit AnsweringDatabase(std::size_t uReplyBytes)
        : m_server([this, uReplyBytes](Peer& peer) {
              while (auto m = testsupport::readMessage(peer)) {
                  m_uBytesRead += m->size();
                  ++m_uMessages;
                  if (!peer.writeAll(replyTo(testsupport::requestNumberOf(*m), uReplyBytes)))
                      return;
              }
          }) {}

    static Bytes replyTo(std::uint32_t uRequest, std::size_t uReplyBytes) {
        return testsupport::response(
            kKindStart, 5, {okParcel(), testsupport::parcel(PCLRECORD, Bytes(uReplyBytes, 'r'))}, 0,
            uRequest);
    }

    ScriptedServer m_server;
    std::atomic<std::size_t> m_uBytesRead{0};
    std::atomic<std::size_t> m_uMessages{0};
};

// A Start request of about uBytes.
Bytes largeStartRequest(quendralConnection& con, std::size_t uBytes) {
    const Bytes parcels[] = {makeParcel(PCLREQUEST, {ByteView(Bytes(uBytes, 's'))})};
    return makeMessage(con, kClassRequest, kKindStart, kNextRequestNumber, parcels);
}

// Requests sent ahead whose replies together pass what the sockets buffer: the database
// stops reading while its replies are not read, so the writes that follow go on only by
// reading those replies meanwhile. Every request goes out, and every reply is then read, in
// order, by the receives.
TEST_F(NetIO, RequestsSentAheadNeverWaitOnRepliesNobodyReads) {
    AnsweringDatabase db(300 * 1024);
    con.m_uCurrentRequestNumber = 11;
    con.m_socket = db.m_server.connect();
    auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 120s);
    std::vector<std::uint32_t> auSent;
    for (int i = 0; i < 120; ++i) {
        const Bytes request = largeStartRequest(con, 256 * 1024);
        ExchangeResult r = sendContext(con, ctx, request);
        ASSERT_FALSE(r.err) << "request " << i << ": " << r.err->text();
        auSent.push_back(messageRequestNumber(request));
    }
    for (std::uint32_t uRequest : auSent) {
        ExchangeResult r = receiveContext(con, ctx, true);
        ASSERT_FALSE(r.err) << r.err->text();
        ASSERT_EQ(messageRequestNumber(r.reply), uRequest);
        ASSERT_EQ(r.reply, AnsweringDatabase::replyTo(uRequest, 300 * 1024));
    }
    EXPECT_FALSE(oldestWaitingRequest(con.m_socket.get()));
    cancel();
    con.m_socket->close();
    db.m_server.join();
}

// A send-only request past what the session holds for requests sent ahead (the requests
// waiting for their replies; the bytes of the replies kept, read while later requests went
// out) is refused with 578 before any byte of it is sent. Every reply of the requests sent
// before it is read afterwards, and once they are, requests go out again.
TEST_F(NetIO, ASendOnlyRequestPastTheBoundIsRefusedBeforeAnyByteGoesOut) {
    struct Case {
        const char* sName;
        SentAheadBound bound;
        std::size_t uRequestBytes;
        std::size_t uReplyBytes;
        std::string sBound;  // as the error names it
    };
    const std::vector<Case> aCases = {
        {"requests", {3, std::size_t{1} << 30}, 100, 100, "at most 3 requests"},
        {"bytes", {4096, 1024 * 1024}, 256 * 1024, 600 * 1024, "and 1048576 bytes"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        quendralConnection session{params};
        session.m_sentAheadBound = c.bound;
        session.m_uCurrentRequestNumber = 11;
        AnsweringDatabase db(c.uReplyBytes);
        session.m_socket = db.m_server.connect();
        auto [ctx, cancel] = platform::Context::withTimeout(platform::Context::background(), 120s);
        std::vector<std::uint32_t> auSent;
        std::size_t uBytesSent = 0;
        ExchangeResult refused;
        for (int i = 0; i < 1000 && !refused.err; ++i) {
            const Bytes request = largeStartRequest(session, c.uRequestBytes);
            refused = sendContext(session, ctx, request);
            if (!refused.err) {
                auSent.push_back(messageRequestNumber(request));
                uBytesSent += request.size();
            }
        }
        ASSERT_TRUE(refused.err) << "never refused";
        EXPECT_EQ(getErrorCode(refused.err), kErrSentAheadBound) << refused.err->text();
        EXPECT_NE(refused.err->text().find(c.sBound), std::string::npos) << refused.err->text();
        EXPECT_TRUE(refused.bNothingSent);
        if (c.bound.uRequests == 3)
            EXPECT_EQ(auSent.size(), 3u);
        for (std::uint32_t uRequest : auSent) {
            ExchangeResult r = receiveContext(session, ctx, true);
            ASSERT_FALSE(r.err) << r.err->text();
            ASSERT_EQ(r.reply, AnsweringDatabase::replyTo(uRequest, c.uReplyBytes));
        }
        // The database read every request sent, and nothing of the refused one.
        EXPECT_EQ(db.m_uBytesRead.load(), uBytesSent);
        const Bytes again = largeStartRequest(session, c.uRequestBytes);
        ExchangeResult sent = sendContext(session, ctx, again);
        ASSERT_FALSE(sent.err) << sent.err->text();
        ExchangeResult answered = receiveContext(session, ctx, true);
        ASSERT_FALSE(answered.err) << answered.err->text();
        EXPECT_EQ(answered.reply,
                  AnsweringDatabase::replyTo(messageRequestNumber(again), c.uReplyBytes));
        cancel();
        session.m_socket->close();
        db.m_server.join();
    }
}

}  // namespace
}  // namespace quendralsql
