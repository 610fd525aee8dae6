#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

// Fed in pieces of any size (empty ones, pieces that cross the 64-byte
// blocks), the streamed digest is the digest of the text joined.
TEST(Sha256, PiecesGiveTheDigestOfTheWholeText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::to_string(i * 7919) + ",";
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
    Sha256 streamed;
    streamed.update("");
    for (std::size_t at = 0; at < text.size(); at += piece) streamed.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(streamed.hex(), sha256_hex(text)) << "pieces of " << piece;
  }
  EXPECT_EQ(Sha256().hex(), sha256_hex(""));
}

}  // namespace
}  // namespace halvane
