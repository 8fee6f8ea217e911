// AAC in MPEG-4, encoded in process with FFmpeg's libraries: the native "aac" encoder at 24,000 bits
// per second, 16 kHz mono, muxed by the "mp4" muxer into memory. No child process, no file.
//
// The muxer writes the media data first and then seeks back to fix its size and appends the index
// ("moov"), so the memory it writes into seeks too: the result is an ordinary MPEG-4 file.
//
// Built as a module of its own that the program loads at its first dictation (see
// aac_stream_module.cpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/worker.h"
#include "providers/providers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace providers {

namespace {

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuf = const std::uint8_t*;
#else
using WriteBuf = std::uint8_t*;
#endif

constexpr int kBitRate = 24000;
constexpr int kIoBuffer = 1 << 14;

// Failures surface as an empty result, never as FFmpeg's console output. Set once, before any use.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The file as FFmpeg writes it: a growable byte string with a position, refusing to grow past a cap.
struct MemoryOutput {
  std::string bytes;
  std::size_t pos = 0;
  std::size_t cap = 0;

  static int write(void* opaque, WriteBuf buf, int size) {
    auto* self = static_cast<MemoryOutput*>(opaque);
    const auto n = static_cast<std::size_t>(size);
    if (self->pos + n > self->cap) return AVERROR(ENOSPC);
    if (self->pos + n > self->bytes.size()) self->bytes.resize(self->pos + n);
    std::memcpy(self->bytes.data() + self->pos, buf, n);
    self->pos += n;
    return size;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryOutput*>(opaque);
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

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    // FFmpeg may have replaced the buffer it was given; the context's own one is the one to free.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

class FfmpegAacStream final : public AacStream {
 public:
  explicit FfmpegAacStream(std::size_t max_output) {
    out_.cap = max_output;
    ok_ = open();
  }

  bool feed(std::string_view pcm) override {
    if (!ok_ || finished_) return ok_ = false;
    fed_ += pcm.size();
    std::size_t i = 0;
    if (odd_ && !pcm.empty()) {  // a sample split across two blocks
      if (!push_sample(*odd_, pcm[0])) return ok_ = false;
      odd_.reset();
      i = 1;
    }
    for (; i + 1 < pcm.size(); i += 2) {
      if (!push_sample(pcm[i], pcm[i + 1])) return ok_ = false;
    }
    if (i < pcm.size()) odd_ = pcm[i];
    return ok_;
  }

  std::string finish() override {
    if (finished_) return {};
    finished_ = true;
    if (!ok_) return {};
    if (!pending_.empty() && !encode_pending()) return {};
    if (!send(nullptr)) return {};
    if (av_write_trailer(fmt_.get()) < 0) return {};
    avio_flush(fmt_->pb);
    if (fmt_->pb->error < 0) return {};
    return std::move(out_.bytes);
  }

  std::size_t fed() const override { return fed_; }
  bool ok() const override { return ok_ && !finished_; }

 private:
  bool open() {
    quiet_ffmpeg();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    AVFormatContext* f = nullptr;
    if (avformat_alloc_output_context2(&f, nullptr, "mp4", nullptr) < 0 || !f) return false;
    fmt_.reset(f);
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) return false;
    AVCodecContext* c = codec_.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = dictate_rt::SAMPLE_RATE;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (av_channel_layout_copy(&c->ch_layout, &mono) < 0) return false;
    c->bit_rate = kBitRate;
    c->time_base = AVRational{1, dictate_rt::SAMPLE_RATE};
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) return false;
    frame_size_ = c->frame_size > 0 ? c->frame_size : 1024;

    stream_ = avformat_new_stream(fmt_.get(), nullptr);
    if (!stream_) return false;
    stream_->time_base = c->time_base;
    if (avcodec_parameters_from_context(stream_->codecpar, c) < 0) return false;

    auto* buf = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buf) return false;
    io_.reset(
        avio_alloc_context(buf, kIoBuffer, 1, &out_, nullptr, &MemoryOutput::write, &MemoryOutput::seek));
    if (!io_) {
      av_free(buf);
      return false;
    }
    fmt_->pb = io_.get();
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_write_header(fmt_.get(), nullptr) < 0) return false;

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    pending_.reserve(static_cast<std::size_t>(frame_size_));
    return true;
  }

  // Adds one sample; a full frame goes to the encoder.
  bool push_sample(char lo, char hi) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(lo)) |
                                             static_cast<std::uint16_t>(static_cast<unsigned char>(hi)) << 8);
    pending_.push_back(static_cast<float>(s) / 32768.0f);
    return pending_.size() < static_cast<std::size_t>(frame_size_) || encode_pending();
  }

  // Sends the pending samples as one frame (the last one may be short).
  bool encode_pending() {
    AVFrame* fr = frame_.get();
    av_frame_unref(fr);
    fr->format = AV_SAMPLE_FMT_FLTP;
    fr->sample_rate = dictate_rt::SAMPLE_RATE;
    fr->nb_samples = static_cast<int>(pending_.size());
    if (av_channel_layout_copy(&fr->ch_layout, &codec_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(fr, 0) < 0) return false;
    std::memcpy(fr->data[0], pending_.data(), pending_.size() * sizeof(float));
    fr->pts = next_pts_;
    next_pts_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    return send(fr);
  }

  // Hands a frame (or, with none, the end) to the encoder and writes every packet it gives back.
  bool send(AVFrame* fr) {
    if (avcodec_send_frame(codec_.get(), fr) < 0) return false;
    for (;;) {
      int rc = avcodec_receive_packet(codec_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      packet_->stream_index = stream_->index;
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      rc = av_write_frame(fmt_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (rc < 0) return false;
    }
  }

  MemoryOutput out_;
  std::unique_ptr<AVFormatContext, FormatFree> fmt_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  AVStream* stream_ = nullptr;
  int frame_size_ = 1024;
  std::vector<float> pending_;
  std::optional<char> odd_;
  std::int64_t next_pts_ = 0;
  std::size_t fed_ = 0;
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace

// The module's one entry point, looked up by name when it is loaded (aac_stream_module.cpp). Null
// when the encoder cannot be set up.
extern "C" __attribute__((visibility("default"))) AacStream* talvona_aac_create(std::size_t max_output) {
  try {
    return new FfmpegAacStream(max_output);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace providers
