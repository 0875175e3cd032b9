// The movie as a whole: the RIFF chunk, the header list, the "movi" list
// with one chunk per frame, and, when asked for, the indexes that let players
// seek.
//
// Without an index:
//
//   RIFF 'AVI '  hdrl, movi (frames)                  2^31 - 1 bytes at most
//
// With an index, a plain AVI 1.0 file while the movie stays small:
//
//   RIFF 'AVI '  hdrl (... JUNK ...), movi (frames), idx1
//
// and once the first RIFF holds `riff_limit` bytes, an OpenDML movie of
// several RIFFs, each below 2^31 bytes, up to super_index::kEntries of them:
//
//   RIFF 'AVI '  hdrl (... indx, LIST odml (dmlh)), movi (frames, ix00), idx1
//   RIFF 'AVIX'  movi (frames, ix00)
//   ...
//
// A run may end without its closing (kill -9, a power cut, the OOM killer),
// so the file is kept playable as it grows: the header list goes out with
// its sizes, and at least once a second the frames written reach the file
// and the sizes and counts that grow are patched in place to cover them.
//
// The frames of a "movi" list are one data_chain: a frame leaves behind a
// byte or two for the closing's trace and nothing else. Index entries are
// kept as frames are written (16 bytes a frame), written out when a RIFF
// ends and released then.
#ifndef REELWICK_AVI_AVI_WRITER_H_
#define REELWICK_AVI_AVI_WRITER_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "avi/avi.h"
#include "avi/index.h"
#include "chunk/chunk.h"
#include "codec/codec.h"

namespace reelwick {

struct avi_options {
  frame_rate rate;
  bool index = false;
  // With an index, a new RIFF starts before a frame once the current one
  // holds more than this many bytes. Tests make it small.
  int64_t riff_limit = int64_t{1} << 30;
  // The most bytes a RIFF chunk may hold, headers and index included: what
  // its 32-bit sizes can say. Tests make it small.
  int64_t riff_max = INT32_MAX;
};

class avi_writer {
 public:
  // Writes the head of the movie: the RIFF chunk, the header list and the
  // "movi" list header. `nframes` is the number of frames announced, 0 when
  // unknown; the headers are corrected at the close if it was not met.
  // REQUIRES: cs is a fresh stream; cd->init() has been called.
  avi_writer(chunk_stream* cs, codec* cd, int width, int height, int nframes,
             const avi_options& options);
  avi_writer(const avi_writer&) = delete;
  avi_writer& operator=(const avi_writer&) = delete;

  // Writes one frame as the next chunk of the "movi" list. With an index, a
  // new RIFF is begun first when the current one is full; a movie that would
  // need too many RIFFs, or a frame too large for any, ends the run (status
  // 6) before any of the frame is written.
  void write_frame(const frame& f);

  // Writes what is left of the index, the final frame counts and every size.
  // After a stop it also serves: a frame whose write was refused is left
  // out. REQUIRES: called once.
  void close();

  // Sends everything written to the file and patches in place the sizes and
  // counts that grow, so that the file is a movie of the frames written so
  // far, without its index. write_frame() calls it at least once a second;
  // close() begins with it.
  void update();

  // After a failed write of the output (a full disk, a file-size limit):
  // drops what did not reach the file, cuts it back to the end of the last
  // whole frame in it, and closes the movie there, with its index where the
  // file has room for it, else with the sizes and counts alone, patched in
  // place. Returns false, errno set, when the file refuses even that: it is
  // then as the last update left it. A device or a pipe is left alone.
  bool salvage();

  // True once close() was called, whether it succeeded or not.
  bool closed() const { return closed_; }
  int frames() const { return written_; }
  int riffs() const { return static_cast<int>(riffs_.size()); }

 private:
  struct riff {
    chunk* riff_chunk;
    chunk* movi;
    int64_t start;  // file position of the RIFF chunk
    int first_frame;
    data_chain* frames = nullptr;  // made with the list's first frame
  };

  // Bytes the current RIFF would hold with one more frame of len bytes and
  // the index chunks that end it.
  int64_t riff_bytes_with(int len) const;
  // Bytes of a RIFF begun for a frame of len bytes alone, with its index.
  static int64_t lone_riff_bytes(int len);
  // Sends what is written to the file, then the sizes of the chunks that
  // ended since.
  void apply_settled();
  // Patches the current RIFF, its "movi" list and the counts for a file
  // that ends at `end` after `frames` frames.
  void write_state(int64_t end, int frames, const riff& cur);
  // Ends the current "movi" list with its standard index (and, for the first
  // RIFF, the legacy index after the list) and begins the next RIFF.
  void start_next_riff();
  void begin_riff(const char* name, fourcc form, int width, int height, int nframes);
  // The index chunks that end the current RIFF, before its size is patched.
  void end_riff(bool last);

  chunk_stream* cs_;
  codec* cd_;
  avi_options options_;
  int nframes_announced_;
  avi_header* header_ = nullptr;
  std::vector<riff> riffs_;
  index_entries entries_;  // with an index: one per frame of the current RIFF
  int written_ = 0;
  fourcc frame_id_;
  int64_t largest_frame_ = 0;
  int64_t largest_before_ = 0;  // the largest frame of the RIFFs before the current one
  bool closed_ = false;

  // A size of a RIFF already ended (its index chunks, its list, itself),
  // patched by the next update.
  struct patch {
    int64_t pos;
    int64_t value;
  };
  std::vector<patch> settled_;
  // Ends of the frames written since the last update: few, since an update
  // also comes every kMaxUnsynced frames.
  static constexpr size_t kMaxUnsynced = 4096;
  std::vector<int64_t> unsynced_ends_;
  int64_t synced_end_ = 0;  // the file's length at the last update
  int synced_frames_ = 0;
  size_t synced_riffs_ = 0;
  std::chrono::steady_clock::time_point last_update_;
};

}  // namespace reelwick

#endif  // REELWICK_AVI_AVI_WRITER_H_
