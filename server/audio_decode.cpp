// Uploads into 16 kHz mono PCM: WAV read by hand, MPEG-4 (AAC) through FFmpeg's libraries in
// process, both resampled with libswresample.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "server/engines.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace backend {

namespace {

constexpr int OUT_RATE = 16000;
// A dictation is a few minutes at most; this bounds what one upload may cost in memory.
constexpr std::size_t MAX_SAMPLES = std::size_t{15} * 60 * OUT_RATE;

// FFmpeg writes its complaints to standard error by default; a bad upload is reported through
// AudioError instead. Set once, before any decoding, so that no thread reads it while it changes.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string av_error(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// Appends resampled audio to `out`, refusing to grow beyond MAX_SAMPLES.
void convert(SwrContext* swr, const std::uint8_t** in, int in_count, Pcm& out) {
  for (;;) {
    int room = swr_get_out_samples(swr, in_count);
    if (room < 0) throw AudioError("resampling failed: " + av_error(room));
    if (room == 0) return;
    std::size_t at = out.size();
    // A second of slack for the resampler's edges; the WAV reader checks the length exactly.
    constexpr std::size_t LIMIT = MAX_SAMPLES + OUT_RATE;
    if (at + static_cast<std::size_t>(room) > LIMIT) throw AudioError("audio longer than 15 minutes");
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int got = swr_convert(swr, &dst, room, in, in_count);
    if (got < 0) throw AudioError("resampling failed: " + av_error(got));
    out.resize(at + static_cast<std::size_t>(got));
    // A flush (no input) may need several rounds; with input one call takes it all.
    if (in != nullptr || got == 0) return;
  }
}

// Mono 16-bit at any rate to mono 16-bit at 16 kHz.
Pcm resample_mono(const Pcm& in, int rate) {
  if (rate == OUT_RATE || in.empty()) return in;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, OUT_RATE, &mono, AV_SAMPLE_FMT_S16, rate, 0,
                          nullptr) < 0)
    throw AudioError("cannot resample");
  SwrPtr swr(raw);
  if (swr_init(swr.get()) < 0) throw AudioError("cannot resample from " + std::to_string(rate) + " Hz");
  Pcm out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * OUT_RATE / rate) + 64);
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  // In slices, so that the resampler's own buffers stay small.
  constexpr std::size_t SLICE = 1 << 16;
  for (std::size_t at = 0; at < in.size(); at += SLICE) {
    const std::uint8_t* p = src + at * 2;
    convert(swr.get(), &p, static_cast<int>(std::min(SLICE, in.size() - at)), out);
  }
  convert(swr.get(), nullptr, 0, out);
  return out;
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

// ---- MPEG-4 through FFmpeg ----

// The upload as FFmpeg's input: reads and seeks within the bytes, nothing else.
struct MemoryInput {
  std::string_view bytes;
  std::size_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<MemoryInput*>(opaque);
    std::size_t left = self->bytes.size() - self->pos;
    if (left == 0) return AVERROR_EOF;
    std::size_t n = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buf, self->bytes.data() + self->pos, n);
    self->pos += n;
    return static_cast<int>(n);
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryInput*>(opaque);
    const auto size = static_cast<std::int64_t>(self->bytes.size());
    std::int64_t to;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        to = offset;
        break;
      case SEEK_CUR:
        to = static_cast<std::int64_t>(self->pos) + offset;
        break;
      case SEEK_END:
        to = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (to < 0 || to > size) return AVERROR(EINVAL);
    self->pos = static_cast<std::size_t>(to);
    return to;
  }
};

struct IoFree {
  void operator()(AVIOContext* io) const {
    // FFmpeg may have replaced the buffer it was given; the context's own one is the one to free.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct InputFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The demuxer must not reach for other files or URLs an upload might name.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

class Mp4Decoder {
 public:
  explicit Mp4Decoder(std::string_view bytes) : input_{bytes, 0} {}

  Pcm run() {
    open();
    Pcm out;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!pkt || !frame_) throw AudioError("out of memory");
    for (;;) {
      int err = av_read_frame(fmt_.get(), pkt.get());
      if (err == AVERROR_EOF) break;
      if (err < 0) throw AudioError("broken MPEG-4 data: " + av_error(err));
      if (pkt->stream_index == stream_) {
        err = avcodec_send_packet(codec_.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (err < 0) throw AudioError("broken AAC data: " + av_error(err));
        drain(out);
      } else {
        av_packet_unref(pkt.get());
      }
    }
    if (avcodec_send_packet(codec_.get(), nullptr) < 0) throw AudioError("AAC decoder failed");
    drain(out);
    if (swr_) convert(swr_.get(), nullptr, 0, out);
    // AAC comes in frames of 1,024 samples; the container's duration says where the recording
    // ended inside the last one, the rest is the encoder's padding.
    const AVStream* st = fmt_->streams[stream_];
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
      auto n = av_rescale_q_rnd(st->duration, st->time_base, AVRational{1, OUT_RATE}, AV_ROUND_UP);
      if (n > 0 && static_cast<std::size_t>(n) < out.size()) out.resize(static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void open() {
    constexpr int IO_BUFFER = 1 << 15;
    auto* buf = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    if (!buf) throw AudioError("out of memory");
    io_.reset(
        avio_alloc_context(buf, IO_BUFFER, 0, &input_, &MemoryInput::read, nullptr, &MemoryInput::seek));
    if (!io_) {
      av_free(buf);
      throw AudioError("out of memory");
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) throw AudioError("out of memory");
    fmt->pb = io_.get();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = &refuse_open;
    // Only the MPEG-4 demuxer: an upload labelled audio/mp4 is never probed as something else.
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    // avformat_open_input frees the context when it fails.
    int err = avformat_open_input(&fmt, nullptr, mp4, nullptr);
    if (err < 0) throw AudioError("not an MPEG-4 file: " + av_error(err));
    fmt_.reset(fmt);
    err = avformat_find_stream_info(fmt_.get(), nullptr);
    if (err < 0) throw AudioError("unreadable MPEG-4 file: " + av_error(err));
    stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) throw AudioError("no audio in the MPEG-4 file");
    const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
    if (par->codec_id != AV_CODEC_ID_AAC) throw AudioError("MPEG-4 audio that is not AAC");
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec) throw AudioError("no AAC decoder");
    codec_.reset(avcodec_alloc_context3(dec));
    if (!codec_) throw AudioError("out of memory");
    if (avcodec_parameters_to_context(codec_.get(), par) < 0) throw AudioError("bad AAC parameters");
    codec_->thread_count = 1;
    codec_->pkt_timebase = fmt_->streams[stream_]->time_base;
    err = avcodec_open2(codec_.get(), dec, nullptr);
    if (err < 0) throw AudioError("cannot open the AAC decoder: " + av_error(err));
  }

  void drain(Pcm& out) {
    for (;;) {
      int err = avcodec_receive_frame(codec_.get(), frame_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) throw AudioError("broken AAC data: " + av_error(err));
      if (!swr_) start_resampler(frame_.get());
      if (frame_->sample_rate != in_rate_ || frame_->format != in_format_ ||
          av_channel_layout_compare(&frame_->ch_layout, &in_layout_) != 0)
        throw AudioError("AAC stream changes its format midway");
      convert(swr_.get(), const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples, out);
      av_frame_unref(frame_.get());
    }
  }

  void start_resampler(const AVFrame* f) {
    if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) throw AudioError("AAC without a rate");
    in_rate_ = f->sample_rate;
    in_format_ = f->format;
    if (av_channel_layout_copy(&in_layout_, &f->ch_layout) < 0) throw AudioError("out of memory");
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, OUT_RATE, &in_layout_,
                            static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr) < 0)
      throw AudioError("cannot resample the AAC audio");
    swr_.reset(raw);
    if (swr_init(swr_.get()) < 0) throw AudioError("cannot resample the AAC audio");
  }

  MemoryInput input_;
  std::unique_ptr<AVIOContext, IoFree> io_;  // outlives fmt_, which reads through it
  std::unique_ptr<AVFormatContext, InputFree> fmt_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  SwrPtr swr_;
  int stream_ = -1;
  int in_rate_ = 0;
  int in_format_ = -1;
  struct Layout : AVChannelLayout {
    Layout() : AVChannelLayout{} {}
    ~Layout() { av_channel_layout_uninit(this); }
  } in_layout_;
};

std::string lower_media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string s(t);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Pcm decode_wav(std::string_view b) {
  quiet_ffmpeg();
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    throw AudioError("not a RIFF/WAVE file");
  std::size_t at = 12;
  int channels = 0, rate = 0;
  bool have_fmt = false;
  for (;;) {
    if (b.size() - at < 8) throw AudioError(have_fmt ? "WAV file without data" : "WAV file without format");
    std::string_view id = b.substr(at, 4);
    std::uint32_t size = u32(b, at + 4);
    at += 8;
    if (id == "data") {
      if (!have_fmt) throw AudioError("WAV data before its format");
      std::size_t left = b.size() - at;
      // Writers that stream (and do not come back to fill in the size) leave 0 or all ones.
      std::size_t n = (size == 0 || size == 0xFFFFFFFFu) ? left : size;
      if (n > left) throw AudioError("WAV file truncated");
      const std::size_t frame = 2 * static_cast<std::size_t>(channels);
      const std::size_t frames = n / frame;
      if (static_cast<double>(frames) * OUT_RATE / rate > static_cast<double>(MAX_SAMPLES))
        throw AudioError("audio longer than 15 minutes");
      Pcm mono(frames);
      const char* p = b.data() + at;
      for (std::size_t i = 0; i < frames; ++i) {
        std::int32_t sum = 0;
        for (int c = 0; c < channels; ++c, p += 2)
          sum += static_cast<std::int16_t>(u16(std::string_view(p, 2), 0));
        mono[i] = static_cast<std::int16_t>(sum / channels);
      }
      return resample_mono(mono, rate);
    }
    if (size > b.size() - at) throw AudioError("WAV file truncated");
    if (id == "fmt ") {
      if (size < 16) throw AudioError("broken WAV format chunk");
      std::uint16_t format = u16(b, at);
      channels = u16(b, at + 2);
      std::uint32_t r = u32(b, at + 4);
      std::uint16_t align = u16(b, at + 12);
      std::uint16_t bits = u16(b, at + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format.
      if (format == 0xFFFE && size >= 40) format = u16(b, at + 24);
      if (format != 1) throw AudioError("WAV format " + std::to_string(format) + " is not integer PCM");
      if (bits != 16) throw AudioError("WAV with " + std::to_string(bits) + "-bit samples, not 16-bit");
      if (channels < 1 || channels > 64 || align != 2 * channels) throw AudioError("broken WAV format chunk");
      if (r < 1000 || r > 384000) throw AudioError("WAV sample rate " + std::to_string(r) + " not taken");
      rate = static_cast<int>(r);
      have_fmt = true;
    }
    at += size + (size & 1u);  // chunks are padded to an even length
    if (at > b.size()) throw AudioError("WAV file truncated");
  }
}

Pcm decode_audio(std::string_view bytes, std::string_view content_type) {
  quiet_ffmpeg();
  std::string type = lower_media_type(content_type);
  if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave" || type == "audio/vnd.wave")
    return decode_wav(bytes);
  if (type == "audio/mp4" || type == "audio/m4a" || type == "audio/x-m4a") return Mp4Decoder(bytes).run();
  throw AudioError("audio of type \"" + type + "\" is not taken");
}

}  // namespace backend
