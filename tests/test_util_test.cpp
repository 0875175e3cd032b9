// The helpers that other tests lean on to read what reelwick wrote.
#include "tests/test_util.h"

#include <string>
#include <vector>

namespace reelwick::testing {
namespace {

// Writes v least significant byte first, as RIFF size fields are stored; 0x01020304 gives {4, 3,
// 2, 1}.
bytes le32_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A chunk with its size field as given, then the payload.
bytes chunk_with_size(const std::string& id, uint32_t size, const bytes& payload) {
  bytes out(id.begin(), id.end());
  const bytes s = le32_bytes(size);
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The size field is the payload's length, and no pad byte follows an odd payload, which matches
// parse_riff_tree taking sizes as written.
bytes chunk_of(const std::string& id, const bytes& payload) {
  return chunk_with_size(id, static_cast<uint32_t>(payload.size()), payload);
}

// A RIFF or LIST chunk of the given type around the nested chunks.
bytes container(const std::string& id, const std::string& type, const std::vector<bytes>& nested) {
  // The four-character type comes first and counts toward the container's size, as a RIFF or LIST
  // payload requires.
  bytes payload(type.begin(), type.end());
  for (const bytes& b : nested) payload.insert(payload.end(), b.begin(), b.end());
  return chunk_of(id, payload);
}

bytes concat(const std::vector<bytes>& parts) {
  bytes out;
  for (const bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(RiffTreeTest, ReadsNestedChunksOfSeveralRiffChunks) {
  // Two RIFF chunks back to back, so the parse must carry on past the end of the first top-level
  // chunk.
  const bytes file = concat({
      container("RIFF", "AVI ",
                {container("LIST", "hdrl", {chunk_of("avih", {1, 2, 3})}), chunk_of("JUNK", {})}),
      container("RIFF", "AVIX", {container("LIST", "movi", {chunk_of("00dc", {7, 8})})}),
  });
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(file, top));
  ASSERT_EQ(top.size(), 2u);

  const riff_node& avi = top[0];
  EXPECT_EQ(avi.id + avi.type, "RIFFAVI ");
  EXPECT_EQ(avi.offset, 0u);
  // 4 for "AVI ", 23 for the hdrl list (8 header + 4 type + 11 for avih with its 3 bytes), and 8
  // for the empty JUNK chunk.
  EXPECT_EQ(avi.size, 35u);
  ASSERT_EQ(avi.children.size(), 2u);
  const riff_node& hdrl = avi.children[0];
  EXPECT_EQ(hdrl.id + hdrl.type, "LISThdrl");
  // 8 bytes of RIFF header plus 4 of form type.
  EXPECT_EQ(hdrl.offset, 12u);
  ASSERT_EQ(hdrl.children.size(), 1u);
  EXPECT_EQ(hdrl.children[0].id, "avih");
  EXPECT_EQ(hdrl.children[0].type, "");
  EXPECT_EQ(hdrl.children[0].offset, 24u);
  EXPECT_TRUE(bytes_equal(hdrl.children[0].payload(file), {1, 2, 3}));
  // A chunk at an odd offset: no pad byte after an odd size.
  EXPECT_EQ(avi.children[1].id, "JUNK");
  EXPECT_EQ(avi.children[1].offset, 35u);
  EXPECT_TRUE(avi.children[1].children.empty());

  const riff_node& avix = top[1];
  EXPECT_EQ(avix.id + avix.type, "RIFFAVIX");
  // The first RIFF chunk ends after its 8 header bytes and its size of 35.
  EXPECT_EQ(avix.offset, 43u);
  ASSERT_EQ(avix.children.size(), 1u);
  ASSERT_EQ(avix.children[0].children.size(), 1u);
  const riff_node& frame = avix.children[0].children[0];
  EXPECT_EQ(frame.id, "00dc");
  // 43, then 12 for the AVIX header and type, then 12 for the movi list header and type.
  EXPECT_EQ(frame.offset, 67u);
  EXPECT_TRUE(bytes_equal(frame.payload(file), {7, 8}));
  // A list's payload: its type, then the nested chunks.
  EXPECT_TRUE(bytes_equal(avix.children[0].payload(file),
                          concat({{'m', 'o', 'v', 'i'}, chunk_of("00dc", {7, 8})})));
}

// One malformed input, a label for the failure output, and text its failure message must contain.
struct broken_file {
  const char* what;
  bytes file;
  const char* message;  // part of the failure message
};

TEST(RiffTreeTest, NamesAChunkThatOverrunsItsContainer) {
  // 12 bytes: an 8-byte header and 4 bytes of payload.
  const bytes frame = chunk_of("00db", {1, 2, 3, 4});
  // Messages give the path from the file down, each chunk with its offset and, for containers, its
  // type. In the first case the list ends at 12 + 8 + 16 = 36 and the frame's size field at 32,
  // hence 4 bytes; the idx1 after it makes the list, not the file, the bound. In the second, the
  // RIFF payload is only 4 + 12 = 16 bytes.
  const broken_file cases[] = {
      {"a frame longer than its list",
       container("RIFF", "AVI ",
                 {container("LIST", "movi", {chunk_with_size("00db", 5, {1, 2, 3, 4})}),
                  chunk_of("idx1", {})}),
       "file/'RIFF' at offset 0 'AVI '/'LIST' at offset 12 'movi'/'00db' at offset 24 has size 5, "
       "but its container ends 4 bytes after the size field"},
      {"a RIFF size past the end of the file",
       chunk_with_size("RIFF", 100, concat({{'A', 'V', 'I', ' '}, frame})),
       "file/'RIFF' at offset 0 has size 100, but its container ends 16 bytes after"},
      {"a second RIFF cut short", concat({container("RIFF", "AVI ", {frame}), {'R', 'I', 'F'}}),
       "file: 3 byte(s) at offset 24, too few for a chunk header"},
      {"a list too short for its type",
       container("RIFF", "AVI ", {chunk_with_size("LIST", 2, {'m', 'o'})}),
       "file/'RIFF' at offset 0 'AVI '/'LIST' at offset 12 has no room for its type"},
  };
  for (const broken_file& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<riff_node> top;
    const ::testing::AssertionResult read = parse_riff_tree(c.file, top);
    EXPECT_FALSE(read);
    // A substring match, so the message may say more than the expected text; the whole message is
    // printed when it fails.
    EXPECT_NE(std::string(read.message()).find(c.message), std::string::npos) << read.message();
  }
}

}  // namespace
}  // namespace reelwick::testing
