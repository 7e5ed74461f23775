#include "quendralsql/Version.h"

namespace quendralsql {

// Constant-initialised members apart from the string; it is set up before any
// exported call can run because the library's static constructors run first.
VersionText G_sVersionNumber{kDriverVersion};

}  // namespace quendralsql
