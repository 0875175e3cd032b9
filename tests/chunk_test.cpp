/*
 * Tests the output stream and the chunk tree written over it. chunk_stream writes little-endian
 * fields, seeks within 64-bit positions, kills the process on out-of-range values, and stops the
 * run with a status and a line on a failed write or seek or on passing 2^31 - 1 bytes. Each chunk
 * attaches to the chunk made last, as a child or a peer, and is written in that order; done on the
 * root then patches every size field. data_chain must give the same bytes and trace as a chain of
 * data_chunk peers, and a chunk refused by the limit is dropped so that the tree still closes.
 */
#include "chunk/chunk.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/test_util.h"
#include "util/fail.h"
#include "util/say.h"

namespace reelwick::testing {
namespace {

// A label for SCOPED_TRACE, a write made on a fresh stream, and every byte the file must then
// hold.
struct writer_case {
  const char* what;
  std::function<void(chunk_stream&)> write;
  bytes expected;
};

// Each case gets its own stream_file, so the file holds only that case's bytes. For example,
// put32(258) is 0x00000102, which goes out low byte first as 02 01 00 00.
TEST(ChunkStreamTest, WritersPutLittleEndianBytes) {
  static const uint8_t kPayload[] = {1, 2};
  const writer_case cases[] = {
      {"put32 258", [](chunk_stream& s) { s.put32(258); }, {0x02, 0x01, 0x00, 0x00}},
      {"put32 10 goes out untranslated", [](chunk_stream& s) { s.put32(10); }, {0x0A, 0, 0, 0}},
      {"put32 -1", [](chunk_stream& s) { s.put32(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"put32 INT_MIN", [](chunk_stream& s) { s.put32(INT_MIN); }, {0x00, 0x00, 0x00, 0x80}},
      {"put16 1", [](chunk_stream& s) { s.put16(1); }, {0x01, 0x00}},
      {"put16 65535", [](chunk_stream& s) { s.put16(65535); }, {0xFF, 0xFF}},
      {"put8 0", [](chunk_stream& s) { s.put8(0); }, {0x00}},
      {"put8 255", [](chunk_stream& s) { s.put8(255); }, {0xFF}},
      {"put_str without terminator",
       [](chunk_stream& s) { s.put_str("RIFF"); },
       {0x52, 0x49, 0x46, 0x46}},
      {"put32u of 2^32 - 1",
       [](chunk_stream& s) { s.put32u(UINT32_MAX); },
       {0xFF, 0xFF, 0xFF, 0xFF}},
      {"put64 past 2^32",
       [](chunk_stream& s) { s.put64(0x123456789A); },
       {0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00}},
      {"put_bytes of nothing", [](chunk_stream& s) { s.put_bytes(kPayload, 0); }, {}},
      {"put_bytes", [](chunk_stream& s) { s.put_bytes(kPayload, 2); }, {0x01, 0x02}},
  };
  for (const writer_case& c : cases) {
    SCOPED_TRACE(c.what);
    stream_file sf;
    c.write(*sf.cs());
    EXPECT_TRUE(bytes_equal(sf.contents(), c.expected));
    // The position after the write must be exactly the byte count, so a writer may not leave the
    // position anywhere else.
    EXPECT_EQ(sf.cs()->seek(0, SEEK_CUR), static_cast<int64_t>(c.expected.size()));
  }
}

// Trace: put32 and put16 reach 6, the second put32 reaches 10, then the seek to 4 lets
// put32(0x04030201) overwrite bytes 4 to 7 as 01 02 03 04, leaving the position at 8.
TEST(ChunkStreamTest, SeekReportsPositionAndLetsFieldsBeOverwritten) {
  stream_file sf;
  chunk_stream& s = *sf.cs();
  EXPECT_EQ(s.seek(0, SEEK_CUR), 0);
  s.put32(0x11111111);
  s.put16(0x2222);
  EXPECT_EQ(s.seek(0, SEEK_CUR), 6);
  s.put32(0x33333333);
  EXPECT_EQ(s.seek(4, SEEK_SET), 4);
  s.put32(0x04030201);
  EXPECT_EQ(s.seek(0, SEEK_CUR), 8);
  EXPECT_EQ(s.position(), 8);
  // Positions are 64-bit: a file may pass 4 GiB (it is sparse here).
  EXPECT_EQ(s.seek(int64_t{5} << 30, SEEK_SET), int64_t{5} << 30);
  // The seek to 5 GiB wrote nothing, so the file is still 10 bytes: the first word, the
  // overwritten word, and the last two bytes of 0x33333333.
  EXPECT_TRUE(
      bytes_equal(sf.contents(), {0x11, 0x11, 0x11, 0x11, 0x01, 0x02, 0x03, 0x04, 0x33, 0x33}));
}

// Each expected message is the text of the failed check, so these match only while the checks keep
// their wording; whence 7 is neither of the known values.
TEST(ChunkStreamDeathTest, ValuesOutOfRangeAreBugs) {
  stream_file sf;
  chunk_stream& s = *sf.cs();
  EXPECT_DEATH(s.put8(256), "check failed: .*<= 0xffu");
  EXPECT_DEATH(s.put8(-1), "check failed: .*<= 0xffu");
  EXPECT_DEATH(s.put16(65536), "check failed: .*<= 0xffffu");
  EXPECT_DEATH(s.put16(-1), "check failed: .*<= 0xffffu");
  EXPECT_DEATH(s.seek(0, 7), "check failed: whence == SEEK_SET");
  EXPECT_DEATH(s.put32u(int64_t{1} << 32), "check failed: v >= 0 && v <= UINT32_MAX");
  EXPECT_DEATH(s.put64(-1), "check failed: v >= 0");
}

// A code is made only from a literal of four printable characters; anything
// else does not compile, so no run-time check is left to fail.
static_assert(std::is_constructible_v<fourcc, const char (&)[5]>);
// A 3-character literal and a 5-character literal are refused by their array sizes, and a plain
// pointer is refused because its length is not fixed at compile time.
static_assert(!std::is_constructible_v<fourcc, const char (&)[4]>);
static_assert(!std::is_constructible_v<fourcc, const char (&)[6]>);
static_assert(!std::is_constructible_v<fourcc, const char*>);
// The first character goes in the low byte: 'C' is 0x43, so "CRAM" packs as 0x4D415243.
static_assert(fourcc("CRAM").le() == 0x4D415243);

// A stream over a file opened here, closed whatever the test did with it.
class opened_stream {
 public:
  explicit opened_stream(FILE* f)
      : f_(f), cs_(std::make_unique<chunk_stream>(f, program_trace())) {}
  // The stream goes first, so it never outlives the FILE it writes to.
  ~opened_stream() {
    cs_.reset();
    std::fclose(f_);
  }
  opened_stream(const opened_stream&) = delete;
  opened_stream& operator=(const opened_stream&) = delete;
  chunk_stream& operator*() { return *cs_; }

 private:
  FILE* f_;
  std::unique_ptr<chunk_stream> cs_;
};

// The 64 KiB block is large enough to reach the device at once; the patch case instead fails only
// when the seek forces out its buffered bytes.
TEST(ChunkStreamTest, FailedWritesAndSeeksStopTheRun) {
  static const uint8_t kBlock[1 << 16] = {};
  const std::string no_space =
      "^Write on the output file failed \\(No space left on device\\) bailing$";
  struct {
    const char* what;
    // With no path, the case runs on the write end of a fresh pipe.
    const char* path;  // null: a pipe
    std::function<void(chunk_stream&)> write;
    const char* line;
  } cases[] = {
      {"a block on a full disk", "/dev/full",
       [](chunk_stream& s) { s.put_bytes(kBlock, sizeof kBlock); }, no_space.c_str()},
      // A few bytes stay in the buffer until the seek back to a size field.
      {"a patch on a full disk", "/dev/full",
       [](chunk_stream& s) {
         s.put32(0);
         s.seek(0, SEEK_SET);
       },
       no_space.c_str()},
      {"a seek on a pipe", nullptr, [](chunk_stream& s) { s.seek(0, SEEK_CUR); },
       "^Seek on the output file failed \\(Illegal seek\\) bailing$"},
      // /dev/null takes every byte but reports every position as 0.
      {"a position on /dev/null", "/dev/null",
       [](chunk_stream& s) {
         s.put_bytes(kBlock, sizeof kBlock);
         s.seek(0, SEEK_CUR);
       },
       "^Seek on the output file failed \\(it does not keep its position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2] = {-1, -1};
    FILE* f = nullptr;
    if (c.path != nullptr) {
      // "w+b" opens the device for writing and reading, in binary mode.
      f = std::fopen(c.path, "w+b");
    } else if (pipe(fds) == 0) {
      f = fdopen(fds[1], "w");
    }
    ASSERT_NE(f, nullptr);
    opened_stream s(f);
    // run_until_stop catches the stop, and stopped_with checks both the exit status and the line
    // against the regex.
    EXPECT_TRUE(stopped_with(run_until_stop([&] { c.write(*s); }), kExitOutputWrite, c.line));
    // Only the pipe case sets fds[0]; the write end closes with the FILE when s is destroyed at
    // the end of the iteration.
    if (fds[0] >= 0) close(fds[0]);
  }
}

// The file may reach 2^31 - 1 bytes and not one byte more; the guard is
// checked by positioning near the limit instead of writing gigabytes.
TEST(ChunkStreamTest, StopsBeforeTheFilePassesTwoGibibytes) {
  // A 4-byte word written here ends at exactly INT_MAX, the last size allowed.
  const int64_t last_word = int64_t{INT_MAX} - 4;
  const std::string limit = "^The movie would grow past 2147483647 bytes";
  static const uint8_t kBlock[6] = {};
  struct {
    const char* what;
    std::function<void(chunk_stream&)> then;
    bool stops;
  } cases[] = {
      {"nothing more", [](chunk_stream&) {}, false},
      {"one byte more", [](chunk_stream& s) { s.put8(0); }, true},
      {"a block of one byte more", [](chunk_stream& s) { s.put_bytes(kBlock, 1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream_file sf;
    chunk_stream& s = *sf.cs();
    s.seek(last_word, SEEK_SET);
    s.put32(0);
    // Reaching the limit exactly is allowed: writing that word did not stop the run.
    ASSERT_EQ(s.seek(0, SEEK_CUR), int64_t{INT_MAX});
    const stop_result r = run_until_stop([&] { c.then(s); });
    if (c.stops) {
      EXPECT_TRUE(stopped_with(r, kExitOutputTooLarge, limit));
      // The refused write leaves no byte behind, so the position stays at the limit.
      EXPECT_EQ(s.position(), int64_t{INT_MAX});
    } else {
      EXPECT_FALSE(r.stopped) << r.line;
    }
  }

  // A frame that would pass the limit writes nothing of itself.
  stream_file sf;
  // The RIFF header lies at 0. The frame then starts at INT_MAX - 12, and its 8-byte header plus 6
  // bytes of payload would end at INT_MAX + 2, past the limit.
  chunk* riff = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  riff->write();
  sf.cs()->seek(last_word - 8, SEEK_SET);
  chunk* frame = new data_chunk(sf.cs(), 1, "frame", "00dc", 6, kBlock);
  EXPECT_TRUE(stopped_with(run_until_stop([&] { frame->write(); }), kExitOutputTooLarge, limit));
  // Not even the frame's header was written.
  EXPECT_EQ(sf.cs()->position(), last_word - 8);
}

// The smallest movie-shaped tree: a root holding a list holding one frame.
TEST(ChunkTreeTest, WritesTheThirtyEightByteExampleWithItsTrace) {
  // The RIFF and list headers take 12 bytes each (id, size, type), and the frame takes an 8-byte
  // header plus 6 bytes of payload, 38 bytes in all.
  static const uint8_t kPayload[] = {1, 2, 3, 4, 5, 6};
  stream_file sf;
  ::testing::internal::CaptureStderr();
  chunk* root = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  root->write();
  chunk* list = new listchunk(sf.cs(), "movi chunk", 0, "movi");
  list->write();
  chunk* frame = new data_chunk(sf.cs(), 0, "cram16 frame#0", "00dc", 6, kPayload);
  frame->write();
  // size_pos is the offset of each size field, 4 bytes after its chunk's id at 0, 12 and 24.
  EXPECT_EQ(root->size_pos(), 4);
  EXPECT_EQ(list->size_pos(), 16);
  EXPECT_EQ(frame->size_pos(), 28);
  // Before done, a container counts only its own header, 12 bytes.
  EXPECT_EQ(root->bytes(), 12);
  EXPECT_EQ(list->bytes(), 12);
  EXPECT_EQ(frame->bytes(), 14);
  // done(0) patches each size as the chunk's bytes less its 8-byte header: the frame's size is 6,
  // the list's is 26 - 8 = 18 and the RIFF's is 38 - 8 = 30.
  const int total = root->done(0);
  const std::string trace = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(total, 38);
  // done leaves the stream just past the last size field it patched, the root's at 4.
  EXPECT_EQ(sf.cs()->seek(0, SEEK_CUR), 8);
  // clang-format off
  const bytes expected = {
      0x52, 0x49, 0x46, 0x46,  // "RIFF"
      0x1E, 0x00, 0x00, 0x00,  // size 30
      0x41, 0x56, 0x49, 0x20,  // "AVI "
      0x4C, 0x49, 0x53, 0x54,  // "LIST"
      0x12, 0x00, 0x00, 0x00,  // size 18
      0x6D, 0x6F, 0x76, 0x69,  // "movi"
      0x30, 0x30, 0x64, 0x63,  // "00dc"
      0x06, 0x00, 0x00, 0x00,  // size 6
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06,  // payload
  };
  // clang-format on
  EXPECT_TRUE(bytes_equal(sf.contents(), expected));
  // Lines are compared after mask_addresses has replaced each address with @ADDR. Done runs down
  // the tree and Sized comes back up, with the labels as the code prints them.
  const std::vector<std::string> lines = {
      "initing chunk AVI RIFF @ADDR as the first chunk",
      "WRITE AVI RIFF",
      "initing chunk movi chunk @ADDR as a child of chunk AVI RIFF",
      "chunk movi chunk is a child of chunk AVI RIFF",
      "WRITE movi chunk",
      "initing chunk cram16 frame#0 @ADDR as a child of chunk movi chunk",
      "chunk cram16 frame#0 is a child of chunk movi chunk",
      "WRITE cram16 frame#0",
      "Done called for AVI RIFF",
      "Done called for movi chunk",
      "Done called for cram16 frame#0",
      "Sized (dopeer) 'cram16 frame#0' as 14 bytes",
      "Sized (dopeer) 'movi chunk' as 26 bytes",
      "Sized (dirrect) 'AVI RIFF' as 38 bytes",
  };
  EXPECT_EQ(split_lines(mask_addresses(trace)), lines);
  for (chunk* c : {root, list, frame}) EXPECT_EQ(c->state(), chunk::Sized);
}

TEST(ChunkTreeTest, PeersFollowWithoutPaddingAndCloseInReverse) {
  static const uint8_t kPayload[] = {1, 2, 3, 4, 5, 6};
  stream_file sf;
  chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
  root->write();
  chunk* list = new listchunk(sf.cs(), "list", 0, "movi");
  list->write();
  (new data_chunk(sf.cs(), 0, "first", "00dc", 6, kPayload))->write();
  chunk* second = new data_chunk(sf.cs(), 1, "second", "00dc", 4, kPayload);
  second->write();
  // No pad comes between peers: the second frame starts at 12 + 12 + 14 = 38.
  EXPECT_EQ(second->size_pos(), 42);  // starts at offset 38
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(root->done(0), 50);
  // Peers are sized from the last back, then their parent: the list is 12 + 14 + 12 = 38 bytes and
  // the root 50.
  const std::vector<std::string> lines = {
      "Done called for root",
      "Done called for list",
      "Done called for first",
      "Done called for second",
      "Sized (dopeer) 'second' as 12 bytes",
      "Sized (dopeer) 'first' as 14 bytes",
      "Sized (dopeer) 'list' as 38 bytes",
      "Sized (dirrect) 'root' as 50 bytes",
  };
  EXPECT_EQ(split_lines(::testing::internal::GetCapturedStderr()), lines);
  const bytes file = sf.contents();
  ASSERT_EQ(file.size(), 50u);
  EXPECT_EQ(le32(file, 4), 42u);
  EXPECT_EQ(le32(file, 16), 30u);
  EXPECT_EQ(le32(file, 28), 6u);
  EXPECT_EQ(le32(file, 42), 4u);
}

// Headers whose values are known only at the end are written again in place.
TEST(ChunkTreeTest, RewriteReplacesTheContentsInPlace) {
  // A chunk whose payload is a number that changes.
  class counter : public chunk {
   public:
    // The counter is made with 0, so it is the root's child; its write_contents puts its own id, a
    // zero size and the value.
    explicit counter(chunk_stream* cs) : chunk(cs, "counter", 0) {}
    int value = 1;

   protected:
    void write_contents() override {
      cs_->put_str("cntr");
      cs_->put32(0);
      cs_->put32(value);
    }
  };
  stream_file sf;
  chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
  root->write();
  auto* c = new counter(sf.cs());
  c->write();
  static const uint8_t kPayload[] = {7, 7};
  (new data_chunk(sf.cs(), 1, "after", "00dc", 2, kPayload))->write();
  // The value changes after a later chunk is already out, so rewrite must seek back and then
  // return to 34 (root 12, counter 12, the "after" chunk 10).
  c->value = 0x01020304;
  ::testing::internal::CaptureStderr();
  c->rewrite();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "REWRITE counter\n");
  EXPECT_EQ(sf.cs()->position(), 34);  // back where it was
  root->done(0);
  const bytes file = sf.contents();
  // done still patches the counter's size, at offset 16, as its 12 bytes less the 8 of its header.
  EXPECT_EQ(le32(file, 16), 4u);  // the size is still patched after
  EXPECT_EQ(le32(file, 20), 0x01020304u);
  EXPECT_EQ(fourcc_at(file, 24), "00dc");
}

// A frame refused by the size limit is taken out of the tree, so the movie
// can still be closed without it.
TEST(ChunkTreeTest, ARefusedChunkIsDroppedAndTheTreeStillCloses) {
  static const uint8_t kPayload[64] = {};
  stream_file sf;
  chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
  root->write();
  (new listchunk(sf.cs(), "movi", 0, "movi"))->write();
  (new data_chunk(sf.cs(), 0, "kept", "00dc", 4, kPayload))->write();
  // The limit is 56, while the refused chunk's 8 + 64 bytes from 36 would end at 108.
  sf.cs()->set_limit(sf.cs()->position() + 20);
  chunk* refused = new data_chunk(sf.cs(), 1, "refused", "00dc", 64, kPayload);
  EXPECT_THROW(refused->write(), stop_error);
  EXPECT_EQ(sf.cs()->position(), 36);  // nothing of it was written
  // Without this the tree would still hold the unwritten chunk, and done would fail its check on
  // the chunk's state.
  sf.cs()->drop_last_chunk();
  EXPECT_EQ(sf.cs()->last_chunk()->name(), "kept");
  EXPECT_EQ(root->done(0), 36);
  EXPECT_EQ(sf.contents().size(), 36u);
}

TEST(ChunkTreeTest, EmptyContainersAndPayloadsKeepTheirHeaders) {
  stream_file sf;
  chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
  root->write();
  chunk* empty_list = new listchunk(sf.cs(), "empty", 0, "hdrl");
  empty_list->write();
  // A length of 0 with a null payload writes only the 8-byte header, whose size is 0.
  chunk* empty_data = new data_chunk(sf.cs(), 1, "nothing", "00db", 0, nullptr);
  empty_data->write();
  EXPECT_EQ(root->done(0), 32);
  EXPECT_EQ(empty_list->bytes(), 12);
  EXPECT_EQ(empty_data->bytes(), 8);
  const bytes file = sf.contents();
  // The list at 12 holds just its 4-byte type, so its size field at 16 reads 4; the empty data
  // chunk's size field sits at 28.
  EXPECT_EQ(le32(file, 16), 4u);  // the list holds only its type
  EXPECT_EQ(le32(file, 28), 0u);
}

TEST(ChunkTreeTest, AttachesToTheChunkMadeLastUnlessMovedBack) {
  stream_file sf;
  ::testing::internal::CaptureStderr();
  // Nothing here is written: construction alone links the chunks and traces them.
  chunk* root = new riffchunk(sf.cs(), "root", 1, "AVI ");  // as_peer ignored for the first
  chunk* header = new listchunk(sf.cs(), "header", 0, "hdrl");
  chunk* inner = new listchunk(sf.cs(), "inner", 0, "strl");
  // Moving the last chunk back to header makes movi, made as a peer, follow header and not inner.
  sf.cs()->set_last_chunk(header);
  chunk* movi = new listchunk(sf.cs(), "movi", 1, "movi");
  const auto lines = split_lines(mask_addresses(::testing::internal::GetCapturedStderr()));
  EXPECT_EQ(lines.front(), "initing chunk root @ADDR as the first chunk");
  EXPECT_EQ(lines[1], "initing chunk header @ADDR as a child of chunk root");
  EXPECT_EQ(lines.back(), "chunk movi is a peer of chunk header");
  EXPECT_EQ(sf.cs()->first_chunk(), root);
  EXPECT_EQ(root->child(), header);
  EXPECT_EQ(header->child(), inner);
  EXPECT_EQ(header->peer(), movi);
  EXPECT_EQ(movi->prev(), header);
  EXPECT_EQ(root->prev(), nullptr);
}

TEST(ChunkTreeDeathTest, CallsOutOfOrderAreBugs) {
  // Each case builds a fresh stream with an unwritten root and runs in the death test's child
  // process.
  auto tree = [](const std::function<void(chunk_stream*, chunk * root)>& f) {
    stream_file sf;
    chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
    f(sf.cs(), root);
  };
  EXPECT_DEATH(tree([](chunk_stream*, chunk* root) {
                 root->write();
                 root->write();
               }),
               "check failed: state_ == Open");
  EXPECT_DEATH(tree([](chunk_stream* cs, chunk*) {
                 chunk* a = new listchunk(cs, "a", 0, "movi");
                 a->write();  // before the root
               }),
               "check failed: prev_ == nullptr \\|\\| prev_->state_ == Written");
  EXPECT_DEATH(tree([](chunk_stream* cs, chunk* root) {
                 // a becomes root's child; making b after moving back to root would give root a
                 // second child.
                 new listchunk(cs, "a", 0, "movi");
                 cs->set_last_chunk(root);
                 new listchunk(cs, "b", 0, "movi");  // root already has a child
               }),
               "check failed: prev_->child_ == nullptr");
  EXPECT_DEATH(tree([](chunk_stream*, chunk* root) { root->done(0); }),
               "check failed: c->state_ == Written \\|\\| c->state_ == Sized");
  EXPECT_DEATH(tree([](chunk_stream* cs, chunk* root) {
                 root->write();
                 root->done(0);
                 // After done the root is Sized, so it can take no new child.
                 new listchunk(cs, "late", 0, "movi");  // a child of a closed chunk
               }),
               "check failed: prev_->state_ == Open \\|\\| prev_->state_ == Written");
  // RIFF has a pad byte after an odd payload; this writer never pads.
  static const uint8_t kOdd[5] = {};
  // A 5-byte payload fails the even-size check, since no pad byte is ever written.
  EXPECT_DEATH(tree([](chunk_stream* cs, chunk* root) {
                 root->write();
                 (new data_chunk(cs, 0, "odd", "00dc", 5, kOdd))->write();
               }),
               "check failed: bytes_ % 2 == 0");
  EXPECT_DEATH(tree([](chunk_stream*, chunk* root) { root->rewrite(); }),
               "check failed: state_ == Written");
}

// Quiet mode for a test whose trace would run to millions of lines: they are
// not even formatted.
class quiet_trace {
 public:
  // The old flag is restored on destruction, so a failed assertion cannot leave quiet mode on.
  quiet_trace() : was_(quiet()) { set_quiet(true); }
  ~quiet_trace() { set_quiet(was_); }
  quiet_trace(const quiet_trace&) = delete;
  quiet_trace& operator=(const quiet_trace&) = delete;

 private:
  bool was_;
};

// A RIFF whose "movi" list holds a million 2-byte chunks, each made by
// `add` (k counting from 0), closed quietly: every size is right.
void expect_a_million_chunks_close(const std::function<void(chunk_stream*, int k)>& add) {
  // Each chunk takes 10 bytes, an 8-byte header and 2 bytes of payload, after 24 bytes of RIFF and
  // list headers.
  constexpr int kChunks = 1000000;
  stream_file sf;
  int total;
  {
    // The scope ends before the checks, so quiet mode is off again when they report.
    const quiet_trace quiet;
    chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
    root->write();
    (new listchunk(sf.cs(), "movi", 0, "movi"))->write();
    for (int k = 0; k < kChunks; ++k) add(sf.cs(), k);
    total = root->done(0);
  }
  const bytes file = sf.contents();
  ASSERT_EQ(file.size(), 24u + 10u * kChunks);
  EXPECT_EQ(total, static_cast<int>(file.size()));
  // The RIFF's size counts from offset 8 and the list's from 20, the byte after its size field;
  // the last chunk's size field lies 6 bytes before the end.
  EXPECT_EQ(le32(file, 4), file.size() - 8);
  EXPECT_EQ(le32(file, 16), file.size() - 20);
  EXPECT_EQ(le32(file, file.size() - 6), 2u);
}

const uint8_t kTwoBytes[2] = {7, 7};

TEST(ChunkTreeTest, AChainOfAMillionChunksCloses) {
  // Only the first chunk (k == 0) is a child of the list; each of the rest is a peer of the one
  // before.
  expect_a_million_chunks_close([](chunk_stream* cs, int k) {
    (new data_chunk(cs, k != 0, "f", "00dc", 2, kTwoBytes))->write();
  });
}

// The frames of a movie go through a data_chain: the file and every trace
// line are those of a chain of data_chunk peers, but for addresses.
struct chained {
  // The file's bytes, its trace with addresses masked, and the total that done returned.
  bytes file;
  std::string trace;
  int total = 0;
};

chained write_frames(const std::vector<std::string>& labels, const std::vector<int>& lengths,
                     bool as_chain) {
  // 128 KiB of payload covers the longest case, 70000 bytes.
  static const std::vector<uint8_t> kPayload(1 << 17, 0x5A);
  stream_file sf;
  chained out;
  ::testing::internal::CaptureStderr();
  chunk* root = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  root->write();
  (new listchunk(sf.cs(), "movi chunk", 0, "movi"))->write();
  // The same labels and lengths go either through one chain or through separate data_chunk peers,
  // the first one the child of the list.
  data_chain* chain = as_chain ? new data_chain(sf.cs(), 0) : nullptr;
  for (size_t k = 0; k < labels.size(); ++k) {
    if (chain != nullptr) {
      chain->add(labels[k].c_str(), "00dc", lengths[k], kPayload.data());
    } else {
      (new data_chunk(sf.cs(), k != 0, labels[k].c_str(), "00dc", lengths[k], kPayload.data()))
          ->write();
    }
  }
  // A chunk after the frames names the last of them.
  (new data_chunk(sf.cs(), 1, "ix00", "ix00", 2, kPayload.data()))->write();
  // The ix00 chunk's trace line names the chunk it follows as a peer, so the chain must leave its
  // last frame as the last chunk, under that frame's label.
  out.total = root->done(0);
  out.trace = mask_addresses(::testing::internal::GetCapturedStderr());
  out.file = sf.contents();
  return out;
}

TEST(DataChainTest, WritesAndTracesWhatAChainOfDataChunksDoes) {
  const struct {
    const char* what;
    std::vector<std::string> labels;
    std::vector<int> lengths;
  } cases[] = {
      {"one frame", {"cram16 frame#0"}, {6}},
      {"numbered from 0, lengths of one, two and three LEB128 bytes",
       {"cram16 frame#0", "cram16 frame#1", "cram16 frame#2", "cram16 frame#3"},
       {0, 126, 200, 70000}},
      {"numbered from 98, past a new digit",
       {"rgb24 frame#98", "rgb24 frame#99", "rgb24 frame#100"},
       {48, 48, 48}},
      {"labels that do not count up",
       {"f", "frame#01", "frame#2", "frame#2", "x9", "frame#4", ""},
       {2, 4, 6, 8, 10, 12, 14}},
  };
  // Each case writes both ways, and the two results must agree in trace, bytes and total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const chained expected = write_frames(c.labels, c.lengths, false);
    const chained actual = write_frames(c.labels, c.lengths, true);
    EXPECT_EQ(actual.trace, expected.trace);
    EXPECT_TRUE(bytes_equal(actual.file, expected.file));
    EXPECT_EQ(actual.total, expected.total);
  }
}

TEST(DataChainTest, QuietKeepsNoRecordsAndWritesTheSameBytes) {
  const std::vector<std::string> labels = {"cram16 frame#0", "cram16 frame#1"};
  const chained loud = write_frames(labels, {4, 300}, true);
  // The flag is set and reset by hand, so a failure between these lines leaves quiet mode on for
  // later tests.
  set_quiet(true);
  const chained quiet_run = write_frames(labels, {4, 300}, true);
  set_quiet(false);
  EXPECT_EQ(quiet_run.trace, "");
  EXPECT_TRUE(bytes_equal(quiet_run.file, loud.file));
}

// Sizes go out with the chunk, not at the close.
TEST(DataChainTest, AChunkIsWholeInTheFileOnceAdded) {
  static const uint8_t kPayload[4] = {1, 2, 3, 4};
  stream_file sf;
  const quiet_trace quiet;
  (new listchunk(sf.cs(), "movi chunk", 0, "movi"))->write();
  // Here the list is the first chunk, with no root above it.
  auto* chain = new data_chain(sf.cs(), 0);
  chain->add("f0", "00dc", 4, kPayload);
  const bytes file = sf.contents();
  // After a single add, the chunk's header and payload, with its size of 4, are already in the
  // file, 12 bytes after the list's 12.
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(fourcc_at(file, 12), "00dc");
  EXPECT_EQ(le32(file, 16), 4u);
  EXPECT_EQ(chain->count(), 1);
  EXPECT_EQ(chain->bytes(), 12);
}

// A chunk refused by the size limit leaves nothing, and an empty chain is
// dropped like a refused chunk.
TEST(DataChainTest, ARefusedChunkLeavesNothing) {
  static const uint8_t kPayload[64] = {};
  stream_file sf;
  const quiet_trace quiet;
  chunk* root = new riffchunk(sf.cs(), "root", 0, "AVI ");
  root->write();
  (new listchunk(sf.cs(), "movi", 0, "movi"))->write();
  auto* chain = new data_chain(sf.cs(), 0);
  sf.cs()->set_limit(sf.cs()->position() + 20);
  // The 72-byte chunk would pass the limit at 44, so nothing is written and the chain stays empty.
  EXPECT_THROW(chain->add("refused", "00dc", 64, kPayload), stop_error);
  EXPECT_EQ(chain->count(), 0);
  EXPECT_EQ(sf.cs()->position(), 24);
  // The empty chain is itself the last chunk, and dropping it leaves the list as the last chunk
  // again.
  sf.cs()->drop_last_chunk();
  EXPECT_EQ(sf.cs()->last_chunk()->name(), "movi");
  chain = new data_chain(sf.cs(), 0);
  chain->add("kept", "00dc", 4, kPayload);
  // A refused add to a chain that holds frames keeps them, and the chain's name stays that of its
  // last accepted frame.
  EXPECT_THROW(chain->add("refused", "00dc", 64, kPayload), stop_error);
  EXPECT_EQ(chain->name(), "kept");
  EXPECT_EQ(root->done(0), 36);
  EXPECT_EQ(sf.contents().size(), 36u);
}

TEST(DataChainTest, AChainOfAMillionChunksCloses) {
  data_chain* chain = nullptr;
  // The chain is made on the first call, and every one of the million frames goes to it.
  expect_a_million_chunks_close([&chain](chunk_stream* cs, int k) {
    if (k == 0) chain = new data_chain(cs, 0);
    chain->add("f", "00dc", 2, kTwoBytes);
  });
}

}  // namespace
}  // namespace reelwick::testing
