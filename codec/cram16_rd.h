// cram16 with a choice per block by rate and distortion: every block is
// skipped, or coded with one, two or eight colours, whichever costs least in
//
//   squared error against the picture + lambda x bits
//
// where the error is measured on what a decoder shows (5-5-5 colours widened
// to 8 bits as (v << 3) | (v >> 2)) and a skip is measured against the
// encoder's own copy of the previous frame as decoded, so errors never pile
// up. Colours are means at full 5-5-5 precision, rounded; two colours are
// split along the block's principal axis and refined by k-means; each
// quadrant of an eight-colour block takes the best split of its four pixels.
// A skip word is charged where its run begins. Given the picture that comes
// next, a block is also charged what the next frame will pay for it, skip or
// code, and may take colours that suit both pictures. The frame is the same
// bitstream as cram16's: keyframes and key flags work alike.
//
// Lambda comes from a quality (1..100, log-spaced; at 100 only the error
// counts, bits break ties) or, frame by frame, from a bit rate that the movie
// keeps to on average and that a player reading at that rate with a buffer of
// one second never outruns.
#ifndef REELWICK_CODEC_CRAM16_RD_H_
#define REELWICK_CODEC_CRAM16_RD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/cram16_coder.h"

namespace reelwick {

class cram16_rd : public cram16 {
 public:
  static constexpr int kMinQuality = 1;
  static constexpr int kMaxQuality = 100;

  // REQUIRES: kMinQuality <= quality <= kMaxQuality.
  static std::unique_ptr<cram16_rd> with_quality(int quality);
  // REQUIRES: bits_per_second > 0, frame_seconds > 0.
  static std::unique_ptr<cram16_rd> with_bitrate(double bits_per_second, double frame_seconds);

  frame encode(const picture* p, int framenum) override;

  // With -quality, each block is chosen for its cost in this frame and the
  // next: a code that the next frame can keep, by a skip, saves that frame's
  // bits. Without a next picture, before a keyframe, or with -bitrate, the
  // frame is what it would be alone.
  bool looks_ahead() const override { return bytes_per_frame_ == 0; }
  void set_next(const picture* next) override { next_ = next; }

  // Weighs the blocks of a frame on n threads, bands of them each (by
  // default one a core; fewer where no more can be started); the movie is
  // the same on any number.
  // REQUIRES: n >= 1.
  void set_threads(int n);

  // Lambda of a quality: squared error per bit.
  static double lambda(int quality);

  // What a decoder shows after the last frame encoded: one 5-5-5 word per
  // pixel (red in bits 14-10), row 0 at the top.
  std::vector<uint16_t> shown() const;

  // The 16 pixels of a block in flags-bit order, one row of 16 per sample,
  // and each sample's sum and sum of squares.
  struct block_pixels {
    alignas(16) uint8_t s[3][16];
    int sum[3];
    int squares[3];
  };

  // The candidates of one block: squared errors (kNone where a kind was not
  // worth trying) and codes.
  struct candidates {
    int skip;
    int one;
    int two;
    int eight;
    uint16_t one_word;     // marker included
    bool nudged;           // its red moved off the values that read as a skip word
    uint16_t two_code[3];  // flags, c0, c1
    uint16_t eight_code[9];
  };

 private:
  cram16_rd(int quality, double bits_per_second, double frame_seconds);

  // Squared errors and codes of every block; kinds that cannot win at
  // `prune` are left out (negative: none left out).
  // With `weighed`, the codes and errors are those that looking ahead at
  // this picture found a frame ago.
  void analyse(const picture* p, bool key, double prune, bool weighed);
  // The same for the bands of blocks [first, end), counted from the bottom.
  void analyse_bands(const picture* p, bool key, double prune, bool weighed, int first, int end);
  // Runs work(first, end) on bands of blocks, one share a thread.
  template <typename Work>
  void in_bands(const Work& work);
  // Adds to every candidate of the blocks [first, end) what the next frame
  // will pay for its block after it, and offers colours that suit both
  // frames. REQUIRES: analyse_bands() of these blocks in this frame, next_ set.
  void look_ahead_bands(double lambda, int first, int end);
  // The kind of every block for the least cost at `lambda` (0 skip, 1 one
  // colour, 2 two colours, 3 eight colours); returns the frame's bytes.
  int64_t choose(double lambda, bool key);
  // The kinds of the frame under the bit rate.
  void choose_for_rate(bool key, const char* label);
  // Writes the frame code of the chosen kinds into `out` and updates what
  // the decoder shows; returns the length.
  int emit(uint8_t* out, block_counts& counts, int& skipped, int& nudged);

  int quality_;
  double bytes_per_frame_;  // 0: no bit rate
  double bucket_bytes_;     // room of the player's buffer: one second and one frame
  double bucket_;           // what the buffer holds before the frame; below 0 when overrun
  bool warned_ = false;     // the bit rate could not be kept

  int threads_;
  int blocks_wide_ = 0;
  int blocks_high_ = 0;
  // The decoder's picture, 8 bits a sample: a block after another in the
  // order of blocks_, each its samples in flags-bit order, reds first.
  std::vector<uint8_t> shown_;
  std::vector<candidates> blocks_;
  const picture* next_ = nullptr;
  // Per block, what the next frame pays after each kind (by kind); empty
  // when the frame is chosen alone.
  std::vector<std::array<double, 4>> ahead_;
  // The candidates of the next picture's blocks, as looking ahead weighed
  // them (no skip); next_weighed_ while the next frame may take them.
  std::vector<candidates> next_blocks_;
  bool next_weighed_ = false;
  // The pixels of every block of the picture coded, and of the next one
  // while looking ahead: each block is read from its picture once.
  std::vector<block_pixels> pixels_;
  std::vector<block_pixels> next_pixels_;
  std::vector<uint8_t> kind_;
  std::vector<uint8_t> path_;  // choose(): how each block's best costs were reached
  std::vector<uint8_t> out_;   // the frame code written
};

}  // namespace reelwick

#endif  // REELWICK_CODEC_CRAM16_RD_H_
