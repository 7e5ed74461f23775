// Feeds arbitrary octets to every JWT token decoder; whatever decodes is
// encoded again where the encoder accepts it, and everything is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gssp2jwt/jwt_codec.h"

namespace {

// The encoder call is written as the first argument, so it has already run when this body starts.
// The buffer is freed only on major 0, and out is emptied either way so that the next encoder
// starts from a blank descriptor.
void Reencode(OM_uint32 major, qngss_buffer_desc* out) {
    if (major == 0) {
        std::free(out->value);
    }
    *out = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qngss_buffer_desc in{size, const_cast<std::uint8_t*>(data)};
    qngss_buffer_desc out{};
    OM_uint32 minor = 0;

    ClientInfoTokenDescStruct client{};
    if (Jwt_DecodeClientInfoToken(&minor, &in, &client) == 0) {
        Reencode(Jwt_EncodeClientInfoToken(&minor, &out, &client), &out);
    }
    // Release runs after a failed decode too, which is why the descriptor is zeroed before
    // decoding.
    Jwt_ReleaseClientInfoToken(&client);

    ServerInfoTokenDescStruct server{};
    if (Jwt_DecodeServerInfoToken(&minor, &in, &server) == 0) {
        Reencode(Jwt_EncodeServerInfoToken(&minor, &out, &server), &out);
    }
    Jwt_ReleaseServerInfoToken(&server);

    EncryptedJwtTokenDescStruct encJwt{};
    if (Jwt_DecodeEncrytedJwt(&minor, &in, &encJwt) == 0) {
        Reencode(Jwt_EncodeEncryptedJwt(&minor, &out, &encJwt), &out);
    }
    Jwt_ReleaseEncryptedJwt(&encJwt);

    qngss_buffer_desc jwt{}, extra{};
    if (JWT_DecodeEncryptedPayload(&minor, &in, &jwt, &extra) == 0) {
        Reencode(JWT_EncodeEncryptedPayload(&minor, &jwt, &extra, &out), &out);
    }
    // These are two plain buffers with no release function of their own; if the decoder left them
    // null, free does nothing.
    std::free(jwt.value);
    std::free(extra.value);
    return 0;
}
