// Frame encoders. The driver hands a codec the stream and the frame size
// (init), the header list asks it for its stream format chunk (make_strf) and
// handler code (type_str), and each picture becomes exactly one frame
// (encode), which the movie's writer puts into "movi" as one data chunk.
#ifndef REELWICK_CODEC_CODEC_H_
#define REELWICK_CODEC_CODEC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.h"
#include "chunk/fourcc.h"
#include "picture/picture.h"

namespace reelwick {

struct block_counts;

// What encode() made of a picture: the payload of one frame chunk.
struct frame {
  fourcc id;            // the chunk ID: "00dc" or "00db"
  char label[32];       // the chunk's name in trace lines, e.g. "cram16 frame#3"
  const uint8_t* data;  // the codec's own, valid until its next encode()
  int len;              // even
  bool key;             // decodes exactly with nothing decoded before it
};

class codec {
 public:
  codec() = default;
  virtual ~codec() = default;
  codec(const codec&) = delete;
  codec& operator=(const codec&) = delete;

  // The name the codec goes by on the command line and in frame labels.
  virtual const char* name() const = 0;

  // Non-zero when the codec wants every picture through prescan() first.
  virtual int need_prescan() { return 0; }
  // REQUIRES: called once, before any other operation but need_prescan().
  virtual void init(chunk_stream* cs, int w, int h);
  // REQUIRES: need_prescan() answered non-zero.
  virtual void prescan(const picture* p, int framenum);
  // Codes the picture as frame `framenum` (from 0, in order). A picture of
  // another size than init() gave ends the run.
  virtual frame encode(const picture* p, int framenum) = 0;
  // Ends the run unless a picture of w x h can be coded as frame `framenum`
  // of a movie whose frames are frame_w x frame_h; `file` names the picture
  // in the message, or is null. encode() checks the same. Reads nothing that
  // init() or encode() set, so any thread may ask once the codec exists.
  virtual void check_picture(int w, int h, int framenum, int frame_w, int frame_h,
                             const char* file) const;
  virtual void finish() {}
  // True when the codec codes a frame better knowing the picture that comes
  // next: the movie then hands it each picture one picture late, the next
  // one through set_next() just before encode(). None by default.
  virtual bool looks_ahead() const { return false; }
  // The picture that the next encode() is to be followed by, or null at the
  // end; it counts for that one call only. REQUIRES: looks_ahead(); next
  // has the frame's size and outlives the call to encode(); the encode()
  // after that one codes next's samples.
  virtual void set_next(const picture* next);
  // Creates (does not write) the stream format chunk as the peer of the
  // stream's last chunk, which is "strh".
  virtual chunk* make_strf() = 0;
  // An optional chunk after "strf"; none by default.
  virtual chunk* make_extra() { return nullptr; }
  // The stream header's four-character handler code.
  virtual fourcc type_str() = 0;
  // The ID of every frame chunk.
  virtual fourcc frame_id() = 0;

  // Codes every frame whose number is a multiple of n to decode on its own;
  // with 0, only the first frame (which always does). REQUIRES: n >= 0.
  void set_keyint(int n);

 protected:
  // The frame's chunk label, "NAME frame#N".
  void set_label(frame& f, int framenum) const;
  std::string frame_label(int framenum) const;
  // True when frame `framenum` must decode on its own.
  bool forced_key(int framenum) const { return keyint_ > 0 && framenum % keyint_ == 0; }

  chunk_stream* cs_ = nullptr;
  int w_ = 0;
  int h_ = 0;
  int keyint_ = 0;
};

// Uncompressed frames, laid out the way players read an uncompressed bitmap:
// rows bottom-up, each pixel B, G, R, each row padded with zero bytes to a
// multiple of 4. Chunk ID "00db", handler "DIB ".
class rgb24 : public codec {
 public:
  // Ends the run when a single frame of this size would not fit in a movie,
  // before anything of the movie is written.
  void init(chunk_stream* cs, int w, int h) override;
  const char* name() const override { return "rgb24"; }
  frame encode(const picture* p, int framenum) override;
  chunk* make_strf() override;
  fourcc type_str() override { return "DIB "; }
  fourcc frame_id() override { return "00db"; }

  // Bytes of one frame row: 3 x w rounded up to a multiple of 4.
  static size_t stride(int w) { return (static_cast<size_t>(w) * 3 + 3) & ~size_t{3}; }
  // Bytes of one frame, stride(w) x h. Ends the run when a single frame would
  // not fit in a movie.
  static int frame_bytes(int w, int h);

 private:
  // The frame's bytes, kept for the next one: all frames have one size.
  std::unique_ptr<uint8_t[]> frame_;
};

// Microsoft Video 1, 16-bit ("CRAM"): 4x4 blocks of one, two or eight colours,
// and from the second frame on skip words for runs of unchanged blocks, but
// in a frame forced to be a keyframe. Chunk ID "00dc", handler "msvc". Width
// and height must be multiples of 4.
class cram16 : public codec {
 public:
  // Ends the run when the frame size is not one cram16 can code, before
  // anything of the movie is written.
  void init(chunk_stream* cs, int w, int h) override;
  const char* name() const override { return "cram16"; }
  frame encode(const picture* p, int framenum) override;
  void check_picture(int w, int h, int framenum, int frame_w, int frame_h,
                     const char* file) const override;
  chunk* make_strf() override;
  fourcc type_str() override { return "msvc"; }
  fourcc frame_id() override { return "00dc"; }

 protected:
  // The frame's statistics lines: the blocks coded with each kind, of them
  // the one-colour blocks `nudged` off a colour whose word reads as a skip
  // word, and the blocks skipped.
  void trace_counts(const char* label, const block_counts& counts, int nudged, int skipped) const;

 private:
  // All three hold a frame code of at most the worst-case size, allocated
  // once: every frame has one size.
  // The current frame, every block in full; after encode() the reference.
  std::unique_ptr<uint8_t[]> code_;
  // Full code of the previous frame (every block in full, then the end word),
  // the reference for skip runs; null before the first frame.
  std::unique_ptr<uint8_t[]> last_frame_;
  // The frame as written, with skip runs.
  std::unique_ptr<uint8_t[]> skipped_;
};

// The codecs a run may choose, by name: null for a name that is none of
// them. The first one named is the default.
std::unique_ptr<codec> make_codec(std::string_view name);
const std::vector<std::string_view>& codec_names();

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
