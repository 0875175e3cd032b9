// Frame encoders. The driver hands a codec the stream and the frame size
// (init), the header list asks it for its stream format chunk (make_strf) and
// handler code (type_str), and each picture becomes exactly one data chunk in
// "movi" (encode): frame 0 as the list's first child, every later frame as the
// peer of the one before.
#ifndef REELWICK_CODEC_CODEC_H_
#define REELWICK_CODEC_CODEC_H_

#include <cstdint>
#include <memory>

#include "chunk/chunk.h"
#include "ppm/ppm.h"

namespace reelwick {

class codec {
 public:
  codec() = default;
  virtual ~codec() = default;
  codec(const codec&) = delete;
  codec& operator=(const codec&) = delete;

  // Non-zero when the codec wants every picture through prescan() first.
  virtual int need_prescan() { return 0; }
  // REQUIRES: called once, before any other operation but need_prescan().
  virtual void init(chunk_stream* cs, int w, int h, int nframes);
  // REQUIRES: need_prescan() answered non-zero.
  virtual void prescan(const ppm* p, int framenum);
  // Writes the picture as frame `framenum` (from 0, in order). A picture of
  // another size than init() gave ends the run.
  virtual void encode(const ppm* p, int framenum) = 0;
  virtual void finish() {}
  // Creates (does not write) the stream format chunk as the peer of the
  // stream's last chunk, which is "strh".
  virtual chunk* make_strf() = 0;
  // An optional chunk after "strf"; none by default.
  virtual chunk* make_extra() { return nullptr; }
  // The stream header's four-character handler code.
  virtual const char* type_str() = 0;

 protected:
  // Ends the run unless the picture has the frame size given to init().
  void check_frame_size(const ppm* p, const char* label) const;

  chunk_stream* cs_ = nullptr;
  int w_ = 0;
  int h_ = 0;
  int nframes_ = 0;
};

// Uncompressed frames, laid out the way players read an uncompressed bitmap:
// rows bottom-up, each pixel B, G, R, each row padded with zero bytes to a
// multiple of 4. Chunk ID "00db", handler "DIB ".
class rgb24 : public codec {
 public:
  void encode(const ppm* p, int framenum) override;
  chunk* make_strf() override;
  const char* type_str() override { return "DIB "; }

  // Bytes of one frame row: 3 x w rounded up to a multiple of 4.
  static size_t stride(int w) { return (static_cast<size_t>(w) * 3 + 3) & ~size_t{3}; }
  // Bytes of one frame, stride(w) x h. Ends the run when a single frame would
  // not fit in a movie.
  static int frame_bytes(int w, int h);

 private:
  // The frame being written, kept for the next one: all frames have one size.
  std::unique_ptr<uint8_t[]> frame_;
};

// Microsoft Video 1, 16-bit ("CRAM"): 4x4 blocks of one, two or eight colours,
// and from the second frame on skip words for runs of unchanged blocks. Chunk
// ID "00dc", handler "msvc". Width and height must be multiples of 4.
class cram16 : public codec {
 public:
  void encode(const ppm* p, int framenum) override;
  chunk* make_strf() override;
  const char* type_str() override { return "msvc"; }

 private:
  // Full code of the previous frame (every block in full, then the end word),
  // the reference for skip runs; null before the first frame.
  std::unique_ptr<uint8_t[]> last_frame_;
};

// "strf" for both codecs: a 40-byte BITMAPINFOHEADER, all numbers
// little-endian.
//
//   offset  width  field            value
//   0       4      chunk ID         "strf"
//   4       4      chunk size       40 (patched)
//   8       4      biSize           40
//   12      4      biWidth          w
//   16      4      biHeight         h, positive: rows run bottom-up
//   20      2      biPlanes         1
//   22      2      biBitCount       16 (cram16), 24 (rgb24)
//   24      4      biCompression    "CRAM" (cram16), 0 (rgb24: plain bitmap)
//   28      4      biSizeImage      cram16: h x 3 x (w + (w & 1));
//                                   rgb24: h x row stride, the frame length
//   32      16     biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant: 0
class cram16_strf : public chunk {
 public:
  cram16_strf(chunk_stream* cs, int w, int h);

 protected:
  void write_contents() override;

 private:
  int w_;
  int h_;
};

class rgb24_strf : public chunk {
 public:
  rgb24_strf(chunk_stream* cs, int w, int h);

 protected:
  void write_contents() override;

 private:
  int w_;
  int h_;
};

}  // namespace reelwick

#endif  // REELWICK_CODEC_CODEC_H_
