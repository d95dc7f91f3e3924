/*
 * Checks the digest against a known SHA-256 value and the quoting of tags.
 */
#include "serverkit/http/protocol/etag.h"

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

TEST(Etag, DigestIsTheContentsAlone) {
  // The first 128 bits of SHA-256("abc"), base64url.
  EXPECT_EQ(DigestOf("abc"), "ungWv48Bz-pBQUDeXa4iIw");
  // Splitting the input between updates must not change the digest, so callers may feed content in
  // pieces.
  ContentDigest split;
  split.Update("a");
  split.Update("bc");
  EXPECT_EQ(split.Finish(), DigestOf("abc"));
  EXPECT_NE(DigestOf("abd"), DigestOf("abc"));
  EXPECT_EQ(StrongEtag("d"), "\"d\"");
  EXPECT_EQ(StrongEtag("d", "br"), "\"d-br\"");
}

}  // namespace
}  // namespace serverkit::http
