#include "png/png.h"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "png/rows.h"
#include "util/check.h"
#include "util/fail.h"
#include "util/say.h"

namespace reelwick {
namespace {

constexpr size_t kChunkHeadBytes = 8;  // length, type
constexpr size_t kCrcBytes = 4;
constexpr uint32_t kIhdrBytes = 13;
constexpr uint32_t kMaxChunkLength = INT32_MAX;
// The most bytes a deflate stream can expand a byte to: 258 bytes copied
// for every two bits.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Bytes read at a time: a chunk's stated length is believed only as far as
// its bytes arrive.
constexpr size_t kReadStep = size_t{1} << 20;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

[[noreturn]] void damaged(const char* name, const char* why) {
  fail(kExitPictureDamaged, "PNG file %s is damaged (%s), bailing", name, why);
}

[[noreturn]] void cut_short(const char* name) {
  fail(kExitPictureRead, "Read on %s failed (unexpected end of file) bailing", name);
}

struct chunk_head {
  uint32_t length;
  char type[5];
  // A critical chunk (first letter upper case) is one a decoder must know.
  bool critical() const { return (type[0] & 0x20) == 0; }
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The length and type of the chunk whose header is at p; IHDR must be the
// first chunk. Refuses what no PNG file holds, so that a stream whose framing
// went wrong stops here rather than at its end.
chunk_head check_head(const uint8_t* p, bool first, const char* name) {
  chunk_head c;
  c.length = be32(p);
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = p[4 + i];
    if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) damaged(name, "invalid chunk type");
    c.type[i] = static_cast<char>(b);
  }
  c.type[4] = '\0';
  if (c.length > kMaxChunkLength) damaged(name, "invalid chunk length");
  if (first && !c.is("IHDR")) damaged(name, "IHDR is not the first chunk");
  if (c.is("IHDR") && c.length != kIhdrBytes) damaged(name, "invalid IHDR chunk size");
  return c;
}

// `p` points at the whole chunk `c`, header to CRC.
void check_crc(const uint8_t* p, const chunk_head& c, const char* name) {
  const uint32_t crc = libdeflate_crc32(0, p + 4, 4 + size_t{c.length});
  if (crc != be32(p + kChunkHeadBytes + c.length)) {
    const std::string why = std::string(c.type) + " chunk CRC mismatch";
    damaged(name, why.c_str());
  }
}

// The whole IHDR chunk at p: believed only when its CRC matches, then its
// size must fit the picture limits before anything is allocated for it.
void check_ihdr(const uint8_t* p, const chunk_head& c, const char* name) {
  check_crc(p, c, name);
  const uint32_t w = be32(p + kChunkHeadBytes);
  const uint32_t h = be32(p + kChunkHeadBytes + 4);
  if (w > INT32_MAX || h > INT32_MAX || !picture::fits(static_cast<int>(w), static_cast<int>(h))) {
    fail(kExitPictureLimit,
         "File %s is %u x %u pixels; the reader takes at least 1 x 1 and at most 2147483647 "
         "bytes of samples, bailing",
         name, w, h);
  }
}

// A file whose chunks end at `end` bytes.
void check_file_limit(size_t end, const char* name) {
  if (end > static_cast<size_t>(kMaxPngFileBytes)) {
    fail(kExitPictureLimit, "PNG file %s is longer than the %lld bytes the reader takes, bailing",
         name, static_cast<long long>(kMaxPngFileBytes));
  }
}

// Appends n bytes of `in` to `out`, a step at a time.
void read_more(picture_input& in, const char* name, std::vector<uint8_t>& out, size_t n) {
  while (n > 0) {
    const size_t step = std::min(n, kReadStep);
    const size_t at = out.size();
    out.resize(at + step);
    const size_t got = in.read(out.data() + at, step);
    if (got != step) {
      if (in.error()) {
        fail(kExitPictureRead, "Read on %s failed (%s) bailing", name, std::strerror(errno));
      }
      cut_short(name);
    }
    n -= step;
  }
}

// Where libspng reads the file from: the critical chunks alone, so that no
// ancillary chunk (a compressed text of gigabytes, a misplaced one) can stop
// or slow a picture whose pixels are sound.
struct critical_view {
  struct span {
    const uint8_t* p;
    size_t n;
  };
  std::vector<span> spans;
  uint64_t idat_bytes = 0;  // compressed rows
  // The data of the first IDAT chunks, up to the first other critical
  // chunk: the compressed rows libspng would read.
  std::vector<span> idat;
  bool idat_closed = false;  // a critical chunk came after them
  // That chunk, when it is not IEND, is damage that libspng never sees: it
  // stops reading at the end of the rows.
  int after_rows = SPNG_OK;
  size_t at = 0;   // span being read
  size_t off = 0;  // bytes of it already read

  void add(const uint8_t* p, size_t n) {
    if (!spans.empty() && spans.back().p + spans.back().n == p) {
      spans.back().n += n;
    } else {
      spans.push_back({p, n});
    }
  }

  static int read(spng_ctx*, void* user, void* dest, size_t length) {
    auto& v = *static_cast<critical_view*>(user);
    auto* out = static_cast<uint8_t*>(dest);
    while (length > 0) {
      if (v.at == v.spans.size()) return SPNG_IO_EOF;
      const span& s = v.spans[v.at];
      const size_t k = std::min(length, s.n - v.off);
      std::memcpy(out, s.p + v.off, k);
      out += k;
      length -= k;
      v.off += k;
      if (v.off == s.n) {
        ++v.at;
        v.off = 0;
      }
    }
    return SPNG_OK;
  }
};

// Walks the file from its signature to IEND, checks the framing, the limits
// and the CRC of every critical chunk, and returns the view of those chunks.
critical_view critical_chunks(const uint8_t* data, size_t size, const char* name) {
  if (size < sizeof kPngSignature) cut_short(name);
  if (std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) {
    damaged(name, "no PNG signature");
  }
  critical_view view;
  view.add(data, sizeof kPngSignature);
  size_t at = sizeof kPngSignature;
  for (bool first = true;; first = false) {
    if (size - at < kChunkHeadBytes) cut_short(name);
    const chunk_head c = check_head(data + at, first, name);
    const size_t whole = kChunkHeadBytes + c.length + kCrcBytes;
    check_file_limit(at + whole, name);
    if (size - at < whole) cut_short(name);
    if (first) {
      check_ihdr(data + at, c, name);
    } else if (c.critical()) {
      check_crc(data + at, c, name);
    }
    if (c.critical()) view.add(data + at, whole);
    if (c.is("IDAT")) {
      view.idat_bytes += c.length;
      if (!view.idat_closed) view.idat.push_back({data + at + kChunkHeadBytes, c.length});
    } else if (c.critical() && !view.idat.empty()) {
      if (!view.idat_closed && !c.is("IEND")) {
        view.after_rows =
            c.is("IHDR") || c.is("PLTE") ? SPNG_ECHUNK_POS : SPNG_ECHUNK_UNKNOWN_CRITICAL;
      }
      view.idat_closed = true;
    }
    at += whole;
    if (c.is("IEND")) return view;
  }
}

struct ctx_free {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// A libspng failure: its own words for the damage.
void check_spng(int err, const char* name) {
  if (err == SPNG_OK) return;
  if (err == SPNG_EMEM) throw std::bad_alloc();
  damaged(name, spng_strerror(err));
}

struct decompressor_free {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The most bytes of filtered rows inflated into one buffer: larger pictures
// (16-bit ones of more than about 32 million pixels) go to libspng, which
// needs room for two rows only.
constexpr uint64_t kMaxWholeRows = uint64_t{256} << 20;

// Inflates the compressed rows of `view` in one call, unfilters them and
// writes the samples to `out`. Only rows that are plainly sound are taken
// here: a zlib header without a preset dictionary, a deflate stream that
// makes exactly `rows` bytes and ends where the IDAT data ends but for an
// Adler-32 that matches them, valid filters and palette indices. False for
// anything else, with `out` partly written.
bool inflate_rows(const critical_view& view, spng_ctx* ctx, const png_layout& layout, uint64_t rows,
                  uint8_t* out) {
  // The data of several IDAT chunks, joined.
  std::vector<uint8_t> joined;
  const uint8_t* z = nullptr;
  size_t z_size = 0;
  if (view.idat.size() == 1) {
    z = view.idat[0].p;
    z_size = view.idat[0].n;
  } else {
    for (const auto& s : view.idat) joined.insert(joined.end(), s.p, s.p + s.n);
    z = joined.data();
    z_size = joined.size();
  }
  constexpr size_t kZlibHead = 2;
  constexpr size_t kAdlerBytes = 4;
  if (z_size < kZlibHead + kAdlerBytes) return false;
  const unsigned cmf = z[0];
  const unsigned flg = z[1];
  // Deflate, a window of at most 32 KiB, a valid check, no dictionary.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return false;
  }

  std::unique_ptr<libdeflate_decompressor, decompressor_free> inflater(
      libdeflate_alloc_decompressor());
  if (inflater == nullptr) throw std::bad_alloc();
  const std::unique_ptr<uint8_t[]> filtered = std::make_unique_for_overwrite<uint8_t[]>(rows);
  size_t in_used = 0;
  size_t out_made = 0;
  if (libdeflate_deflate_decompress_ex(inflater.get(), z + kZlibHead, z_size - kZlibHead,
                                       filtered.get(), rows, &in_used,
                                       &out_made) != LIBDEFLATE_SUCCESS ||
      out_made != rows || kZlibHead + in_used + kAdlerBytes != z_size) {
    return false;
  }
  if (libdeflate_adler32(1, filtered.get(), rows) != be32(z + z_size - kAdlerBytes)) return false;

  uint8_t rgb[3 * 256] = {};
  png_palette palette;
  spng_plte plte;
  if (layout.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_plte(ctx, &plte) == SPNG_OK) {
    for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
      rgb[3 * i] = plte.entries[i].red;
      rgb[3 * i + 1] = plte.entries[i].green;
      rgb[3 * i + 2] = plte.entries[i].blue;
    }
    palette = {rgb, static_cast<int>(std::min<uint32_t>(plte.n_entries, 256))};
  }
  return rows_to_rgb(layout, filtered.get(), palette, out);
}

}  // namespace

std::vector<uint8_t> read_png_bytes(picture_input& in, const char* name, size_t come) {
  REELWICK_CHECK(in.is_open());
  std::vector<uint8_t> file;
  // The length of a file named for one picture is known, and so are the
  // bytes of a stream that have come: room for them at once spares the
  // copies of a growing buffer. What a chunk says of its length is never
  // trusted this way, nor the rest of a stream.
  const int64_t left = in.named_file() ? in.bytes_left() : -1;
  if (left > 0) file.reserve(static_cast<size_t>(std::min(left, kMaxPngFileBytes)));
  if (come > 0) file.reserve(std::min(come, static_cast<size_t>(kMaxPngFileBytes)));
  read_more(in, name, file, sizeof kPngSignature);
  if (std::memcmp(file.data(), kPngSignature, sizeof kPngSignature) != 0) {
    damaged(name, "no PNG signature");
  }
  for (bool first = true;; first = false) {
    const size_t at = file.size();
    read_more(in, name, file, kChunkHeadBytes);
    const chunk_head c = check_head(file.data() + at, first, name);
    check_file_limit(file.size() + c.length + kCrcBytes, name);
    read_more(in, name, file, c.length + kCrcBytes);
    if (first) check_ihdr(file.data() + at, c, name);
    if (c.is("IEND")) return file;
  }
}

png_size declared_size(const std::vector<uint8_t>& file) {
  // The signature, IHDR's length and type, then its width and height.
  constexpr size_t kWidthAt = sizeof kPngSignature + kChunkHeadBytes;
  REELWICK_CHECK(file.size() >= kWidthAt + 8);
  const uint32_t w = be32(file.data() + kWidthAt);
  const uint32_t h = be32(file.data() + kWidthAt + 4);
  // read_png_bytes() checked them against the limits.
  REELWICK_CHECK(w <= INT32_MAX && h <= INT32_MAX);
  return {static_cast<int>(w), static_cast<int>(h)};
}

void png::decode(const uint8_t* data, size_t size, const char* name) {
  decode_with(data, size, name, rows_by::libdeflate);
}

void png::decode_with_libspng(const uint8_t* data, size_t size, const char* name) {
  decode_with(data, size, name, rows_by::libspng);
}

void png::decode_with(const uint8_t* data, size_t size, const char* name, rows_by how) {
  REELWICK_CHECK(samples() == nullptr);
  critical_view view = critical_chunks(data, size, name);

  std::unique_ptr<spng_ctx, ctx_free> ctx(spng_ctx_new(0));
  if (ctx == nullptr) throw std::bad_alloc();
  check_spng(spng_set_png_stream(ctx.get(), critical_view::read, &view), name);
  // The critical chunks' CRCs were checked above; libspng checks them again
  // only when it reads the rows, and with them the deflate stream's Adler-32,
  // which covers the rows once inflated: a mismatch means they are not what
  // the file's maker compressed.
  check_spng(spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_USE), name);
  // No ancillary chunk reaches libspng, so nothing it keeps can be large.
  check_spng(spng_set_chunk_limits(ctx.get(), 1 << 16, 1 << 16), name);
  spng_ihdr ihdr;
  check_spng(spng_get_ihdr(ctx.get(), &ihdr), name);
  // Every chunk before the data too, so that a misplaced or missing one is
  // found before the samples are allocated.
  check_spng(spng_decode_chunks(ctx.get()), name);
  // critical_chunks() checked the size against the limits.
  REELWICK_CHECK(ihdr.width <= INT32_MAX && ihdr.height <= INT32_MAX);
  const int w = static_cast<int>(ihdr.width);
  const int h = static_cast<int>(ihdr.height);
  REELWICK_CHECK(fits(w, h));
  size_t bytes = 0;
  check_spng(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &bytes), name);
  REELWICK_CHECK(bytes == static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  const png_layout layout = {ihdr.width, ihdr.height, ihdr.bit_depth, ihdr.color_type,
                             ihdr.interlace_method != SPNG_INTERLACE_NONE};
  // Samples are allocated only for rows the data present can hold: a few
  // bytes cannot make a picture of gigabytes.
  const uint64_t rows = filtered_bytes(layout);
  if (rows > kMaxDeflateRatio * (view.idat_bytes + 1)) {
    damaged(name, spng_strerror(SPNG_EIDAT_TOO_SHORT));
  }

  allocate(w, h);
  // The fast path takes sound rows; libspng reads any others afresh and
  // decides what they make, or in what words they are refused.
  if (how == rows_by::libdeflate && rows <= kMaxWholeRows &&
      inflate_rows(view, ctx.get(), layout, rows, samples())) {
    rows_made_by_ = rows_by::libdeflate;
  } else {
    // No flags: tRNS and gAMA are left unapplied.
    check_spng(spng_decode_image(ctx.get(), samples(), sample_bytes(), SPNG_FMT_RGB8, 0), name);
  }
  // Damage in the rows is reported first, as libspng finds it.
  check_spng(view.after_rows, name);
}

void png::trace(const char* name) const {
  log_line("png for %s at %p", name, static_cast<const void*>(this));
  trace_samples();
}

void png::trace_samples() const {
  if (samples() != nullptr) log_line("png image at %p", static_cast<const void*>(samples()));
}

}  // namespace reelwick
