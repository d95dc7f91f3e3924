#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace serverkit::auth {

// The digest of an HMAC "alg" name (HS256, HS384, HS512); nullptr for any other.
const EVP_MD* HmacDigest(std::string_view alg);

// HMAC with md, keyed with the salt, over data into out (EVP_MAX_MD_SIZE bytes); the
// MAC's length, 0 on failure. Each thread keys its contexts once per salt and reuses
// them: keying costs about as much as the MAC of a whole token.
size_t SaltHmacInto(const EVP_MD* md, std::string_view data, unsigned char* out);
// The same MAC as bytes; empty on failure.
std::string SaltHmac(const EVP_MD* md, std::string_view data);

// HMAC-SHA-256 over data under the administrator mark's key, which is derived from
// the salt and never leaves this process; into out as SaltHmacInto.
size_t MarkHmacInto(std::string_view data, unsigned char* out);

}  // namespace serverkit::auth
