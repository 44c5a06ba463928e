// The resource image of the test fixture module, shared by the module and
// the tests that check what LoadLibraryA reads from it.
#pragma once

#define FIXTURE_LE32(v)                                                                               \
  (unsigned char)((v)&0xFF), (unsigned char)(((v) >> 8) & 0xFF), (unsigned char)(((v) >> 16) & 0xFF), \
      (unsigned char)(((v) >> 24) & 0xFF)

// Three entries: string 16000 "Hello", string 16992 "x\xAEy!", and PIPL
// 16000 holding "pipl-ok!". Data starts at 12 + 3 * 24 = 84.
#define FIXTURE_IMAGE_BYTES                                                                                           \
  'G', 'M', 'R', 'S', FIXTURE_LE32(1), FIXTURE_LE32(3), FIXTURE_LE32(0), FIXTURE_LE32(6), FIXTURE_LE32(16000),        \
      FIXTURE_LE32(1033), FIXTURE_LE32(84), FIXTURE_LE32(5), FIXTURE_LE32(0), FIXTURE_LE32(6), FIXTURE_LE32(16992),   \
      FIXTURE_LE32(1033), FIXTURE_LE32(89), FIXTURE_LE32(4), FIXTURE_LE32(1), FIXTURE_LE32(0x5049504C),               \
      FIXTURE_LE32(16000), FIXTURE_LE32(1033), FIXTURE_LE32(93), FIXTURE_LE32(8), 'H', 'e', 'l', 'l', 'o', 'x', 0xAE, \
      'y', '!', 'p', 'i', 'p', 'l', '-', 'o', 'k', '!'

// The same image with its entry count raised past the end of the image.
#define FIXTURE_MALFORMED_BYTES 'G', 'M', 'R', 'S', FIXTURE_LE32(1), FIXTURE_LE32(1000), 'x', 'y'
