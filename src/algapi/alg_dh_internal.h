// Internal access to a Diffie-Hellman context's libcrypto key, for the crypto
// layer's own checks (not part of the C interface).
#pragma once

#include <openssl/evp.h>

#include "algapi/algapi.h"

namespace algapi {

// The context's own key pair once generated, else nullptr. Borrowed.
EVP_PKEY* DhKeyPair(AlgDHCtx ctx);

}  // namespace algapi
