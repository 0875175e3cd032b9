// The movie's header list:
//
//   "LIST" "hdrl"
//     "avih"               main header, 56-byte payload
//     "LIST" "strl"
//       "strh"             stream header, 48-byte payload
//       "strf"             stream format, made by the codec
//       (extra)            one more chunk, if the codec makes one
//       ("indx")           with an index: the super index, "JUNK" until used
//     ("LIST" "odml")      with an index: "JUNK" until used
//       ("dmlh")
//
// The header list builds this tree when it is made and writes all of it when
// it is written; the sizes are patched with the rest of the file. Values
// known only at the end (frame counts, the largest frame) are written again
// in place by the movie's writer (avi_writer.h) when it closes the movie.
#ifndef REELWICK_AVI_AVI_H_
#define REELWICK_AVI_AVI_H_

#include <cstdint>

#include "avi/index.h"
#include "chunk/chunk.h"
#include "codec/codec.h"

namespace reelwick {

class chunk_avih;
class chunk_strh;

// Frames per second as a fraction in lowest terms: num frames in den seconds.
// REQUIRES for a movie: num and den in 1 .. 2^31 - 1, and a frame lasting
// from 1 to 2^32 - 1 whole microseconds.
struct frame_rate {
  int64_t num = 15;
  int64_t den = 1;

  // The length of a frame in microseconds, the remainder dropped.
  int64_t usec_per_frame() const { return 1000000 * den / num; }
  // The number of frames in a whole second or less, rounded up: one
  // keyframe a second.
  int64_t frames_per_second_rounded_up() const { return (num + den - 1) / den; }
  bool valid() const;
};

// What the main and stream headers say about the movie.
struct movie_counts {
  int64_t total_frames = 0;      // avih: the frames of the first RIFF
  int64_t length = 0;            // strh: every frame of the movie
  int64_t suggested_buffer = 0;  // the largest frame's size
};

class avi_header : public listchunk {
 public:
  // AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE: an index exists,
  // and its key flags can be trusted.
  static constexpr uint32_t kIndexedFlags = 0x10 | 0x100 | 0x800;

  // Attaches itself as the child of the stream's last chunk (the "RIFF"
  // chunk), builds its sub-chunks and leaves itself as the last chunk, so the
  // next chunk made as a peer stands beside it. With `index`, it reserves the
  // super index and the extended header of a movie of several RIFFs.
  // REQUIRES: cd->init() has been called; rate.valid().
  avi_header(chunk_stream* cs, codec* cd, int width, int height, int nframes, frame_rate rate,
             bool index);

  // The movie's parameters, read by "avih" and "strh" when they are written.
  codec* cd() const { return cd_; }
  int width() const { return width_; }
  int height() const { return height_; }
  frame_rate rate() const { return rate_; }
  uint32_t flags() const { return index_ ? kIndexedFlags : 0; }
  const movie_counts& counts() const { return counts_; }

  // With an index: the super index and the extended header; else null.
  super_index* indx() const { return indx_; }
  odml_list* odml() const { return odml_; }

  // Where "avih" and "strh" begin, for the counts a long run keeps up to
  // date in place. REQUIRES: written.
  int64_t avih_pos() const;
  int64_t strh_pos() const;

  // Writes "avih" and "strh" again with these counts (and "dmlh" with the
  // total). REQUIRES: written, not yet Sized.
  void rewrite_counts(const movie_counts& counts);

 protected:
  void write_contents() override;

 private:
  codec* cd_;
  int width_;
  int height_;
  frame_rate rate_;
  bool index_;
  movie_counts counts_;
  chunk_avih* avih_;
  listchunk* strl_;
  chunk_strh* strh_;
  chunk* strf_;
  chunk* extra_;  // null when the codec makes none
  super_index* indx_ = nullptr;
  odml_list* odml_ = nullptr;
  chunk_dmlh* dmlh_ = nullptr;
};

// Main header "avih" (AVIMAINHEADER), 64 bytes in all:
//
//   offset  field                  value
//   0       ID                     "avih"
//   4       size                   56 (patched)
//   8       dwMicroSecPerFrame     1000000 x den / num, rounded down
//   12      dwMaxBytesPerSec       0
//   16      dwPaddingGranularity   0
//   20      dwFlags                0, or 0x910 with an index
//   24      dwTotalFrames          the frames (of the first RIFF, in a movie
//                                  of several)
//   28      dwInitialFrames        0
//   32      dwStreams              1
//   36      dwSuggestedBufferSize  0, or the largest frame with an index
//   40      dwWidth                width
//   44      dwHeight               height
//   48      dwReserved[0..3]       den, num, 0, every frame: the stream's
//                                  scale, rate, start and length
class chunk_avih : public chunk {
 public:
  explicit chunk_avih(avi_header* ah);
  static constexpr int kPayload = 56;
  // Offsets of the counts from the chunk's first byte.
  static constexpr int kTotalFramesAt = 24;
  static constexpr int kSuggestedBufferAt = 36;
  static constexpr int kLengthAt = 60;

 protected:
  void write_contents() override;

 private:
  const avi_header* ah_;
};

// Stream header "strh" (AVISTREAMHEADER without its frame rectangle), 56
// bytes in all:
//
//   offset  field                  value
//   0       ID                     "strh"
//   4       size                   48 (patched)
//   8       fccType                "vids"
//   12      fccHandler             the codec's type_str()
//   16      dwFlags                0
//   20      wPriority, wLanguage   0, 0
//   24      dwInitialFrames        0
//   28      dwScale                den
//   32      dwRate                 num: one frame per unit of den / num s
//   36      dwStart                0
//   40      dwLength               every frame of the movie
//   44      dwSuggestedBufferSize  0, or the largest frame with an index
//   48      dwQuality              -1: the codec's default
//   52      dwSampleSize           0
class chunk_strh : public chunk {
 public:
  explicit chunk_strh(avi_header* ah);
  static constexpr int kPayload = 48;
  // Offsets of the counts from the chunk's first byte.
  static constexpr int kLengthAt = 40;
  static constexpr int kSuggestedBufferAt = 44;

 protected:
  void write_contents() override;

 private:
  const avi_header* ah_;
};

}  // namespace reelwick

#endif  // REELWICK_AVI_AVI_H_
