#include "tests/test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "util/fail.h"

// POSIX leaves the declaration to the program; glibc makes it only under
// _GNU_SOURCE, which g++ happens to define.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace reelwick::testing {

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/reelwick-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, const std::string& data) {
  write_file(path, bytes(data.begin(), data.end()));
}

bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bytes ppm_file(int w, int h, const bytes& samples, int maxval) {
  const std::string header =
      "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  bytes out(header.begin(), header.end());
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

namespace {

std::string hex_around(const bytes& b, size_t at) {
  std::ostringstream os;
  const size_t from = at < 8 ? 0 : at - 8;
  const size_t to = std::min(b.size(), at + 8);
  os << "@" << from << ":";
  char buf[8];
  for (size_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, i == at ? " [%02X]" : " %02X", b[i]);
    os << buf;
  }
  return os.str();
}

}  // namespace

::testing::AssertionResult bytes_equal(const bytes& actual, const bytes& expected) {
  const size_t n = std::min(actual.size(), expected.size());
  size_t i = 0;
  while (i < n && actual[i] == expected[i]) ++i;
  if (i == n && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at offset " << i << " (sizes " << actual.size() << " and "
         << expected.size() << ")\n  actual:   " << hex_around(actual, i)
         << "\n  expected: " << hex_around(expected, i);
}

uint32_t le32(const bytes& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}

uint16_t le16(const bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

std::string fourcc_at(const bytes& b, size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

std::string mask_addresses(const std::string& text) {
  static const std::regex address("0x[0-9a-f]+");
  return std::regex_replace(text, address, "ADDR");
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

run_result run_program(const std::vector<std::string>& argv, const std::string& cwd) {
  temp_dir scratch;
  const std::string err_path = scratch.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {127, "spawn failed: " + std::string(std::strerror(rc))};
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  const bytes err = read_file(err_path);
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return {status, std::string(err.begin(), err.end())};
}

stream_file::stream_file() : f_(std::tmpfile()) {
  if (f_ == nullptr) std::abort();
  cs_ = std::make_unique<chunk_stream>(f_);
}

stream_file::~stream_file() {
  cs_.reset();
  std::fclose(f_);
}

bytes stream_file::contents() {
  std::fflush(f_);
  const int fd = fileno(f_);
  const off_t size = lseek(fd, 0, SEEK_END);
  bytes out(static_cast<size_t>(size));
  if (size > 0 && pread(fd, out.data(), out.size(), 0) != size) std::abort();
  // Back to where stdio believes it is.
  std::fseek(f_, std::ftell(f_), SEEK_SET);
  return out;
}

std::unique_ptr<ppm> load_picture(int w, int h, const bytes& samples) {
  temp_dir dir;
  const std::string path = dir.file("picture.ppm");
  write_file(path, ppm_file(w, h, samples));
  return std::make_unique<ppm>(path.c_str());
}

namespace {

void collect_chunks(const bytes& file, size_t from, size_t to, std::vector<leaf_chunk>& out) {
  size_t at = from;
  while (at + 8 <= to) {
    const std::string id = fourcc_at(file, at);
    const size_t size = le32(file, at + 4);
    const size_t end = std::min(to, at + 8 + size);
    if (id == "RIFF" || id == "LIST") {
      collect_chunks(file, at + 12, end, out);
    } else {
      out.push_back({id, bytes(file.begin() + static_cast<long>(at) + 8,
                               file.begin() + static_cast<long>(end))});
    }
    at = end;
  }
}

}  // namespace

std::vector<leaf_chunk> parse_chunks(const bytes& file) {
  std::vector<leaf_chunk> out;
  collect_chunks(file, 0, file.size(), out);
  return out;
}

namespace {

// Reads the chunks in [from, to) of `file` into `out`; returns what is wrong,
// or an empty string. `where` names the container for the message.
std::string read_riff_nodes(const bytes& file, size_t from, size_t to, const std::string& where,
                            std::vector<riff_node>& out) {
  for (size_t at = from; at < to;) {
    if (to - at < 8) {
      return where + ": " + std::to_string(to - at) + " byte(s) at offset " + std::to_string(at) +
             ", too few for a chunk header";
    }
    riff_node node;
    node.id = fourcc_at(file, at);
    node.offset = at;
    node.size = le32(file, at + 4);
    const std::string name = where + "/'" + node.id + "' at offset " + std::to_string(at);
    if (node.size > to - at - 8) {
      return name + " has size " + std::to_string(node.size) + ", but its container ends " +
             std::to_string(to - at - 8) + " bytes after the size field";
    }
    const size_t end = at + 8 + node.size;
    if (node.id == "RIFF" || node.id == "LIST") {
      if (node.size < 4) return name + " has no room for its type";
      node.type = fourcc_at(file, at + 8);
      std::string error =
          read_riff_nodes(file, at + 12, end, name + " '" + node.type + "'", node.children);
      if (!error.empty()) return error;
    }
    out.push_back(std::move(node));
    at = end;
  }
  return "";
}

}  // namespace

bytes riff_node::payload(const bytes& file) const {
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset + 8);
  return bytes(begin, begin + size);
}

::testing::AssertionResult parse_riff_tree(const bytes& file, std::vector<riff_node>& top) {
  top.clear();
  const std::string error = read_riff_nodes(file, 0, file.size(), "file", top);
  if (error.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

bytes encode_movie(codec& cd, const std::vector<const picture*>& pictures) {
  stream_file sf;
  cd.init(sf.cs(), pictures.at(0)->w(), pictures.at(0)->h());
  chunk* riff = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  riff->write();
  chunk* movi = new listchunk(sf.cs(), "movi chunk", 0, "movi");
  movi->write();
  for (size_t k = 0; k < pictures.size(); ++k) {
    const frame f = cd.encode(pictures[k], static_cast<int>(k));
    (new data_chunk(sf.cs(), k != 0, f.label, f.id, f.len, f.data))->write();
  }
  riff->done(0);
  return sf.contents();
}

std::vector<leaf_chunk> encode_frames(codec& cd, const std::vector<const picture*>& pictures) {
  return parse_chunks(encode_movie(cd, pictures));
}

stop_result run_until_stop(const std::function<void()>& f) {
  stop_result r;
  ::testing::internal::CaptureStderr();
  try {
    f();
  } catch (const stop_error& e) {
    r.stopped = true;
    r.status = e.status;
    r.line = e.what();
  }
  r.trace = ::testing::internal::GetCapturedStderr();
  return r;
}

::testing::AssertionResult stopped_with(const stop_result& r, int status,
                                        const std::string& line_regex) {
  if (!r.stopped) return ::testing::AssertionFailure() << "did not stop";
  if (r.status != status || !std::regex_search(r.line, std::regex(line_regex))) {
    return ::testing::AssertionFailure()
           << "stopped with status " << r.status << " and \"" << r.line << "\", not " << status
           << " and /" << line_regex << "/";
  }
  return ::testing::AssertionSuccess();
}

std::string reelwick_binary() {
  return REELWICK_BINARY;
}

bool have_tool(const std::string& tool) {
  return run_program({"sh", "-c", "command -v " + tool + " >/dev/null 2>&1"}).status == 0;
}

}  // namespace reelwick::testing
