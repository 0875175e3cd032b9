// reelwick: turns raw PPM pictures into an AVI movie, one frame per picture,
// at 15 frames per second.
//
//   reelwick [-codec cram16|rgb24] [-file out.avi] picture.ppm...
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "avi/avi.h"
#include "chunk/chunk.h"
#include "codec/codec.h"
#include "ppm/ppm.h"
#include "util/fail.h"

namespace reelwick {
namespace {

constexpr const char* kVersion = "0.2.a";
constexpr const char* kDefaultOutput = "new.avi";
constexpr int kFrameRate = 15;

struct options {
  std::unique_ptr<codec> cd = std::make_unique<cram16>();
  const char* output = nullptr;  // null: not given
  int first_picture = 0;         // index in argv
};

// Options come first; the first argument that does not begin with '-' (an
// empty one included) and everything after it are pictures.
options parse_options(int argc, char** argv) {
  options opt;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    const bool is_codec = std::strcmp(arg, "-codec") == 0;
    if (!is_codec && std::strcmp(arg, "-file") != 0) {
      fail(kExitUsage, "%s: unknown option %s", argv[0], arg);
    }
    if (++i == argc) fail(kExitUsage, "%s: option %s needs an argument", argv[0], arg);
    if (!is_codec) {
      opt.output = argv[i];
      continue;
    }
    opt.cd.reset();
    if (std::strcmp(argv[i], "rgb24") == 0) {
      opt.cd = std::make_unique<rgb24>();
    } else if (std::strcmp(argv[i], "cram16") == 0) {
      opt.cd = std::make_unique<cram16>();
    } else {
      fail(kExitUsage, "%s: invalid codec %s", argv[0], argv[i]);
    }
  }
  opt.first_picture = i;
  return opt;
}

// Opening the output with "w+b" truncates it, so an output that is one of the
// pictures (by another name or through a link) would destroy it unread.
void refuse_overwriting_a_picture(const char* output, char** pictures, int count) {
  struct stat out;
  if (stat(output, &out) != 0) return;
  for (int k = 0; k < count; ++k) {
    struct stat pic;
    if (stat(pictures[k], &pic) == 0 && pic.st_dev == out.st_dev && pic.st_ino == out.st_ino) {
      fail(kExitOutputOpen, "Output file %s is the picture %s; not overwriting it", output,
           pictures[k]);
    }
  }
}

void close_output(FILE* f, const char* name) {
  const bool flushed = std::fflush(f) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) {
    fail(kExitOutputWrite, "Finishing the output file %s failed (%s) bailing", name,
         std::strerror(flushed ? errno : flush_errno));
  }
}

int run(int argc, char** argv) {
  log_line("reelwick %s", kVersion);
  options opt = parse_options(argc, argv);
  char** pictures = argv + opt.first_picture;
  const int nframes = argc - opt.first_picture;
  if (nframes <= 0) {  // below 0 when the system passed not even a program name
    fail(kExitUsage, "%s: no picture given, nothing to do", argc > 0 ? argv[0] : "reelwick");
  }
  if (opt.output == nullptr) {
    opt.output = kDefaultOutput;
    log_line("No file name given, defaulting to %s use '-file name' if you don't like it",
             kDefaultOutput);
  }
  refuse_overwriting_a_picture(opt.output, pictures, nframes);

  FILE* f = std::fopen(opt.output, "w+b");
  if (f == nullptr) fail(kExitOutputOpen, "Couldn't open for write %s", opt.output);
  chunk_stream cs(f);
  codec* cd = opt.cd.get();

  // The first picture is read here only for the frame size.
  auto first = std::make_unique<ppm>(pictures[0]);
  cd->init(&cs, first->w(), first->h(), nframes);
  chunk* riff = new riffchunk(&cs, "AVI RIFF", 0, "AVI ");
  riff->write();
  chunk* header = new avi_header(&cs, cd, first->w(), first->h(), nframes, kFrameRate);
  header->write();
  first.reset();
  chunk* movi = new listchunk(&cs, "movi chunk", 1, "movi");
  movi->write();

  if (cd->need_prescan()) {
    for (int k = 0; k < nframes; ++k) {
      const ppm p(pictures[k]);
      cd->prescan(&p, k);
    }
  }
  for (int k = 0; k < nframes; ++k) {
    const ppm p(pictures[k]);
    cd->encode(&p, k);
  }
  cd->finish();
  riff->done(0);

  // A full disk may show only now, when the last buffer goes out.
  close_output(f, opt.output);
  return kExitSuccess;
}

void out_of_memory() {
  fail(kExitNoMemory, "Out of memory, bailing");
}

}  // namespace
}  // namespace reelwick

int main(int argc, char** argv) {
  std::set_new_handler(reelwick::out_of_memory);
  return reelwick::run(argc, argv);
}
