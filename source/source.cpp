#include "source/source.h"

#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <future>
#include <system_error>
#include <utility>

#include "picture/input.h"
#include "png/png.h"
#include "source/decode_pool.h"
#include "source/format.h"
#include "source/stream_pump.h"
#include "util/check.h"
#include "util/cores.h"

namespace reelwick {
namespace {

// A picture being decoded ahead, and its place in frame order.
struct pending {
  size_t index;
  std::future<decoded> result;
};

// Takes the result of a job in frame order: prints the picture's trace
// lines, then raises the stop the job ran into, if any. Null for a file that
// was not a PNG.
std::unique_ptr<picture> take(decoded d, const char* name) {
  if (d.picture == nullptr) {
    if (d.stop) throw *d.stop;
    return nullptr;
  }
  d.picture->trace(name);
  if (d.stop) throw *d.stop;
  return std::move(d.picture);
}

// A picture's size handed to `check` as picture `k` of a movie of `frame`
// frames; the first picture sets the frame size and is not checked.
std::function<void(int, int)> size_gate(const picture_check& check, picture_size frame, size_t k,
                                        const char* name) {
  if (!check || k == 0) return {};
  return [&check, frame, k, name](int w, int h) {
    check({w, h}, frame, static_cast<int>(k), name);
  };
}

// Reads the picture ahead in `in` in frame order, as picture `k` of a movie
// of `frame` frames, its size handed to `check`.
std::unique_ptr<picture> read_checked(picture_input& in, const char* name,
                                      const picture_check& check, picture_size frame, size_t k) {
  const auto gate = size_gate(check, frame, k, name);
  std::unique_ptr<picture> p = read_picture(in, name, gate);
  // A PPM picture is read before its size can be checked, as it always was.
  if (gate) gate(p->w(), p->h());
  return p;
}

// Decodes the PNG file held in `bytes`, once its header's size has passed
// `gate`. Runs on a worker thread.
void decode_bytes(png& p, const std::vector<uint8_t>& bytes, const char* name,
                  const std::function<void(int, int)>& gate) {
  if (gate) {
    const png_size size = declared_size(bytes);
    gate(size.w, size.h);
  }
  p.decode(bytes.data(), bytes.size(), name);
}

// Reads and decodes the PNG file `name`, or finds it is not one. Runs on a
// worker thread.
decoded decode_file(const std::string& name, const std::function<void(int, int)>& gate) {
  picture_input in(name.c_str(), picture_input::kinds::regular_only);
  // A file that cannot be opened, is not a PNG, or is no longer a regular
  // file, is read in frame order by the reader that reports it.
  if (!in.is_open() || detect_format(in) != picture_format::png) return {};
  return decode_catching([&](png& p) {
    const std::vector<uint8_t> bytes = read_png_bytes(in, name.c_str());
    in.close();
    decode_bytes(p, bytes, name.c_str(), gate);
  });
}

bool is_regular_file(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Samples of one picture of the movie.
int64_t bytes_of(picture_size size) {
  return int64_t{size.w} * size.h * 3;
}

// One worker per core unless told otherwise.
int worker_count(int workers) {
  return workers > 0 ? workers : usable_cores();
}

class file_list : public picture_source {
 public:
  file_list(std::vector<std::string> names, int workers)
      : names_(std::move(names)), workers_(worker_count(workers)) {
    REELWICK_CHECK(!names_.empty());
  }

  bool empty() override { return false; }

  picture_size first() override {
    picture_input in(names_[0].c_str());
    const picture_format format = detect_format(in);
    std::unique_ptr<picture> p = read_picture(in, names_[0].c_str());
    const picture_size size{p->w(), p->h()};
    frame_ = size;
    // A regular PPM file is read again as the first frame, as it always
    // was; anything else is read once and kept.
    if (!in.regular() || format != picture_format::ppm) kept_ = std::move(p);
    if (format == picture_format::png) decode_ahead_from(1);
    return size;
  }

  std::unique_ptr<picture> next() override {
    if (at_ == names_.size()) return nullptr;
    const size_t k = at_++;
    const char* name = names_[k].c_str();
    if (kept_ != nullptr) return std::move(kept_);
    top_up();
    if (!ahead_.empty() && ahead_.front().index == k) {
      decoded d = ahead_.front().result.get();
      ahead_.pop_front();
      if (std::unique_ptr<picture> p = take(std::move(d), name)) return p;
    }
    picture_input in(name);
    if (detect_format(in) == picture_format::png) decode_ahead_from(k + 1);
    return read_checked(in, name, check_, frame_, k);
  }

  int count() const override { return static_cast<int>(names_.size()); }

 private:
  // From the first PNG on, pictures that are regular files are decoded ahead
  // on worker threads; a run of PPM pictures alone starts none. Other files
  // (pipes, devices) are read in frame order only, as they can be read once.
  void decode_ahead_from(size_t k) {
    if (pool_ != nullptr) return;
    pool_ = std::make_unique<decode_pool>(workers_);
    scheduled_ = k;
    top_up();
  }

  void top_up() {
    if (pool_ == nullptr) return;
    const size_t window = static_cast<size_t>(pictures_ahead(pool_->workers(), bytes_of(frame_)));
    scheduled_ = std::max(scheduled_, at_);
    for (; scheduled_ < names_.size() && scheduled_ < at_ + window; ++scheduled_) {
      if (!is_regular_file(names_[scheduled_])) continue;
      ahead_.push_back({scheduled_, pool_->submit([this, k = scheduled_] {
                          return decode_file(names_[k],
                                             size_gate(check_, frame_, k, names_[k].c_str()));
                        })});
    }
  }

  std::vector<std::string> names_;
  int workers_;
  picture_size frame_{0, 0};  // the first picture's size
  size_t at_ = 0;             // the next picture to hand out
  std::unique_ptr<picture> kept_;
  std::unique_ptr<decode_pool> pool_;
  size_t scheduled_ = 0;  // pictures before this one were looked at for decoding ahead
  std::deque<pending> ahead_;
};

class stream : public picture_source {
 public:
  stream(FILE* in, int workers, size_t ahead_bytes)
      : in_(in, "stdin"), workers_(worker_count(workers)), ahead_bytes_(ahead_bytes) {
    // The bytes of a pipe or a terminal go to the pump once PNG pictures
    // come: none may stay behind in a buffer of stdio's.
    if (!in_.regular()) {
      std::setvbuf(in, nullptr, _IONBF, 0);
      pipe_ = in;
    }
  }

  bool empty() override { return ended(); }

  picture_size first() override {
    kept_ = read_now();
    frame_ = {kept_->w(), kept_->h()};
    return frame_;
  }

  std::unique_ptr<picture> next() override {
    std::unique_ptr<picture> p;
    if (kept_ != nullptr) {
      p = std::move(kept_);
    } else {
      top_up();
      // With the workers at hand, a PNG picture that has not come yet is
      // waited for here and decoded there, like the ones read ahead.
      if (ahead_.empty() && pool_ != nullptr && !stuck_ && png_ahead()) read_ahead_one();
      if (!ahead_.empty()) {
        // Pictures read ahead come first: the stream is already past them.
        REELWICK_CHECK(ahead_.front().index == handed_);
        decoded d = ahead_.front().result.get();
        ahead_.pop_front();
        p = take(std::move(d), name_of(handed_).c_str());
      } else if (!ended()) {
        p = read_now();
      }
    }
    if (p != nullptr) ++handed_;
    top_up();
    return p;
  }

  int count() const override { return 0; }

 private:
  // From the first PNG picture on, the bytes of a pipe or a terminal are
  // read by a thread of their own, while this one codes frames; a regular
  // file never keeps a reader waiting, and a run of PPM pictures alone
  // starts no thread.
  void start_pump() {
    if (pipe_ == nullptr || pump_ != nullptr) return;
    try {
      pump_ = std::make_unique<stream_pump>(fileno(pipe_), ahead_bytes_);
    } catch (const std::system_error&) {
      // No thread to be had: this one reads the pipe, as it did.
      pipe_ = nullptr;
      return;
    }
    in_.switch_to(pump_.get());
  }

  static std::string name_of(size_t k) { return "stdin#" + std::to_string(k); }

  // True at the end of the stream, between pictures.
  bool ended() {
    uint8_t b;
    return in_.peek(&b, 1) == 0 && !in_.error();
  }

  std::unique_ptr<picture> read_now() {
    REELWICK_CHECK(ahead_.empty());
    come_ = {};
    const std::string name = name_of(read_++);
    if (detect_format(in_) == picture_format::png && pool_ == nullptr) {
      pool_ = std::make_unique<decode_pool>(workers_);
      start_pump();
    }
    return read_checked(in_, name.c_str(), check_, frame_, read_ - 1);
  }

  // Copies the n bytes from `at` on of the picture ahead, when they have
  // come: the ones peeked already, then the ones the pump holds.
  bool look(size_t at, uint8_t* out, size_t n) {
    uint8_t held[picture_input::kMaxPeek];
    const size_t k = in_.peek(held, in_.peeked());
    for (; n > 0 && at < k; --n) *out++ = held[at++];
    return n == 0 || pump_->look(at - k, out, n);
  }

  // True when the PNG picture ahead has come whole, so that reading it does
  // not wait: a producer that sends pictures slowly is never made to wait
  // for one it has not sent yet, with frames before it unwritten. A file
  // whose framing is broken is taken too: reading it stops where it breaks.
  // Each call goes on from the chunk where the last one stopped.
  bool whole_png_ahead() {
    if (pump_ == nullptr) return png_ahead();
    if (come_.whole) return true;
    if (come_.bytes == 0) {
      uint8_t head[sizeof kPngSignature];
      if (!look(0, head, sizeof head) || std::memcmp(head, kPngSignature, sizeof head) != 0) {
        return false;
      }
      come_.bytes = sizeof head;
    }
    size_t held = in_.peeked() + pump_->held();
    for (;;) {
      uint8_t chunk[8];
      if (!look(come_.bytes, chunk, sizeof chunk)) return false;
      const size_t length =
          size_t{chunk[0]} << 24 | size_t{chunk[1]} << 16 | size_t{chunk[2]} << 8 | chunk[3];
      if (length > INT32_MAX) {
        come_ = {come_.bytes + sizeof chunk, true};
        return true;
      }
      const size_t end = come_.bytes + sizeof chunk + length + 4;
      if (end > held) {
        held = in_.peeked() + pump_->held();
        if (end > held) return false;
      }
      come_.bytes = end;
      if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
        come_.whole = true;
        return true;
      }
    }
  }

  // From the first PNG on, the PNG pictures that follow in the stream are
  // read ahead, as far as the stream has sent them whole, and decoded on
  // worker threads. A PPM picture stops the reading ahead until its turn
  // comes: it is read in frame order, with its trace lines in place.
  void top_up() {
    if (pool_ == nullptr) return;
    const size_t window = static_cast<size_t>(pictures_ahead(pool_->workers(), bytes_of(frame_)));
    while (!stuck_ && ahead_.size() < window && whole_png_ahead()) read_ahead_one();
  }

  // True when the next bytes of the stream are a PNG signature.
  bool png_ahead() {
    uint8_t head[sizeof kPngSignature];
    return in_.peek(head, sizeof head) == sizeof head &&
           std::memcmp(head, kPngSignature, sizeof head) == 0;
  }

  // Reads the PNG picture that lies ahead and hands it to a worker.
  void read_ahead_one() {
    const size_t index = read_++;
    const std::string name = name_of(index);
    // The bytes known to have come get their room at once.
    const size_t known = come_.bytes;
    come_ = {};
    std::vector<uint8_t> bytes;
    try {
      bytes = read_png_bytes(in_, name.c_str(), known);
    } catch (const stop_error& e) {
      // The stream is lost after a picture cut short or damaged: the stop
      // comes when that picture's turn does.
      std::promise<decoded> failed;
      failed.set_value(decoded{std::make_unique<png>(), e});
      ahead_.push_back({index, failed.get_future()});
      stuck_ = true;
      return;
    }
    ahead_.push_back({index, pool_->submit([this, index, name, bytes = std::move(bytes)] {
                        return decode_catching([&](png& p) {
                          decode_bytes(p, bytes, name.c_str(),
                                       size_gate(check_, frame_, index, name.c_str()));
                        });
                      })});
  }

  FILE* pipe_ = nullptr;               // standard input, when not a regular file
  std::unique_ptr<stream_pump> pump_;  // reads pipe_ once PNG pictures come
  picture_input in_;
  int workers_;
  size_t ahead_bytes_;
  picture_size frame_{0, 0};  // the first picture's size
  size_t read_ = 0;           // pictures read from the stream
  size_t handed_ = 0;         // pictures handed out
  std::unique_ptr<picture> kept_;
  std::unique_ptr<decode_pool> pool_;
  std::deque<pending> ahead_;
  bool stuck_ = false;  // reading ahead met a picture it cannot read
  // How much of the PNG picture ahead is known to have come: its bytes up to
  // the chunk that has not come whole yet, or all of them. Forgotten once the
  // stream is read.
  struct {
    size_t bytes = 0;  // 0: not looked at yet
    bool whole = false;
  } come_;
};

}  // namespace

std::unique_ptr<picture_source> file_list_source(std::vector<std::string> names, int workers) {
  return std::make_unique<file_list>(std::move(names), workers);
}

std::unique_ptr<picture_source> stream_source(FILE* in, int workers, size_t ahead_bytes) {
  return std::make_unique<stream>(in, workers, ahead_bytes);
}

}  // namespace reelwick
