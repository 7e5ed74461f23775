// The process-wide rows-handle registry: the host interface's rows handle ->
// the driver's rows object, so that a host call finds the rows of a request
// it made through the generic SQL access layer.
//
// The registry shares ownership of what it holds: a lookup that races a Close
// keeps the rows object alive for as long as it uses it. A handle is
// registered once: registering over a live entry fails, and removing an
// entry removes it only for the rows object that registered it.
#pragma once

#include <cstdint>
#include <memory>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

class QuendralRows;

// Fails with a driver error when the handle names a live entry of another
// rows object; handle 0 is never registered.
Status registerRowsHandle(const ErrorOrigin& origin, std::uint64_t uRowsHandle,
                          std::shared_ptr<QuendralRows> pRows);
// Removes the entry when it belongs to pRows.
void unregisterRowsHandle(std::uint64_t uRowsHandle, const QuendralRows* pRows);
// The registered rows object, or none.
std::shared_ptr<QuendralRows> QuendralRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);

}  // namespace quendralsql
