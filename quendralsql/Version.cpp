#include "quendralsql/Version.h"

#include "quendralsql/Util.h"

namespace quendralsql {

// Constant-initialised members apart from the string; it is set up before any
// exported call can run because the library's static constructors run first.
VersionText G_sVersionNumber{kDriverVersion};

void VersionText::set(std::string_view sText) {
    // Every error text carries it, and error texts are UTF-8.
    std::string sValid = toValidUTF8(sText);
    std::lock_guard lock(m_mutex);
    m_sText.swap(sValid);
}

}  // namespace quendralsql
