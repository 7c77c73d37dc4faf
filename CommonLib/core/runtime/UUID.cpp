/*
 * Fills 16 bytes from either a SHA-1 digest of a fixed prefix plus a name or the kernel's random
 * source, then stamps the version and variant bits and prints both kinds through one shared
 * routine.
 */
#include "core/runtime/UUID.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <glib.h>

namespace CorvaneMIMEEngineCommon {

namespace {

std::string UUIDText(uint8_t (&b)[16]) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 make 32 digits into the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0F];
  }
  return s;
}

// The name space of the identities this program derives (a version 4 UUID of its own).
constexpr uint8_t kDerivedNameSpace[16] = {0x6b, 0x2e, 0x91, 0x0c, 0x5d, 0x47, 0x4f, 0x3a,
                                           0x9e, 0x18, 0xc2, 0x70, 0x4b, 0xd5, 0x83, 0x1f};

}  // namespace

std::string NameBasedUUIDString(const std::string& name) {
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  // Hashed ahead of the name; changing these bytes or the order would change every derived UUID.
  g_checksum_update(sha1, kDerivedNameSpace, sizeof kDerivedNameSpace);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  uint8_t digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  uint8_t b[16];
  // The digest's last four bytes are dropped.
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
  // Keeps the low six bits: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUIDText(b);
}

std::string GenerateUUIDString() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // May return fewer bytes than asked, so each pass continues at `got`.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      // A signal arrived before any byte was delivered; ask again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUIDText(b);
}

}  // namespace CorvaneMIMEEngineCommon
