// JWT crypto entry points: this build offers no JWT cryptography. Each entry
// reports "not implemented" and leaves its other arguments alone.
#include "algapi/alg_status.h"
#include "algapi/algapi.h"

namespace {

// Returning 0 here lets an int entry pass the failure straight on, so status and result are set in
// one statement.
int NotImplemented(OM_uint32* pMinorStatus) {
    qngss_set_minor(pMinorStatus, ALG_MIN_JWT_NOT_IMPLEMENTED);
    return 0;
}

}  // namespace

extern "C" {

// The 0 from NotImplemented is dropped, because a pointer-returning entry shows failure as
// nullptr.
void* AlgJWT_AllocateContext(OM_uint32* pMinorStatus) {
    NotImplemented(pMinorStatus);
    return nullptr;
}

// The handle is unnamed and never looked at; since the allocator above only returns nullptr, there
// is nothing to release.
int AlgJWT_FreeContext(void*, OM_uint32* pMinorStatus) {
    return NotImplemented(pMinorStatus);
}

void* AlgJWT_AllocateKeySet(OM_uint32* pMinorStatus) {
    NotImplemented(pMinorStatus);
    return nullptr;
}

int AlgJWT_FreeKeySet(void*, OM_uint32* pMinorStatus) {
    return NotImplemented(pMinorStatus);
}

// Defines an entry taking two ignored pointers and the status pointer last. An entry with a
// different parameter list cannot use it and is written out by hand, like the four above.
#define ALG_JWT_STUB(name)                            \
    int name(void*, void*, OM_uint32* pMinorStatus) { \
        return NotImplemented(pMinorStatus);          \
    }
// Expands to a full function definition, which takes C linkage from the surrounding extern "C"
// block.
ALG_JWT_STUB(AlgJWT_ValidateJWT)
ALG_JWT_STUB(AlgJWT_GetHeader)
ALG_JWT_STUB(AlgJWT_GetPayload)
ALG_JWT_STUB(AlgJWT_GetPayloadClaimAsString)
ALG_JWT_STUB(AlgJWT_SetVerificationKey)
ALG_JWT_STUB(AlgJWT_SetDecryptionKey)
ALG_JWT_STUB(AlgJWT_SetKeySet)
ALG_JWT_STUB(AlgJWT_CreateJWT)
ALG_JWT_STUB(AlgJWT_PeekHeader)
ALG_JWT_STUB(AlgJWT_SetJWKFlow)
ALG_JWT_STUB(AlgJWT_SetDynamicJWK)
ALG_JWT_STUB(AlgJWT_FreeIDPConfig)
ALG_JWT_STUB(AlgJWT_ParseAndPopulateIdpConfig)
ALG_JWT_STUB(AlgJWT_PeekIssuer)
ALG_JWT_STUB(AlgJWT_SetCaCertDir)
ALG_JWT_STUB(AlgJWT_SetIDPConfig)
ALG_JWT_STUB(AlgJWT_SetIdPNameAndType)
ALG_JWT_STUB(AlgJWT_GetTokenEndPointUrlForTokenExchange)
ALG_JWT_STUB(AlgJWT_GetIdentityProviderIdAndType)
ALG_JWT_STUB(AlgJWT_SetJWTClientUseTLS)
ALG_JWT_STUB(AlgJWT_SetCacheRefreshTime)
ALG_JWT_STUB(AlgJWT_SetRestAPITimeOutValue)
ALG_JWT_STUB(AlgJWT_SetParseAudienceClaim)
ALG_JWT_STUB(AlgJWT_ClearJwtAlgsArrays)
ALG_JWT_STUB(AlgJWT_SetJWTAlgsArrays)
ALG_JWT_STUB(AlgJWK_SetJWTTokenSizeLimit)
#undef ALG_JWT_STUB

}  // extern "C"
