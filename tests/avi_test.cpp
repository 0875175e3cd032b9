#include "avi/avi.h"

#include <cstring>

#include "codec/codec.h"
#include "tests/test_util.h"

namespace reelwick::testing {
namespace {

// Builds expected file contents field by field.
class layout {
 public:
  layout& code(fourcc c) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(c[i]));
    return *this;
  }
  layout& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  layout& u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  const bytes& get() const { return b_; }

 private:
  bytes b_;
};

// The header list of a 3-frame 64 x 48 movie, as closed.
bytes header_list(fourcc handler, uint16_t bits, uint32_t compression, uint32_t size_image) {
  layout l;
  l.code("LIST").u32(184).code("hdrl");
  l.code("avih").u32(56);
  l.u32(66666).u32(0).u32(0).u32(0);  // µs per frame, max rate, padding, flags
  l.u32(3).u32(0).u32(1).u32(0);      // frames, initial frames, streams, buffer size
  l.u32(64).u32(48);                  // width, height
  l.u32(1).u32(15).u32(0).u32(3);     // reserved: scale, rate, start, length
  l.code("LIST").u32(108).code("strl");
  l.code("strh").u32(48).code("vids").code(handler);
  l.u32(0).u32(0).u32(0);           // flags, priority + language, initial frames
  l.u32(1).u32(15).u32(0).u32(3);   // scale, rate, start, length
  l.u32(0).u32(0xFFFFFFFF).u32(0);  // buffer size, quality, sample size
  l.code("strf").u32(40);
  l.u32(40).u32(64).u32(48).u16(1).u16(bits).u32(compression).u32(size_image);
  l.u32(0).u32(0).u32(0).u32(0);
  return l.get();
}

// Writes the file's head as a run does: RIFF, header list, "movi".
bytes write_head(codec& cd, int w, int h, int nframes, bool close) {
  stream_file sf;
  cd.init(sf.cs(), w, h);
  chunk* riff = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  riff->write();
  (new avi_header(sf.cs(), &cd, w, h, nframes, frame_rate{15, 1}, false))->write();
  (new listchunk(sf.cs(), "movi chunk", 1, "movi"))->write();
  if (close) riff->done(0);
  return sf.contents();
}

TEST(AviHeaderTest, WritesTheHeaderListOfBothCodecs) {
  cram16 cram;
  rgb24 rgb;
  const uint32_t cram_code = 'C' | 'R' << 8 | 'A' << 16 | 'M' << 24;
  struct {
    const char* what;
    codec& cd;
    bytes expected;
  } cases[] = {
      {"cram16", cram, header_list("msvc", 16, cram_code, 9216)},
      {"rgb24: an uncompressed bitmap", rgb, header_list("DIB ", 24, 0, 9216)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes file = write_head(c.cd, 64, 48, 3, true);
    ASSERT_EQ(file.size(), 216u);
    EXPECT_TRUE(bytes_equal(bytes(file.begin() + 12, file.begin() + 204), c.expected));
    // "movi" stands beside the header list, right after "strf".
    EXPECT_TRUE(bytes_equal(bytes(file.begin() + 204, file.end()),
                            layout().code("LIST").u32(4).code("movi").get()));
  }
}

TEST(AviHeaderTest, SizesStayZeroUntilTheRootIsClosed) {
  cram16 cd;
  const bytes file = write_head(cd, 64, 48, 3, false);
  for (size_t at : {4u, 16u, 28u, 92u, 104u, 160u, 208u}) {
    SCOPED_TRACE("size field at " + std::to_string(at));
    EXPECT_EQ(le32(file, at), 0u);
  }
}

// cram16 without its refusal of sides that are not multiples of 4, for the
// format it would describe.
class any_size_cram16 : public cram16 {
 public:
  void init(chunk_stream* cs, int w, int h) override {
    codec::init(cs, w, h);  // NOLINT(bugprone-parent-virtual-call): past cram16's refusal
  }
};

TEST(AviHeaderTest, FormatDescribesOddWidths) {
  any_size_cram16 cram;
  rgb24 rgb;
  const bytes c = write_head(cram, 321, 240, 1, true);
  const bytes r = write_head(rgb, 321, 240, 1, true);
  EXPECT_EQ(le32(c, 168), 321u);
  EXPECT_EQ(le32(c, 184), 231840u);  // 24-bit frame, width counted as 322
  EXPECT_EQ(le32(r, 168), 321u);
  EXPECT_EQ(le32(r, 184), 231360u);  // rows of 963 bytes padded to 964
}

// A codec that brings one more chunk.
class extra_codec : public rgb24 {
 public:
  chunk* make_extra() override { return new data_chunk(cs_, 1, "extra", "strd", 4, kExtra); }

 private:
  static constexpr uint8_t kExtra[4] = {9, 8, 7, 6};
};

TEST(AviHeaderTest, ExtraChunkFollowsTheFormatInsideTheStreamList) {
  extra_codec cd;
  const bytes file = write_head(cd, 64, 48, 3, true);
  EXPECT_EQ(le32(file, 16), 184u + 12);  // "hdrl"
  EXPECT_EQ(le32(file, 92), 108u + 12);  // "strl"
  EXPECT_TRUE(bytes_equal(bytes(file.begin() + 204, file.begin() + 216),
                          {'s', 't', 'r', 'd', 4, 0, 0, 0, 9, 8, 7, 6}));
  EXPECT_EQ(fourcc_at(file, 216), "LIST");
}

}  // namespace
}  // namespace reelwick::testing
