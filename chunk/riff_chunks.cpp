/*
 * Writes the header of each of three chunk kinds: a four-character ID and a zero size, then a RIFF
 * or LIST chunk's form type or a data chunk's payload. chunk::done() later patches each size at
 * size_pos_.
 */
#include "chunk/chunk.h"
#include "util/check.h"

namespace reelwick {

riffchunk::riffchunk(chunk_stream* cs, const char* name, int as_peer, fourcc tname)
    : chunk(cs, name, as_peer), type_(tname) {}

void riffchunk::write_contents() {
  cs_->put_str("RIFF");
  // Stays 0 until patched with the chunk's byte total less the 8 header bytes.
  cs_->put32(0);
  cs_->put_str(type_);
}

listchunk::listchunk(chunk_stream* cs, const char* name, int as_peer, fourcc tname)
    : chunk(cs, name, as_peer), type_(tname) {}

void listchunk::write_contents() {
  cs_->put_str("LIST");
  cs_->put32(0);
  cs_->put_str(type_);
}

data_chunk::data_chunk(chunk_stream* cs, int as_peer, const char* name, fourcc id, int len,
                       const uint8_t* data)
    : chunk(cs, name, as_peer), data_(data), id_(id), len_(len) {}

void data_chunk::write_contents() {
  REELWICK_CHECK(len_ >= 0);
  cs_->reserve(int64_t{8} + len_);
  cs_->put_str(id_);
  cs_->put32(0);
  cs_->put_bytes(data_, len_);
}

}  // namespace reelwick
