// The WAV payload and its AAC compression for the managed upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/worker.h"
#include "platform/process.h"
#include "providers/providers.h"

namespace providers {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The pair of temporary files of one conversion: "<unique>.wav" and "<unique>.m4a", both created
// new and private (0600), both removed when the pair goes, whatever happened in between.
struct TempPair {
  std::string in, out;
  int in_fd = -1;  // open for writing the payload
  bool ok = false;

  TempPair() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (int attempt = 0; attempt < 8 && !ok; ++attempt) {
      std::string tmpl = (dir / "talvona-XXXXXX.wav").string();
      int fd = ::mkstemps(tmpl.data(), 4);
      if (fd < 0) return;
      std::string m4a = tmpl.substr(0, tmpl.size() - 4) + ".m4a";
      // The output name is claimed too, so that nobody else's file (or link) sits there.
      int ofd = ::open(m4a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (ofd < 0) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        if (errno == EEXIST) continue;
        return;
      }
      ::close(ofd);
      in = tmpl;
      out = m4a;
      in_fd = fd;
      ok = true;
    }
  }
  // Writes the payload and closes the input file.
  bool write_in(const std::string& data) {
    bool written = write_all(in_fd, data);
    bool closed = ::close(in_fd) == 0;
    in_fd = -1;
    return written && closed;
  }
  ~TempPair() {
    if (in_fd >= 0) ::close(in_fd);
    if (!in.empty()) ::unlink(in.c_str());
    if (!out.empty()) ::unlink(out.c_str());
  }
  TempPair(const TempPair&) = delete;
  TempPair& operator=(const TempPair&) = delete;
};

// The converter's command line: afconvert where it exists (macOS), else ffmpeg, else nothing.
std::vector<std::string> converter(const std::string& in, const std::string& out) {
  if (platform::find_program("afconvert"))
    return {"afconvert", "-f", "m4af", "-d", "aac", "-b", "24000", in, out};
  if (platform::find_program("ffmpeg"))
    return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",  "-i", in,
            "-c:a",   "aac",      "-b:a",         "24000",     "-f",    "mp4", out};
  return {};
}

std::string convert(const std::string& wav, std::chrono::milliseconds limit) {
  TempPair files;
  if (!files.ok) return {};
  if (!files.write_in(wav)) return {};
  auto argv = converter(files.in, files.out);
  if (argv.empty()) return {};
  platform::RunOptions opts;
  opts.timeout = limit;
  platform::RunResult r;
  try {
    r = platform::run(argv, opts);
  } catch (const std::exception&) {
    return {};
  }
  if (r.timed_out || r.exit_code != 0) return {};
  std::ifstream f(files.out, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {};
  return ss.str();
}

// The compressed form when it is strictly smaller than the payload, else the payload.
std::pair<std::string, std::string> upload_for(const std::string& wav, std::string compressed) {
  if (!compressed.empty() && compressed.size() < wav.size()) return {std::move(compressed), "audio/mp4"};
  return {wav, "audio/wav"};
}

}  // namespace

std::string _wav_from_pcm(std::string_view pcm) {
  const auto n = static_cast<std::uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  put_u32(out, 36 + n);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // one channel
  put_u32(out, dictate_rt::SAMPLE_RATE);
  put_u32(out, dictate_rt::SAMPLE_RATE * 2);
  put_u16(out, 2);   // block alignment
  put_u16(out, 16);  // bits per sample
  out += "data";
  put_u32(out, n);
  out.append(pcm);
  return out;
}

std::pair<std::string, std::string> _compress_audio_with_tool(const std::string& wav,
                                                              std::chrono::milliseconds limit) {
  std::string compressed;
  try {
    compressed = convert(wav, limit);
  } catch (const std::exception&) {
    compressed.clear();
  }
  return upload_for(wav, std::move(compressed));
}

std::pair<std::string, std::string> _compress_audio(const std::string& wav, std::chrono::milliseconds limit,
                                                    AacStream* encoded) {
  std::string compressed;
  try {
    std::unique_ptr<AacStream> own;
    if (!encoded) {
      if (!_aac_in_process()) return _compress_audio_with_tool(wav, limit);
      own = AacStream::create();
      encoded = own.get();
    }
    // The encoder has taken a beginning of the PCM audio behind the header; the rest follows.
    const std::size_t pcm = wav.size() < 44 ? 0 : wav.size() - 44;
    if (encoded && wav.size() >= 44 && encoded->ok() && encoded->fed() <= pcm &&
        encoded->feed(std::string_view(wav).substr(44 + encoded->fed())))
      compressed = encoded->finish();
  } catch (const std::exception&) {
    compressed.clear();
  }
  return upload_for(wav, std::move(compressed));
}

}  // namespace providers
