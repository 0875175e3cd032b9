// The thread that reads a streamed pipe ahead, and a stream read through it:
// bytes that come in pieces, with pauses, through a buffer smaller than a
// picture or larger than many, make what the same bytes make from a file.
#include "source/stream_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "source/source.h"
#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

// Pieces of `piece` bytes with a short pause after every third, as a
// program that makes its pictures as it goes sends them.
void send_in_pieces(int fd, const bytes& data, size_t piece) {
  for (size_t at = 0, k = 0; at < data.size(); at += piece, ++k) {
    const size_t n = std::min(piece, data.size() - at);
    ASSERT_EQ(write(fd, data.data() + at, n), static_cast<ssize_t>(n));
    if (k % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A pipe whose writer, a thread of the test, sends `data` in pieces and
// closes its end. The stream must fit in the pipe as it was made, so that
// the writer never waits for a reader that stopped.
class piped {
 public:
  piped(const bytes& data, size_t piece) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    EXPECT_GE(fcntl(fds[1], F_GETPIPE_SZ), static_cast<int>(data.size()));
    writer_ = std::thread([fd = fds[1], &data, piece] {
      send_in_pieces(fd, data, piece);
      close(fd);
    });
  }
  ~piped() {
    finish();
    if (read_end_ >= 0) close(read_end_);
  }
  piped(const piped&) = delete;
  piped& operator=(const piped&) = delete;

  // Waits until the writer has sent everything: a reader that stopped may
  // close its end only then.
  void finish() {
    if (writer_.joinable()) writer_.join();
  }
  int read_end() const { return read_end_; }
  // The read end as a stdio stream, which then owns it.
  FILE* take_file() {
    FILE* f = fdopen(read_end_, "rb");
    EXPECT_NE(f, nullptr);
    read_end_ = -1;
    return f;
  }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

bytes counting_bytes(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Whatever the buffer and the sizes asked for, the bytes come in order and
// whole, then the end: also when the taker waits for more than the buffer
// holds, and when the end comes while it waits.
TEST(StreamPumpTest, BytesComeInOrderWhateverTheSizes) {
  struct {
    const char* what;
    size_t capacity;
    size_t sent;
    size_t piece;
    std::vector<size_t> asks;  // taken in turn
  } cases[] = {
      {"a buffer of a few bytes", 7, 5000, 300, {3, 1, 8, 7, 100}},
      {"asks larger than the buffer", 4096, 60000, 1000, {1, 5000, 70000, 4095}},
      {"a buffer larger than the stream",
       stream_pump::kPipeBytes * 4,
       60000,
       9000,
       {stream_pump::kPipeBytes + 1, 10, 20000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes sent = counting_bytes(c.sent);
    piped pipe(sent, c.piece);
    stream_pump pump(pipe.read_end(), c.capacity);
    bytes got;
    std::vector<uint8_t> buf;
    for (size_t k = 0;; ++k) {
      const size_t n = c.asks[k % c.asks.size()];
      buf.resize(n);
      const ptrdiff_t r = pump.read_some(buf.data(), n);
      ASSERT_GE(r, 0) << std::strerror(errno);
      if (r == 0) break;
      ASSERT_LE(static_cast<size_t>(r), n);
      got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    EXPECT_TRUE(bytes_equal(got, sent));
    EXPECT_EQ(pump.read_some(buf.data(), 1), 0);
  }
}

// The bytes held are seen where they lie, also across the end of the ring,
// and no further than they have come.
TEST(StreamPumpTest, LookSeesTheBytesHeldAcrossTheEndOfTheRing) {
  const bytes sent = counting_bytes(16);
  test_pipe in;
  stream_pump pump(in.read_end, 10);
  ASSERT_TRUE(in.put(bytes(sent.begin(), sent.begin() + 8)));
  ASSERT_TRUE(wait_until([&] { return pump.held() == 8; }));
  uint8_t out[10];
  ASSERT_EQ(pump.read_some(out, 6), 6);
  // The next bytes wrap around the end of the ten.
  ASSERT_TRUE(in.put(bytes(sent.begin() + 8, sent.end())));
  ASSERT_TRUE(wait_until([&] { return pump.held() == 10; }));
  for (size_t at : {size_t{0}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(pump.look(at, out, 10 - at));
    EXPECT_TRUE(bytes_equal(bytes(out, out + 10 - at),
                            bytes(sent.begin() + 6 + static_cast<ptrdiff_t>(at), sent.end())));
  }
  EXPECT_FALSE(pump.look(4, out, 7));
  EXPECT_FALSE(pump.look(11, out, 0));
}

// A read that fails reaches the taker as its error, after the bytes before.
TEST(StreamPumpTest, AFailedReadIsTheTakersError) {
  temp_dir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    stream_pump pump(fd, 4096);
    uint8_t b;
    errno = 0;
    EXPECT_EQ(pump.read_some(&b, 1), -1);
    EXPECT_EQ(errno, EISDIR);
  }
  close(fd);
}

// Picture k of a stream: random samples, compressed rows cut into IDAT
// chunks of `idat` bytes and an ancillary chunk among them, so that a
// picture is many chunks, as the files of most programs are.
bytes picture_in_chunks(uint32_t seed, size_t idat) {
  const png_image img = random_png_image(48, 40, 8, kRgb, false, seed);
  const bytes z = zlib_stored(png_raw_rows(img));
  bytes f = kPngSignatureBytes;
  const bytes ihdr = png_chunk("IHDR", ihdr_data(48, 40, 8, kRgb));
  f.insert(f.end(), ihdr.begin(), ihdr.end());
  for (size_t at = 0; at < z.size(); at += idat) {
    const auto from = z.begin() + static_cast<ptrdiff_t>(at);
    const bytes c = png_chunk(
        "IDAT", bytes(from, from + static_cast<ptrdiff_t>(std::min(idat, z.size() - at))));
    f.insert(f.end(), c.begin(), c.end());
    if (at == 0) {
      const bytes note = png_chunk("tEXt", bytes(30, 'n'));
      f.insert(f.end(), note.begin(), note.end());
    }
  }
  const bytes iend = png_chunk("IEND", {});
  f.insert(f.end(), iend.begin(), iend.end());
  return f;
}

void append(bytes& to, const bytes& b) {
  to.insert(to.end(), b.begin(), b.end());
}

// What a stream source makes of `in`: the movie (rgb24), the trace, the stop.
source_run make_movie(FILE* in, size_t ahead_bytes) {
  return run_source(*stream_source(in, 2, ahead_bytes), 0);
}

// Streams sent through a pipe in pieces make, through buffers smaller than
// a picture, as large as two or larger than the stream, the movie, the trace
// lines and the stop that the same bytes make read from a file.
TEST(StreamPumpTest, APipeInPiecesMakesWhatAFileMakes) {
  bytes all;
  std::vector<size_t> starts;  // of each picture in `all`
  for (uint32_t k = 0; k < 6; ++k) {
    starts.push_back(all.size());
    append(all, picture_in_chunks(40 + k, 700 + 50 * k));
  }
  auto head = [&](size_t n) { return bytes(all.begin(), all.begin() + static_cast<ptrdiff_t>(n)); };
  // A PPM picture among them is read in its turn, between PNG pictures read ahead.
  bytes with_ppm = head(starts[3]);
  append(with_ppm, ppm_file(48, 40, bytes(48 * 40 * 3, 77)));
  append(with_ppm, bytes(all.begin() + static_cast<ptrdiff_t>(starts[3]), all.end()));
  // The stream ends in the middle of the fourth picture's data.
  const bytes cut = head(starts[3] + 2000);
  // The third picture's first IDAT chunk says a length no file has; more follows.
  bytes bad_length = all;
  bad_length[starts[2] + 8 + 25] = 0xFF;

  struct {
    const char* what;
    const bytes& stream;
    int frames;
    int status;  // 0: no stop
    const char* line;
  } cases[] = {
      {"whole pictures", all, 6, 0, ""},
      {"a PPM picture among them", with_ppm, 7, 0, ""},
      {"cut inside a picture", cut, 3, kExitPictureRead,
       "^Read on stdin#3 failed \\(unexpected end of file\\) bailing$"},
      {"a chunk of impossible length", bad_length, 2, kExitPictureDamaged,
       "^PNG file stdin#2 is damaged \\(invalid chunk length\\), bailing$"},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("stream"), c.stream);
    FILE* f = std::fopen(dir.file("stream").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const source_run from_file = make_movie(f, kStreamAheadBytes);
    std::fclose(f);
    if (c.status == 0) {
      ASSERT_FALSE(from_file.stop.stopped) << from_file.stop.line;
    } else {
      ASSERT_TRUE(stopped_with(from_file.stop, c.status, c.line));
    }
    EXPECT_EQ(le32(from_file.movie, 48), static_cast<uint32_t>(c.frames));

    for (const size_t ahead : {size_t{4096}, starts[2] + 100, kStreamAheadBytes}) {
      SCOPED_TRACE("buffer of " + std::to_string(ahead) + " bytes");
      piped pipe(c.stream, 333);
      FILE* in = pipe.take_file();
      const source_run streamed = make_movie(in, ahead);
      pipe.finish();
      std::fclose(in);
      EXPECT_EQ(streamed.stop.stopped, from_file.stop.stopped);
      EXPECT_EQ(streamed.stop.status, from_file.stop.status);
      EXPECT_EQ(streamed.stop.line, from_file.stop.line);
      EXPECT_EQ(streamed.trace, from_file.trace);
      EXPECT_TRUE(bytes_equal(streamed.movie, from_file.movie));
    }
  }
}

// A picture is handed over as soon as it has come whole, without waiting
// for the next one to come, whether the buffer can hold that one or not.
TEST(StreamPumpTest, APictureIsHandedOverOnceItHasCome) {
  bytes head;
  for (uint32_t k = 0; k < 3; ++k) append(head, picture_in_chunks(60 + k, 900));
  const bytes fourth = picture_in_chunks(63, 900);
  const size_t half = fourth.size() / 2;
  for (const size_t ahead : {size_t{4096}, kStreamAheadBytes}) {
    SCOPED_TRACE("buffer of " + std::to_string(ahead) + " bytes");
    test_pipe in;
    ASSERT_TRUE(in.put(head));
    ASSERT_TRUE(in.put(bytes(fourth.begin(), fourth.begin() + static_cast<ptrdiff_t>(half))));
    FILE* f = fdopen(dup(in.read_end), "rb");
    ASSERT_NE(f, nullptr);
    std::atomic<int> taken = 0;
    std::thread taker([&] {
      const auto source = stream_source(f, 2, ahead);
      const stop_result r = run_until_stop([&] {
        source->first();
        while (source->next() != nullptr) ++taken;
      });
      EXPECT_FALSE(r.stopped) << r.line;
    });
    EXPECT_TRUE(wait_until([&] { return taken == 3; }));
    ASSERT_TRUE(in.put(bytes(fourth.begin() + static_cast<ptrdiff_t>(half), fourth.end())));
    in.close_write();
    taker.join();
    std::fclose(f);
    EXPECT_EQ(taken, 4);
  }
}

}  // namespace
}  // namespace reelwick::testing
