// The movie writer's index and keyframes: idx1, the key flags and the
// skip-free frames behind them, and OpenDML movies of several RIFFs, read back
// through their indexes the way a player that seeks reads them. A small RIFF
// limit stands in for the gigabyte of a real movie.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "codec/codec.h"
#include "codec/cram16_coder.h"
#include "tests/cram16_decoder.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

using rgb = std::array<uint8_t, 3>;

// An 8 x 8 picture, four blocks; picture k repaints block k % 4 in a colour
// of its own, so every frame after the first keeps three blocks unchanged.
std::vector<std::unique_ptr<ppm>> changing_pictures(int n) {
  std::vector<std::unique_ptr<ppm>> out;
  std::array<rgb, 4> blocks = {rgb{200, 0, 0}, rgb{0, 200, 0}, rgb{0, 0, 200}, rgb{200, 200, 0}};
  for (int k = 0; k < n; ++k) {
    blocks[static_cast<size_t>(k % 4)] = {static_cast<uint8_t>(16 * k), 96, 160};
    out.push_back(
        load_picture(8, 8, make_samples(8, 8, [&](int x, int y) {
                       return blocks[static_cast<size_t>(y / 4) * 2 + static_cast<size_t>(x / 4)];
                     })));
  }
  return out;
}

// A side x side picture whose every block takes eight colours: the longest
// frame there is.
std::unique_ptr<ppm> noisy_picture(int side) {
  return load_picture(side, side, make_samples(side, side, [](int x, int y) {
                        return rgb{static_cast<uint8_t>(x * 37 + y * 101),
                                   static_cast<uint8_t>(x * 59 ^ y * 13),
                                   static_cast<uint8_t>(x * y * 7)};
                      }));
}

std::vector<const picture*> view(const std::vector<std::unique_ptr<ppm>>& owned) {
  std::vector<const picture*> out;
  out.reserve(owned.size());
  for (const auto& p : owned) out.push_back(p.get());
  return out;
}

struct written_movie {
  bytes file;
  stop_result stop;  // how the frames ended, if they stopped
};

// Writes the pictures through the movie writer as the program does, closing
// the movie also after a stop.
written_movie write_movie(codec& cd, const std::vector<const picture*>& pictures,
                          const avi_options& options, int keyint = 0) {
  stream_file sf;
  written_movie out;
  cd.set_keyint(keyint);
  cd.init(sf.cs(), pictures.at(0)->w(), pictures.at(0)->h());
  std::unique_ptr<avi_writer> movie;
  out.stop = run_until_stop([&] {
    movie = std::make_unique<avi_writer>(sf.cs(), &cd, pictures[0]->w(), pictures[0]->h(),
                                         static_cast<int>(pictures.size()), options);
    for (size_t k = 0; k < pictures.size(); ++k) {
      movie->write_frame(cd.encode(pictures[k], static_cast<int>(k)));
    }
  });
  const stop_result closed = run_until_stop([&] { movie->close(); });
  EXPECT_FALSE(closed.stopped) << closed.line;
  out.file = sf.contents();
  return out;
}

// The first node with this ID (and list type), or null.
const riff_node* find(const std::vector<riff_node>& nodes, const std::string& id,
                      const std::string& type = "") {
  for (const riff_node& n : nodes) {
    if (n.id == id && (type.empty() || n.type == type)) return &n;
  }
  return nullptr;
}

std::vector<const riff_node*> all(const std::vector<riff_node>& nodes, const std::string& id) {
  std::vector<const riff_node*> out;
  for (const riff_node& n : nodes) {
    if (n.id == id) out.push_back(&n);
  }
  return out;
}

// Letters of the key flags, "K" for a keyframe and "_" otherwise, as ffprobe
// shows them.
std::string key_letters(const std::vector<bool>& keys) {
  std::string s;
  for (bool k : keys) s += k ? 'K' : '_';
  return s;
}

// True when the frame code holds a skip word: it copies blocks from the frame
// before and cannot be decoded alone.
bool has_skip_word(const bytes& code) {
  for (size_t at = 0; at + 2 < code.size(); at += static_cast<size_t>(block_size(&code[at]))) {
    if (code[at + 1] >= 0x84 && code[at + 1] <= 0x87) return true;
  }
  return false;
}

// --- idx1 --------------------------------------------------------------------

TEST(Idx1Test, ThreeFramesAgainstAHandMadeTable) {
  // White, then black (every block changed: no skip word), then black again.
  auto white = load_picture(4, 4, bytes(48, 255));
  auto black = load_picture(4, 4, bytes(48, 0));
  cram16 cd;
  avi_options options;
  options.index = true;
  const written_movie m = write_movie(cd, {white.get(), black.get(), black.get()}, options);
  ASSERT_FALSE(m.stop.stopped) << m.stop.line;

  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(m.file, top));
  ASSERT_EQ(top.size(), 1u);  // a plain AVI file while it stays small
  const riff_node& riff = top[0];
  ASSERT_EQ(riff.children.size(), 3u);
  EXPECT_EQ(riff.children[0].type, "hdrl");
  EXPECT_EQ(riff.children[1].type, "movi");
  ASSERT_EQ(riff.children[2].id, "idx1");
  // clang-format off
  const bytes expected = {
      '0', '0', 'd', 'c',  0x10, 0, 0, 0,  4, 0, 0, 0,   4, 0, 0, 0,   // DF FB 00 00: key
      '0', '0', 'd', 'c',  0x10, 0, 0, 0,  16, 0, 0, 0,  4, 0, 0, 0,   // 00 80 00 00: key
      '0', '0', 'd', 'c',  0, 0, 0, 0,     28, 0, 0, 0,  4, 0, 0, 0,   // 01 84 00 00: a skip
  };
  // clang-format on
  EXPECT_TRUE(bytes_equal(riff.children[2].payload(m.file), expected));

  // The main header says there is an index; both headers name the largest frame.
  const riff_node* avih = find(riff.children[0].children, "avih");
  const riff_node* strl = find(riff.children[0].children, "LIST", "strl");
  ASSERT_TRUE(avih != nullptr && strl != nullptr);
  const bytes a = avih->payload(m.file);
  EXPECT_EQ(le32(a, 12), 0x910u);  // dwFlags
  EXPECT_EQ(le32(a, 16), 3u);      // dwTotalFrames
  EXPECT_EQ(le32(a, 28), 4u);      // dwSuggestedBufferSize
  const bytes h = find(strl->children, "strh")->payload(m.file);
  EXPECT_EQ(le32(h, 32), 3u);  // dwLength
  EXPECT_EQ(le32(h, 36), 4u);  // dwSuggestedBufferSize
  // The room for a movie of several RIFFs is taken, but as chunks readers skip.
  const auto junk = all(strl->children, "JUNK");
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_EQ(junk[0]->size, 24u + 16 * 256);
  const auto hdrl_junk = all(riff.children[0].children, "JUNK");
  ASSERT_EQ(hdrl_junk.size(), 1u);
  EXPECT_EQ(hdrl_junk[0]->size, 260u);  // LIST odml with dmlh, when it is one
}

TEST(Idx1Test, WithoutTheOptionTheMovieHasNoIndex) {
  auto p = load_picture(4, 4, bytes(48, 255));
  cram16 cd;
  const written_movie m = write_movie(cd, {p.get(), p.get()}, avi_options{});
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(m.file, top));
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top[0].children.size(), 2u);
  EXPECT_EQ(top[0].children[1].type, "movi");
  EXPECT_EQ(le32(find(top[0].children[0].children, "avih")->payload(m.file), 12), 0u);
}

// --- keyframes ----------------------------------------------------------------

TEST(KeyframeTest, KeyintForcesSkipFreeFramesAndTheFlagsSayWhich) {
  const auto owned = changing_pictures(7);
  const auto pictures = view(owned);
  struct {
    int keyint;
    const char* keys;
  } cases[] = {
      {0, "K______"},  // the first frame only
      {1, "KKKKKKK"},
      {3, "K__K__K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("keyint " + std::to_string(c.keyint));
    cram16 cd;
    avi_options options;
    options.index = true;
    const written_movie m = write_movie(cd, pictures, options, c.keyint);
    std::vector<riff_node> top;
    ASSERT_TRUE(parse_riff_tree(m.file, top));
    const riff_node* movi = find(top[0].children, "LIST", "movi");
    const riff_node* idx1 = find(top[0].children, "idx1");
    ASSERT_TRUE(movi != nullptr && idx1 != nullptr);
    ASSERT_EQ(movi->children.size(), 7u);
    const bytes index = idx1->payload(m.file);
    std::vector<bool> flagged;
    decoded_frame running(8, 8);
    for (size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      flagged.push_back(le32(index, 16 * k + 4) == 0x10);
      const bytes code = movi->children[k].payload(m.file);
      EXPECT_EQ(has_skip_word(code), !flagged.back());
      ASSERT_EQ(decode_cram16(code.data(), code.size(), running), "");
      if (flagged.back()) {
        // A key flag never lies: alone, the frame decodes to what the whole
        // sequence decodes to.
        decoded_frame alone(8, 8);
        ASSERT_EQ(decode_cram16(code.data(), code.size(), alone), "");
        EXPECT_EQ(alone.pixels, running.pixels);
      }
    }
    EXPECT_EQ(key_letters(flagged), c.keys);
  }
}

TEST(KeyframeTest, EveryRgb24FrameIsAKeyframe) {
  const auto owned = changing_pictures(3);
  rgb24 cd;
  avi_options options;
  options.index = true;
  const written_movie m = write_movie(cd, view(owned), options);
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(m.file, top));
  const bytes index = find(top[0].children, "idx1")->payload(m.file);
  ASSERT_EQ(index.size(), 48u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(le32(index, 16 * k + 4), 0x10u) << k;
}

// --- OpenDML --------------------------------------------------------------------

// A frame as the OpenDML indexes give it.
struct indexed_frame {
  size_t data;  // file position of the frame's data
  uint32_t size;
  bool key;
};

// Follows the super index to every standard index and each of those to its
// frames, checking every link lands where it says.
::testing::AssertionResult read_through_indexes(const bytes& file, const riff_node& indx,
                                                std::vector<indexed_frame>& frames) {
  const bytes p = indx.payload(file);
  if (le16(p, 0) != 4 || p[2] != 0 || p[3] != 0 || fourcc_at(p, 8) != "00dc") {
    return ::testing::AssertionFailure() << "not a super index of 00dc chunks";
  }
  const uint32_t used = le32(p, 4);
  for (uint32_t i = 0; i < used; ++i) {
    const size_t e = 24 + 16 * i;
    const uint64_t pos = le32(p, e) | uint64_t{le32(p, e + 4)} << 32;
    const uint32_t bytes_listed = le32(p, e + 8);
    const uint32_t duration = le32(p, e + 12);
    if (fourcc_at(file, pos) != "ix00" || le32(file, pos + 4) + 8 != bytes_listed) {
      return ::testing::AssertionFailure() << "super index entry " << i << " misses its ix00";
    }
    const size_t ix = pos + 8;
    if (le16(file, ix) != 2 || file[ix + 3] != 1 || le32(file, ix + 4) != duration ||
        fourcc_at(file, ix + 8) != "00dc") {
      return ::testing::AssertionFailure() << "ix00 at " << pos << " is malformed";
    }
    const uint64_t base = le32(file, ix + 12) | uint64_t{le32(file, ix + 16)} << 32;
    if (fourcc_at(file, base) != "movi") {
      return ::testing::AssertionFailure() << "ix00 at " << pos << ": base is not a movi list";
    }
    for (uint32_t k = 0; k < duration; ++k) {
      const size_t data = base + le32(file, ix + 24 + 8 * k);
      const uint32_t size = le32(file, ix + 28 + 8 * k);
      if (fourcc_at(file, data - 8) != "00dc" || le32(file, data - 4) != (size & 0x7FFFFFFF)) {
        return ::testing::AssertionFailure()
               << "ix00 at " << pos << " entry " << k << " does not point at its frame";
      }
      frames.push_back({data, size & 0x7FFFFFFF, (size & 0x80000000) == 0});
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(OpenDmlTest, AMovieOfSeveralRiffsIsIndexedToEveryFrame) {
  constexpr int kFrames = 12;
  const auto owned = changing_pictures(kFrames);
  cram16 cd;
  avi_options options;
  options.index = true;
  options.riff_limit = 100;  // about four frames a RIFF
  const written_movie m = write_movie(cd, view(owned), options, 3);
  ASSERT_FALSE(m.stop.stopped) << m.stop.line;

  // The same frames in a movie without an index: what each frame must hold.
  cram16 plain;
  plain.set_keyint(3);
  const auto expected = encode_frames(plain, view(owned));

  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(m.file, top));
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top[0].type, "AVI ");
  for (size_t r = 1; r < top.size(); ++r) {
    EXPECT_EQ(top[r].id, "RIFF");
    EXPECT_EQ(top[r].type, "AVIX");
    ASSERT_EQ(top[r].children.size(), 1u);  // a movi list, nothing else
  }
  // The first RIFF ends with idx1 after its movi list; its frames alone in it.
  const riff_node& first = top[0];
  ASSERT_EQ(first.children.back().id, "idx1");
  const riff_node* movi0 = find(first.children, "LIST", "movi");
  ASSERT_NE(movi0, nullptr);
  const size_t first_frames = movi0->children.size() - 1;  // and its ix00
  EXPECT_EQ(first.children.back().size, 16 * first_frames);

  // Every movi list ends with its standard index; the frames, in file
  // order, are the movie's frames.
  std::vector<bytes> payloads;
  for (const riff_node& riff : top) {
    const riff_node* movi = find(riff.children, "LIST", "movi");
    ASSERT_NE(movi, nullptr);
    ASSERT_EQ(movi->children.back().id, "ix00");
    for (size_t k = 0; k + 1 < movi->children.size(); ++k) {
      payloads.push_back(movi->children[k].payload(m.file));
    }
  }
  ASSERT_EQ(payloads.size(), size_t{kFrames});
  for (size_t k = 0; k < payloads.size(); ++k) {
    EXPECT_TRUE(bytes_equal(payloads[k], expected[k].payload)) << "frame " << k;
  }

  // The headers: the super index and the extended header are in use.
  const riff_node* hdrl = find(first.children, "LIST", "hdrl");
  const riff_node* strl = find(hdrl->children, "LIST", "strl");
  const riff_node* indx = find(strl->children, "indx");
  const riff_node* odml = find(hdrl->children, "LIST", "odml");
  ASSERT_TRUE(indx != nullptr && odml != nullptr);
  EXPECT_EQ(le32(find(odml->children, "dmlh")->payload(m.file), 0), uint32_t{kFrames});
  EXPECT_EQ(le32(find(hdrl->children, "avih")->payload(m.file), 16), first_frames);
  EXPECT_EQ(le32(find(strl->children, "strh")->payload(m.file), 32), uint32_t{kFrames});
  EXPECT_EQ(le32(indx->payload(m.file), 4), top.size());

  std::vector<indexed_frame> frames;
  ASSERT_TRUE(read_through_indexes(m.file, *indx, frames));
  ASSERT_EQ(frames.size(), size_t{kFrames});
  std::vector<bool> keys;
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_TRUE(
        bytes_equal(bytes(m.file.begin() + static_cast<long>(frames[k].data),
                          m.file.begin() + static_cast<long>(frames[k].data) + frames[k].size),
                    payloads[k]))
        << "frame " << k;
    keys.push_back(frames[k].key);
  }
  EXPECT_EQ(key_letters(keys), "K__K__K__K__");
}

// A frame that no RIFF can hold, after frames that fit, is refused before a
// RIFF is begun for it: the movie closes as the frames before it left it.
// The bytes a RIFF may hold are brought down so that a frame reaches them.
TEST(OpenDmlTest, AFrameNoRiffCanHoldBeginsNoRiff) {
  constexpr int kSide = 128;
  auto flat = load_picture(kSide, kSide, bytes(size_t{kSide} * kSide * 3, 90));
  auto noisy = noisy_picture(kSide);
  cram16 cd;
  avi_options options;
  options.index = true;
  options.riff_max = 8000;  // the first RIFF and a one-colour frame, not a frame of noise
  const written_movie m = write_movie(cd, {flat.get(), noisy.get()}, options);
  EXPECT_TRUE(stopped_with(m.stop, kExitOutputTooLarge,
                           "^cram16 frame#1: a frame of [0-9]+ bytes does not fit with its index "
                           "in a RIFF chunk of 8000 bytes, bailing$"));
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(m.file, top));
  ASSERT_EQ(top.size(), 1u) << "a RIFF was begun for the frame";
  EXPECT_TRUE(movie_holds(m.file, 1));
  EXPECT_LE(m.file.size(), 8000u);
}

// Writes the pictures through `cd` as a movie of several RIFFs into `path`
// from a child process whose file may not pass `limit` bytes (SIGXFSZ
// ignored: a write past it fails), and after the failed write cuts the movie
// back as the program does. Returns the child's status as run_program does:
// 0 when the write failed and the movie was cut back, 122 when every frame
// fitted and the movie was closed.
int write_until_limit(const std::string& path, codec& cd,
                      const std::vector<const picture*>& pictures, const avi_options& options,
                      rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(120);
    signal(SIGXFSZ, SIG_IGN);
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (f == nullptr) _exit(121);
    int status = 122;
    {
      chunk_stream cs(f);
      cd.init(&cs, pictures[0]->w(), pictures[0]->h());
      avi_writer movie(&cs, &cd, pictures[0]->w(), pictures[0]->h(), 0, options);
      try {
        for (size_t k = 0; k < pictures.size(); ++k) {
          movie.write_frame(cd.encode(pictures[k], static_cast<int>(k)));
        }
        movie.close();
      } catch (const stop_error& e) {
        status = e.status != kExitOutputWrite ? 123 : movie.salvage() ? 0 : 124;
      }
    }
    if (std::fclose(f) != 0 && status == 122) status = 125;
    _exit(status);
  }
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
  return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
}

// A write that fails while a RIFF is ended (its indexes, the next RIFF's
// head) or while a later RIFF takes frames is a failed write like any other:
// never an abort, and the file is a movie of the frames that reached it.
TEST(OpenDmlTest, AFailedWriteAroundARiffsEndLeavesAMovieOfItsFrames) {
  auto a = load_picture(4, 4, bytes(48, 30));
  auto b = load_picture(4, 4, bytes(48, 220));
  std::vector<const picture*> pictures(2500, a.get());
  for (size_t k = 1; k < pictures.size(); k += 2) pictures[k] = b.get();
  rgb24 cd;
  avi_options options;
  options.index = true;
  // A thousand frames a RIFF: an index larger than the output's buffer.
  options.riff_limit = 1000 * (8 + 48);
  temp_dir dir;
  const std::string path = dir.file("m.avi");
  ASSERT_EQ(write_until_limit(path, cd, pictures, options, RLIM_INFINITY), 122);
  const bytes whole = read_file(path);
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(whole, top));
  ASSERT_GE(top.size(), 2u);
  const riff_node* movi0 = find(top[0].children, "LIST", "movi");
  ASSERT_NE(movi0, nullptr);
  const riff_node& ix00 = movi0->children.back();
  ASSERT_EQ(ix00.id, "ix00");
  const int first_frames = static_cast<int>(movi0->children.size()) - 1;

  const struct {
    const char* what;
    size_t limit;
    int frames;  // the frames the movie keeps
  } cases[] = {
      {"in the first RIFF's standard index", ix00.offset + 100, first_frames},
      {"in its legacy index", top[0].children.back().offset + 100, first_frames},
      {"in the second RIFF's head", top[1].offset + 6, first_frames},
      {"in a frame of the second RIFF", top[1].offset + 24 + 10 * (8 + 48) + 20, first_frames + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_until_limit(path, cd, pictures, options, c.limit), 0);
    const bytes file = read_file(path);
    EXPECT_LE(file.size(), c.limit);
    std::vector<riff_node> got;
    ASSERT_TRUE(parse_riff_tree(file, got));
    // Its RIFFs hold the frames, and the stream's header counts them.
    const std::vector<leaf_chunk> chunks = parse_chunks(file);
    EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(), [](auto& k) { return k.id == "00db"; }),
              c.frames);
    const auto strh =
        std::find_if(chunks.begin(), chunks.end(), [](auto& k) { return k.id == "strh"; });
    ASSERT_NE(strh, chunks.end());
    EXPECT_EQ(le32(strh->payload, 32), static_cast<uint32_t>(c.frames));
  }
}

// Cut back in a later RIFF, the movie is closed with the headers' largest
// frame still counting the RIFFs ended before, whose frames it holds.
TEST(OpenDmlTest, AMovieCutBackInALaterRiffKeepsItsLargestFrame) {
  constexpr int kSide = 128;
  auto flat = load_picture(kSide, kSide, bytes(size_t{kSide} * kSide * 3, 90));
  auto noisy = noisy_picture(kSide);
  // The first RIFF holds the noisy frame alone; the second, flat frames and
  // the noisy frame that meets the limit.
  const std::vector<const picture*> pictures = {noisy.get(), flat.get(), flat.get(), flat.get(),
                                                noisy.get()};
  cram16 cd;
  avi_options options;
  options.index = true;
  options.riff_limit = 4000;
  temp_dir dir;
  const std::string path = dir.file("m.avi");
  ASSERT_EQ(write_until_limit(path, cd, pictures, options, RLIM_INFINITY), 122);
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(read_file(path), top));
  ASSERT_EQ(top.size(), 2u);
  const riff_node* movi1 = find(top[1].children, "LIST", "movi");
  ASSERT_NE(movi1, nullptr);
  ASSERT_EQ(movi1->children.size(), 5u);  // three flat frames, the noisy one, ix00
  // The noisy frame is cut off with room behind the flat ones for their index.
  const size_t limit = movi1->children[3].offset + 1000;

  ASSERT_EQ(write_until_limit(path, cd, pictures, options, limit), 0);
  const bytes file = read_file(path);
  const std::vector<leaf_chunk> chunks = parse_chunks(file);
  size_t largest = 0;
  int frames = 0;
  for (const leaf_chunk& c : chunks) {
    if (c.id != "00dc") continue;
    largest = std::max(largest, c.payload.size());
    ++frames;
  }
  EXPECT_EQ(frames, 4);
  for (const char* id : {"avih", "strh"}) {
    SCOPED_TRACE(id);
    const auto h =
        std::find_if(chunks.begin(), chunks.end(), [&](const leaf_chunk& c) { return c.id == id; });
    ASSERT_NE(h, chunks.end());
    EXPECT_EQ(le32(h->payload, std::string(id) == "avih" ? 28 : 36), largest);
  }
}

}  // namespace
}  // namespace reelwick::testing
