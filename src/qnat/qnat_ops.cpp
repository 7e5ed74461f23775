// Single crypto steps of message protection over one request record: each
// returns major 0 with minor 0, or a failure major with the crypto layer's
// own code (a NULL record: status 7). When the output pointer of a
// computing step is NULL, the step asks for the length, allocates that much
// and frees it again if the step then fails.
#include <cstdint>
#include <cstdlib>

#include "qnat/qnat.h"

namespace {

OM_uint32 Result(OM_uint32* pMinor, int ok, OM_uint32 code, OM_uint32 failMajor) {
    qngss_set_minor(pMinor, ok != 0 ? 0u : code);
    return ok != 0 ? QNAT_MAJ_DONE : failMajor;
}

OM_uint32 NullRecord(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, QNAT_ST_BAD_INPUT);
    return QNAT_MAJ_FAILURE;
}

// Runs a step that only reads and updates the record.
template <class Rec, class Fn>
OM_uint32 RecordStep(OM_uint32* pMinor, AlgCtx ctx, Rec* rec, Fn step, OM_uint32 failMajor) {
    if (rec == nullptr) {
        return NullRecord(pMinor);
    }
    OM_uint32 code = 0;
    const int ok = step(ctx, rec, &code);
    return Result(pMinor, ok, code, failMajor);
}

// Runs a cipher step, allocating the output when the record has none.
template <class Fn>
OM_uint32 CipherStep(OM_uint32* pMinor, AlgCtx ctx, AlgCipherIV* rec, bool encrypt, Fn step) {
    if (rec == nullptr) {
        return NullRecord(pMinor);
    }
    OM_uint32 code = 0;
    unsigned char** out = encrypt ? &rec->CipherData : &rec->PlainData;
    bool allocated = false;
    if (*out == nullptr) {
        std::uint32_t need = 0;
        if (encrypt) {
            if (AlgCIPHER_ReturnEncryptedLengthIV(ctx, rec, &code) == 0) {
                return Result(pMinor, 0, code, QNAT_MAJ_FAILURE);
            }
            need = rec->CipherDataLen;
            rec->CipherDataBufferLength = need;
        } else {
            need = rec->CipherDataLen;  // the plain text is never longer than the cipher text
            rec->PlainDataBufferLength = need;
        }
        *out = static_cast<unsigned char*>(std::malloc(need == 0 ? 1 : need));
        if (*out == nullptr) {
            qngss_set_minor(pMinor, QNAT_ST_NO_MEMORY);
            return QNAT_MAJ_FAILURE;
        }
        allocated = true;
    }
    const int ok = step(ctx, rec, &code);
    if (ok == 0 && allocated) {
        std::free(*out);
        *out = nullptr;
    }
    return Result(pMinor, ok, code, QNAT_MAJ_FAILURE);
}

template <class Fn>
OM_uint32 DigestStep(OM_uint32* pMinor, AlgCtx ctx, AlgDigest* rec, Fn step) {
    if (rec == nullptr) {
        return NullRecord(pMinor);
    }
    OM_uint32 code = 0;
    bool allocated = false;
    if (rec->Digest == nullptr) {
        if (AlgDIGEST_ReturnLength(ctx, rec, &code) == 0) {
            return Result(pMinor, 0, code, QNAT_MAJ_FAILURE);
        }
        rec->Digest = static_cast<unsigned char*>(std::malloc(rec->DigestLength));
        if (rec->Digest == nullptr) {
            qngss_set_minor(pMinor, QNAT_ST_NO_MEMORY);
            return QNAT_MAJ_FAILURE;
        }
        rec->DigestBufferLength = rec->DigestLength;
        allocated = true;
    }
    const int ok = step(ctx, rec, &code);
    if (ok == 0 && allocated) {
        std::free(rec->Digest);
        rec->Digest = nullptr;
    }
    return Result(pMinor, ok, code, QNAT_MAJ_FAILURE);
}

}  // namespace

extern "C" {

OM_uint32 QN2_INT_Encrypt(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord) {
    return CipherStep(pMinorStatus, ctx, pRecord, true, AlgCIPHER_EncryptIV);
}

OM_uint32 QN2_INT_Decrypt(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord) {
    return CipherStep(pMinorStatus, ctx, pRecord, false, AlgCIPHER_DecryptIV);
}

OM_uint32 QN2_INT_ComputeHash(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord) {
    return DigestStep(pMinorStatus, ctx, pRecord, AlgDIGEST_Generate);
}

OM_uint32 QN2_INT_ComputeHMAC(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord) {
    return DigestStep(pMinorStatus, ctx, pRecord, AlgDIGEST_GenerateHMAC);
}

OM_uint32 QN2_INT_VerifyHash(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord) {
    return RecordStep(pMinorStatus, ctx, pRecord, AlgDIGEST_Verify, QNAT_MAJ_BAD_SIG);
}

OM_uint32 QN2_INT_VerifyHMAC(OM_uint32* pMinorStatus, AlgCtx ctx, AlgDigest* pRecord) {
    return RecordStep(pMinorStatus, ctx, pRecord, AlgDIGEST_VerifyHMAC, QNAT_MAJ_BAD_SIG);
}

OM_uint32 QN2_INT_ReturnEncryptedLength(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord) {
    return RecordStep(pMinorStatus, ctx, pRecord, AlgCIPHER_ReturnEncryptedLengthIV,
                      QNAT_MAJ_FAILURE);
}

OM_uint32 QN2_INT_GetMaxInputLength(OM_uint32* pMinorStatus, AlgCtx ctx, AlgCipherIV* pRecord) {
    return RecordStep(pMinorStatus, ctx, pRecord, AlgCIPHER_GetMaxInputLengthIV, QNAT_MAJ_FAILURE);
}

}  // extern "C"
