// The movie's header list:
//
//   "LIST" "hdrl"
//     "avih"               main header, 56-byte payload
//     "LIST" "strl"
//       "strh"             stream header, 48-byte payload
//       "strf"             stream format, made by the codec
//       (extra)            one more chunk, if the codec makes one
//
// The header list builds this tree when it is made and writes all of it when
// it is written; the sizes are patched with the rest of the file.
#ifndef REELWICK_AVI_AVI_H_
#define REELWICK_AVI_AVI_H_

#include "chunk/chunk.h"
#include "codec/codec.h"

namespace reelwick {

class chunk_avih;
class chunk_strh;

class avi_header : public listchunk {
 public:
  // Attaches itself as the child of the stream's last chunk (the "RIFF"
  // chunk), builds its sub-chunks and leaves itself as the last chunk, so the
  // next chunk made as a peer stands beside it.
  // REQUIRES: cd->init() has been called.
  avi_header(chunk_stream* cs, codec* cd, int width, int height, int nframes, int rate);

  // The movie's parameters, read by "avih" and "strh" when they are written.
  codec* cd() const { return cd_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int nframes() const { return nframes_; }
  int rate() const { return rate_; }  // frames per second

 protected:
  void write_contents() override;

 private:
  codec* cd_;
  int width_;
  int height_;
  int nframes_;
  int rate_;
  chunk_avih* avih_;
  listchunk* strl_;
  chunk_strh* strh_;
  chunk* strf_;
  chunk* extra_;  // null when the codec makes none
};

// Main header "avih" (AVIMAINHEADER), 64 bytes in all:
//
//   offset  field                  value
//   0       ID                     "avih"
//   4       size                   56 (patched)
//   8       dwMicroSecPerFrame     1000000 / rate, rounded down
//   12      dwMaxBytesPerSec       0
//   16      dwPaddingGranularity   0
//   20      dwFlags                0: no index
//   24      dwTotalFrames          nframes
//   28      dwInitialFrames        0
//   32      dwStreams              1
//   36      dwSuggestedBufferSize  0
//   40      dwWidth                width
//   44      dwHeight               height
//   48      dwReserved[0..3]       1, rate, 0, nframes (the stream's
//                                  scale, rate, start and length)
class chunk_avih : public chunk {
 public:
  explicit chunk_avih(avi_header* ah);
  static constexpr int kPayload = 56;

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
//   28      dwScale                1
//   32      dwRate                 rate: one frame per unit
//   36      dwStart                0
//   40      dwLength               nframes
//   44      dwSuggestedBufferSize  0
//   48      dwQuality              -1: the codec's default
//   52      dwSampleSize           0
class chunk_strh : public chunk {
 public:
  explicit chunk_strh(avi_header* ah);
  static constexpr int kPayload = 48;

 protected:
  void write_contents() override;

 private:
  const avi_header* ah_;
};

}  // namespace reelwick

#endif  // REELWICK_AVI_AVI_H_
