/*
 * Writes the payloads of the main header "avih" and the stream header "strh" from what their
 * avi_header holds. Both read the header's rate and counts at write time, so
 * avi_header::rewrite_counts can set new counts and write both chunks again in place. Each puts a
 * zero size for the chunk layer to patch, then checks that it wrote its 8-byte header plus its
 * fixed payload, the length the writer's patch offsets rely on.
 */
#include "avi/avi.h"
#include "util/check.h"

namespace reelwick {

chunk_avih::chunk_avih(avi_header* ah) : chunk(ah->cs(), "avih", 0), ah_(ah) {}

void chunk_avih::write_contents() {
  const int64_t start = cs_->position();
  const frame_rate rate = ah_->rate();
  const movie_counts& n = ah_->counts();
  cs_->put_str("avih");
  cs_->put32(0);
  // Rounded down: at 30000/1001 this is 1000000 x 1001 / 30000 = 33366, the .67 dropped.
  cs_->put32u(rate.usec_per_frame());  // dwMicroSecPerFrame
  cs_->put32(0);                       // dwMaxBytesPerSec
  cs_->put32(0);                       // dwPaddingGranularity
  cs_->put32u(ah_->flags());           // dwFlags
  cs_->put32u(n.total_frames);         // dwTotalFrames
  cs_->put32(0);                       // dwInitialFrames
  cs_->put32(1);                       // dwStreams
  cs_->put32u(n.suggested_buffer);     // dwSuggestedBufferSize
  cs_->put32(ah_->width());            // dwWidth
  cs_->put32(ah_->height());           // dwHeight
  cs_->put32u(rate.den);               // dwReserved[0]: scale
  cs_->put32u(rate.num);               // dwReserved[1]: rate
  cs_->put32(0);                       // dwReserved[2]: start
  cs_->put32u(n.length);               // dwReserved[3]: length
  // 8 + 56 = 64 bytes; the writer patches at 24, 36 and 60 from the start, which any other layout
  // would miss.
  REELWICK_CHECK(cs_->position() - start == 8 + kPayload);
}

chunk_strh::chunk_strh(avi_header* ah) : chunk(ah->cs(), "strh", 0), ah_(ah) {}

void chunk_strh::write_contents() {
  const int64_t start = cs_->position();
  const frame_rate rate = ah_->rate();
  const movie_counts& n = ah_->counts();
  cs_->put_str("strh");
  cs_->put32(0);
  cs_->put_str("vids");
  cs_->put_str(ah_->cd()->type_str());  // fccHandler
  cs_->put32(0);                        // dwFlags
  cs_->put32(0);                        // wPriority, wLanguage
  cs_->put32(0);                        // dwInitialFrames
  cs_->put32u(rate.den);                // dwScale
  cs_->put32u(rate.num);                // dwRate
  cs_->put32(0);                        // dwStart
  cs_->put32u(n.length);                // dwLength
  cs_->put32u(n.suggested_buffer);      // dwSuggestedBufferSize
  cs_->put32(-1);                       // dwQuality
  cs_->put32(0);                        // dwSampleSize
  // 8 + 48 = 56 bytes, which keeps kLengthAt (40) and kSuggestedBufferAt (44) on dwLength and
  // dwSuggestedBufferSize.
  REELWICK_CHECK(cs_->position() - start == 8 + kPayload);
}

}  // namespace reelwick
