// Response bundles from hostile replies: a reply and one Continue reply are
// walked as a caller reads them - every row of every result set, the
// messages result sets, then on to the next result set - and the walk must
// end without reading outside the messages.
//
// Input: byte 0 the options, byte 1 where the input splits into the bodies
// of the first reply and of the Continue reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quendralsql/ConParams.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsResponse.h"

using namespace quendralsql;

namespace {

SharedBytes replyOf(ByteView body) {
    Bytes message = makeMessage(kClassResponse, kKindStart, 1, 0, 1, kCharsetUTF8, {});
    message.insert(message.end(), body.begin(), body.end());
    setMessageBodyLength(message, static_cast<std::uint32_t>(body.size()));
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quendralConnection con(std::make_shared<ConParams>());
    if (size < 2)
        return 0;
    ResponseOptions opt;
    opt.bKeepResponse = (data[0] & 1) != 0;
    opt.bExportSession = (data[0] & 2) != 0;
    opt.bProcessingBatchRequest = (data[0] & 4) != 0;
    opt.bFakeResultSets = (data[0] & 8) != 0;
    opt.metadata.bQuendralValues = (data[0] & 16) != 0;
    const ByteView input(data + 2, size - 2);
    const std::size_t uSplit = std::min<std::size_t>(data[1] * 4u, input.size());
    SharedBytes pContinue = replyOf(input.subspan(uSplit));
    ResponseReader reader(con, opt, [&](std::span<const Bytes>) -> Result<SharedBytes> {
        if (!pContinue)
            return fail(Error("no more replies"));
        return std::exchange(pContinue, nullptr);
    });
    if (!reader.start(replyOf(input.first(uSplit)), std::nullopt))
        return 0;
    (void)reader.fetchMessagesFromResultSet();
    std::vector<QuendralValue> row;
    // Each step reads at least one parcel or ends: a walk longer than the
    // input is one that does not end.
    std::size_t uSteps = 0;
    for (;;) {
        if (++uSteps > 2 * size + 16)
            std::abort();
        row.assign(reader.columnCount(), QuendralValue{});
        auto next = reader.nextRow(row);
        if (next && *next) {
            for (const QuendralValue& v : row)
                (void)v.String();
            continue;
        }
        if (!next || !reader.hasNextResultSet())
            break;
        if (reader.fakeState() == 1)
            reader.setFakeState(2);
        auto set = reader.nextResultSet();
        if (!set || !*set)
            break;
    }
    return 0;
}
