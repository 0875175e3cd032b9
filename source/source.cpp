#include "source/source.h"

#include <utility>

#include "picture/format.h"
#include "picture/input.h"
#include "util/check.h"
#include "util/log.h"

namespace reelwick {
namespace {

class file_list : public picture_source {
 public:
  explicit file_list(std::vector<std::string> names) : names_(std::move(names)) {
    REELWICK_CHECK(!names_.empty());
  }

  bool empty() override { return false; }

  picture_size first() override {
    picture_input in(names_[0].c_str());
    const bool again = in.regular() && detect_format(in) == picture_format::ppm;
    std::unique_ptr<picture> p = read_picture(in, names_[0].c_str());
    const picture_size size{p->w(), p->h()};
    // A regular PPM file is read again as the first frame, as it always
    // was; anything else is read once and kept.
    if (!again) kept_ = std::move(p);
    return size;
  }

  std::unique_ptr<picture> next() override {
    if (at_ == names_.size()) return nullptr;
    const char* name = names_[at_++].c_str();
    if (kept_ != nullptr) return std::move(kept_);
    picture_input in(name);
    return read_picture(in, name);
  }

  int count() const override { return static_cast<int>(names_.size()); }

 private:
  std::vector<std::string> names_;
  size_t at_ = 0;
  std::unique_ptr<picture> kept_;
};

class stream : public picture_source {
 public:
  explicit stream(FILE* in) : in_(in, "stdin") {}

  bool empty() override { return ended(); }

  picture_size first() override {
    kept_ = read_one();
    return {kept_->w(), kept_->h()};
  }

  std::unique_ptr<picture> next() override {
    if (kept_ != nullptr) return std::move(kept_);
    return ended() ? nullptr : read_one();
  }

  int count() const override { return 0; }

 private:
  // True at the end of the stream, between pictures.
  bool ended() {
    uint8_t b;
    return in_.peek(&b, 1) == 0 && !in_.error();
  }

  std::unique_ptr<picture> read_one() {
    const std::string name = "stdin#" + std::to_string(read_++);
    return read_picture(in_, name.c_str());
  }

  picture_input in_;
  int read_ = 0;
  std::unique_ptr<picture> kept_;
};

}  // namespace

std::unique_ptr<picture_source> file_list_source(std::vector<std::string> names) {
  return std::make_unique<file_list>(std::move(names));
}

std::unique_ptr<picture_source> stream_source(FILE* in) {
  return std::make_unique<stream>(in);
}

}  // namespace reelwick
