#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chunk/chunk.h"
#include "util/check.h"
#include "util/log.h"

namespace reelwick {
namespace {

// The number that ends a label, and where its digits begin; -1 when it ends
// in none, or in digits that to_string would not give back.
int64_t trailing_number(const char* label, size_t& digits_at) {
  size_t n = std::strlen(label);
  digits_at = n;
  while (digits_at > 0 && label[digits_at - 1] >= '0' && label[digits_at - 1] <= '9') --digits_at;
  if (digits_at == n || n - digits_at > 9) return -1;
  if (label[digits_at] == '0' && n - digits_at > 1) return -1;
  return std::strtoll(label + digits_at, nullptr, 10);
}

}  // namespace

data_chain::data_chain(chunk_stream* cs, int as_peer)
    : chunk(cs, as_peer, silent{}), as_peer_(as_peer), recording_(cs->trace().on()) {}

void data_chain::write_contents() {
  // Written chunk by chunk by add(), never as a whole.
  REELWICK_CHECK(false);
}

void data_chain::add(const char* label, fourcc id, int len, const uint8_t* data) {
  REELWICK_CHECK(peer() == nullptr && child() == nullptr);
  REELWICK_CHECK(len >= 0 && len % 2 == 0);
  // The lines a data_chunk attached here would print.
  const char* link = count_ > 0 || as_peer_ ? "peer" : "child";
  const chunk* before = count_ > 0 ? this : prev();
  if (before == nullptr) {
    trace()("initing chunk %s @%p as the first chunk", label, static_cast<void*>(this));
  } else {
    trace()("initing chunk %s @%p as a %s of chunk %s", label, static_cast<void*>(this), link,
            before->name().c_str());
    trace()("chunk %s is a %s of chunk %s", label, link, before->name().c_str());
  }
  trace()("WRITE %s", label);

  cs_->reserve(int64_t{8} + len);
  REELWICK_CHECK(bytes() <= INT32_MAX - 8 - len);
  cs_->put_str(id);
  // The size is known: written now, so the close need not come back for it.
  cs_->put32(len);
  cs_->put_bytes(data, len);

  if (recording_) {
    for (auto v = static_cast<uint32_t>(len);; v >>= 7) {
      if (v < 0x80) {
        lengths_.push_back(static_cast<uint8_t>(v));
        break;
      }
      lengths_.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    }
    size_t digits_at = 0;
    const int64_t number = trailing_number(label, digits_at);
    if (count_ == 0 && number >= 0) {
      prefix_.assign(label, digits_at);
      first_number_ = number;
    }
    if (label != this->label(count_)) odd_labels_.emplace_back(count_, label);
  }
  name_ = label;
  bytes_ += 8 + len;
  ++count_;
}

void data_chain::truncate(int count, int64_t end) {
  REELWICK_CHECK(count >= 0 && count <= count_);
  REELWICK_CHECK(peer() == nullptr && child() == nullptr);
  REELWICK_CHECK(end >= size_pos_ - 4 && end - (size_pos_ - 4) <= bytes_);
  if (recording_) {
    for (int k = count_; k > count; --k) {
      lengths_.pop_back();  // the byte that ends the number
      while (!lengths_.empty() && (lengths_.back() & 0x80) != 0) lengths_.pop_back();
    }
    while (!odd_labels_.empty() && odd_labels_.back().first >= count) odd_labels_.pop_back();
    if (count > 0) name_ = label(count - 1);
  }
  count_ = count;
  bytes_ = static_cast<int>(end - (size_pos_ - 4));
}

std::string data_chain::label(int k) const {
  const auto odd = std::lower_bound(odd_labels_.begin(), odd_labels_.end(), k,
                                    [](const auto& e, int i) { return e.first < i; });
  if (odd != odd_labels_.end() && odd->first == k) return odd->second;
  if (first_number_ < 0) return std::string();
  return prefix_ + std::to_string(first_number_ + k);
}

void data_chain::trace_done() const {
  if (!recording_) return;
  for (int k = 0; k < count_; ++k) trace()("Done called for %s", label(k).c_str());
}

void data_chain::patch_size(int dopeer) {
  REELWICK_CHECK(count_ > 0);
  if (!recording_) return;
  // Backward through the lengths: a number starts after the byte that ends
  // the one before it.
  size_t end = lengths_.size();
  for (int k = count_ - 1; k >= 0; --k) {
    size_t start = end - 1;
    while (start > 0 && (lengths_[start - 1] & 0x80) != 0) --start;
    uint32_t len = 0;
    for (size_t i = end; i-- > start;) len = len << 7 | (lengths_[i] & 0x7f);
    trace()("Sized (%s) '%s' as %u bytes", dopeer ? "dopeer" : "dirrect", label(k).c_str(),
            len + 8);
    end = start;
  }
}

}  // namespace reelwick
