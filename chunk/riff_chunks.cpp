#include <cstring>

#include "chunk/chunk.h"
#include "util/check.h"

namespace reelwick {
namespace {

void copy_type(char (&type)[4], const char* tname) {
  REELWICK_CHECK(std::strlen(tname) == 4);
  std::memcpy(type, tname, 4);
}

void put_type(chunk_stream* cs, const char (&type)[4]) {
  for (char c : type) cs->put8(static_cast<unsigned char>(c));
}

}  // namespace

riffchunk::riffchunk(chunk_stream* cs, const char* name, int as_peer, const char* tname)
    : chunk(cs, name, as_peer) {
  copy_type(type_, tname);
}

void riffchunk::write_contents() {
  cs_->put_str("RIFF");
  cs_->put32(0);
  put_type(cs_, type_);
}

listchunk::listchunk(chunk_stream* cs, const char* name, int as_peer, const char* tname)
    : chunk(cs, name, as_peer) {
  copy_type(type_, tname);
}

void listchunk::write_contents() {
  cs_->put_str("LIST");
  cs_->put32(0);
  put_type(cs_, type_);
}

data_chunk::data_chunk(chunk_stream* cs, int as_peer, const char* name, const char* id, int len,
                       const uint8_t* data)
    : chunk(cs, name, as_peer), data_(data), id_(id), len_(len) {}

void data_chunk::write_contents() {
  cs_->put_str(id_);
  cs_->put32(0);
  cs_->put_bytes(data_, len_);
}

}  // namespace reelwick
